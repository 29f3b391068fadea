// A small parser for the program's command line: declared options of five kinds, the parse of
// an argument vector into one value per option, and the usage text built from the declarations.
// Every parse failure is a Utility::CommandLineFormatIncorrect with a fixed message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Utility {

enum class CommandLineOptionKind : uint32_t {
    Argument = 0,         // positional, required
    Flag = 1,             // no value; "True" when given
    Setting = 2,          // one value, required
    OptionalSetting = 3,  // one value, not required
    DoubleSetting = 4,    // two values from the next two arguments; never in the usage
};

struct CommandLineOption {
    std::wstring longName;
    std::wstring shortName;
    std::wstring description;
    uint32_t index = 0;  // slot of its value; set by AddOption
    CommandLineOptionKind kind = CommandLineOptionKind::Argument;
};

using CommandLineOptionRef = std::shared_ptr<CommandLineOption>;

// Makes an option ready to declare.
CommandLineOptionRef MakeOption(std::wstring longName, std::wstring shortName,
                                std::wstring description, CommandLineOptionKind kind);

class CommandLineParser;

// The values of one parse. Refers to its parser, which must outlive it.
class ParsedCommandLine {
  public:
    explicit ParsedCommandLine(const CommandLineParser& owner);

    // The value of the option declared with that long or short name. A name that was never
    // declared has no value: the result is the empty string, as for an option not given.
    std::wstring Value(const std::wstring& name) const;
    std::wstring SecondValue(const std::wstring& name) const;
    const std::vector<std::wstring>& ExtraArguments() const { return extraArguments; }

    // The position in the argument vector that supplied the option's (first) value, or -1
    // when it was not given. Lets the caller reach the argument's original bytes.
    int ValueSource(const std::wstring& name) const;

    std::vector<std::wstring> values;
    std::vector<std::wstring> secondValues;
    std::vector<std::wstring> extraArguments;
    std::vector<int> valueSources;
    const CommandLineParser& parser;

  private:
    const CommandLineOption* Find(const std::wstring& name) const;
};

class CommandLineParser {
  public:
    explicit CommandLineParser(std::wstring programName);

    void AddOption(const CommandLineOptionRef& option);
    void AddOptionalArgument(const CommandLineOptionRef& option);
    void AddPositionalArgument(const CommandLineOptionRef& option);

    // Entry 0 is the program path and is skipped. Each argument is read as UTF-8 (malformed
    // bytes become U+FFFD). Throws Utility::CommandLineFormatIncorrect; the parser is unchanged.
    ParsedCommandLine Parse(int argc, const char* const* argv) const;

    std::wstring Usage() const;

    std::wstring programName_;
    uint32_t maxShortNameLength = 0;  // in UTF-16 units
    uint32_t maxLongNameLength = 0;   // in UTF-16 units
    bool hasOptionalArguments = false;
    bool allowExtraArguments = false;
    std::vector<CommandLineOptionRef> options;
    std::unordered_map<std::wstring, CommandLineOptionRef> optionsByName;
    std::vector<CommandLineOptionRef> positionalArguments;

  private:
    void AppendOptionLine(std::wstring& text, const CommandLineOption& option) const;
};

}  // namespace Utility
