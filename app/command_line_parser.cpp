// The command-line parser: declaration, parse and usage text.
#include "app/command_line_parser.h"

#include <algorithm>

#include "storage/errors.h"
#include "storage/text.h"

namespace Utility {

namespace {

// A length beyond 32 bits is held at UINT32_MAX instead of wrapping round to a small number.
// AddOption measures the column widths with this and AppendPadded measures the names, so both
// count in the same unit.
uint32_t UnitLength(const std::wstring& text) {
    return static_cast<uint32_t>(std::min<size_t>(storage::Utf16Length(text), UINT32_MAX));
}

// A name shorter than the column is filled up with spaces on the right: six units in a column of
// eight get two spaces. A longer name is appended whole, never cut.
void AppendPadded(std::wstring& text, const std::wstring& name, uint32_t width) {
    text += name;
    const uint32_t length = UnitLength(name);
    // The test also protects the unsigned subtraction: width 3 minus length 5 would wrap to
    // 4294967294 spaces.
    if (length < width) text.append(width - length, L' ');
}

// The exception leaves Parse altogether, so a caller gets either a complete result or none.
[[noreturn]] void Fail(const std::string& message) { throw CommandLineFormatIncorrect(message); }

}  // namespace

// The index stays 0 until AddOption assigns the real slot. The parser shares this object rather
// than copying it, so declaring it again, even to another parser, overwrites the slot the first
// declaration relied on.
CommandLineOptionRef MakeOption(std::wstring longName, std::wstring shortName,
                                std::wstring description, CommandLineOptionKind kind) {
    auto option = std::make_shared<CommandLineOption>();
    option->longName = std::move(longName);
    option->shortName = std::move(shortName);
    option->description = std::move(description);
    option->kind = kind;
    return option;
}

ParsedCommandLine::ParsedCommandLine(const CommandLineParser& owner) : parser(owner) {}

// Searches the parser's table as it is now, not as it was at the parse, which is why the slot has
// to be checked against the size of this result. The pointer belongs to the parser's shared
// option.
const CommandLineOption* ParsedCommandLine::Find(const std::wstring& name) const {
    const auto found = parser.optionsByName.find(name);
    if (found == parser.optionsByName.end()) return nullptr;
    // Guard against a declaration made after this parse: its slot does not exist here.
    if (found->second->index >= values.size()) return nullptr;
    return found->second.get();
}

std::wstring ParsedCommandLine::Value(const std::wstring& name) const {
    const CommandLineOption* option = Find(name);
    return option ? values[option->index] : std::wstring();
}

// Parse fills the second value for a DoubleSetting alone; an option of another kind gives the
// empty string here.
std::wstring ParsedCommandLine::SecondValue(const std::wstring& name) const {
    const CommandLineOption* option = Find(name);
    return option ? secondValues[option->index] : std::wstring();
}

// For "name=value" this is the position of that one argument, for a separate value the position of
// the value and not of the name. A flag gives its own position.
int ParsedCommandLine::ValueSource(const std::wstring& name) const {
    const CommandLineOption* option = Find(name);
    return option ? valueSources[option->index] : -1;
}

CommandLineParser::CommandLineParser(std::wstring programName)
    : programName_(std::move(programName)) {}

// The slot is the option's position in the options list. Parse sizes its result vectors from that
// list, so the list may grow, but removing or reordering entries would break the slots.
void CommandLineParser::AddOption(const CommandLineOptionRef& option) {
    option->index = static_cast<uint32_t>(options.size());
    options.push_back(option);
    maxLongNameLength = std::max(maxLongNameLength, UnitLength(option->longName));
    maxShortNameLength = std::max(maxShortNameLength, UnitLength(option->shortName));
    // Empty names stay out of the table, or every option lacking a short name would compete for
    // the key "". A name declared twice leads to the later option, while the earlier one keeps its
    // slot.
    if (!option->longName.empty()) optionsByName[option->longName] = option;
    if (!option->shortName.empty()) optionsByName[option->shortName] = option;
}

// The flag only affects the usage text. Whether Parse insists on a value depends on the option's
// kind, not on which of these methods declared it.
void CommandLineParser::AddOptionalArgument(const CommandLineOptionRef& option) {
    AddOption(option);
    hasOptionalArguments = true;
}

// The order of these calls is the order in which positional values are handed out. An option of
// kind Argument must be declared here: through AddOption alone it would never receive a value and
// would fail the required check.
void CommandLineParser::AddPositionalArgument(const CommandLineOptionRef& option) {
    AddOption(option);
    positionalArguments.push_back(option);
}

ParsedCommandLine CommandLineParser::Parse(int argc, const char* const* argv) const {
    std::vector<std::wstring> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(storage::Utf8ToWide(argv[i]));

    ParsedCommandLine parsed(*this);
    parsed.values.assign(options.size(), std::wstring());
    parsed.secondValues.assign(options.size(), std::wstring());
    parsed.valueSources.assign(options.size(), -1);
    size_t nextPositional = 0;

    const size_t count = arguments.size();
    // With no arguments after the program path the loop does not run, and the required check below
    // decides alone.
    for (size_t i = 1; i < count; ++i) {
        const std::wstring& argument = arguments[i];
        const int source = static_cast<int>(i);

        std::wstring name = argument;
        std::wstring inlineValue;
        bool hasInlineValue = false;
        // Only the first "=" splits: "a=b=c" gives the name "a" and the value "b=c".
        const size_t equals = argument.find(L'=');
        if (equals != std::wstring::npos) {
            // Tested before the name is looked up, so a positional argument such as "out=" is
            // refused as well. A value consumed by a preceding setting never comes through here.
            if (equals + 1 >= argument.size()) Fail("Incorrect use of = in argument.");
            name = argument.substr(0, equals);
            inlineValue = argument.substr(equals + 1);
            hasInlineValue = true;
        }

        const auto found = optionsByName.find(name);
        const CommandLineOption* option =
            found == optionsByName.end() ? nullptr : found->second.get();

        // Typing the name of a positional argument does not select it; the text is simply the next
        // positional value. An unknown option name likewise fills a free positional slot before it
        // can count as extra.
        if (option == nullptr || option->kind == CommandLineOptionKind::Argument) {
            // Taken whole, "=" part included.
            if (nextPositional == positionalArguments.size()) {
                if (!allowExtraArguments) {
                    Fail("Too many arguments or an optional argument is unrecognised.");
                }
                parsed.extraArguments.push_back(argument);
            } else {
                const uint32_t slot = positionalArguments[nextPositional]->index;
                parsed.values[slot] = argument;
                parsed.valueSources[slot] = source;
                ++nextPositional;
            }
            continue;
        }

        const uint32_t slot = option->index;
        switch (option->kind) {
            case CommandLineOptionKind::Flag:
                parsed.values[slot] = L"True";  // an inline value is ignored
                parsed.valueSources[slot] = source;
                break;
            case CommandLineOptionKind::Setting:
            case CommandLineOptionKind::OptionalSetting:
                if (hasInlineValue) {
                    parsed.values[slot] = inlineValue;
                    parsed.valueSources[slot] = source;
                } else {
                    // The next argument is the value whatever it looks like.
                    if (i + 1 >= count) Fail("Setting specified without a value");
                    // Stepping over the value keeps the loop from reading it as an option. In
                    // "prog --in x" the index moves from 1 to 2, and 2 is recorded as the source.
                    ++i;
                    parsed.values[slot] = arguments[i];
                    parsed.valueSources[slot] = static_cast<int>(i);
                }
                break;
            case CommandLineOptionKind::DoubleSetting:
                // Each value has its own end check, so the message tells which one is missing.
                // Only the first value's position is recorded; the second stands right after it.
                if (i + 1 >= count) Fail("Double Setting specified without a first value");
                ++i;
                parsed.values[slot] = arguments[i];
                parsed.valueSources[slot] = static_cast<int>(i);
                if (i + 1 >= count) Fail("Double Setting specified without a second value");
                ++i;
                parsed.secondValues[slot] = arguments[i];
                break;
            case CommandLineOptionKind::Argument:
                break;  // handled above
        }
    }

    // Runs after the whole walk, so options may come in any order. An empty string counts as not
    // set, even when it was given explicitly. A repeated option has simply overwritten its slot by
    // now.
    for (const CommandLineOptionRef& option : options) {
        const bool required = option->kind == CommandLineOptionKind::Argument ||
                              option->kind == CommandLineOptionKind::Setting;
        if (required && parsed.values[option->index].empty()) {
            Fail("Not all required arguments are set: " + storage::WideToUtf8(option->longName));
        }
    }
    return parsed;
}

// An option without a short name still gets that column as spaces, so the long names line up.
void CommandLineParser::AppendOptionLine(std::wstring& text,
                                         const CommandLineOption& option) const {
    text += L"    ";
    AppendPadded(text, option.shortName, maxShortNameLength);
    text += L' ';
    AppendPadded(text, option.longName, maxLongNameLength);
    text += L' ';
    text += option.description;
    text += L'\n';
}

std::wstring CommandLineParser::Usage() const {
    using Kind = CommandLineOptionKind;
    std::wstring text = L"Usage:\n    " + programName_;
    if (hasOptionalArguments) text += L" [options]";
    // The synopsis names the required settings first and the positional arguments after them, each
    // group in order of declaration.
    for (const CommandLineOptionRef& option : options) {
        if (option->kind != Kind::Setting) continue;
        text += L' ';
        text += option->longName.empty() ? option->shortName : option->longName;
        text += L" {value}";
    }
    for (const CommandLineOptionRef& option : options) {
        if (option->kind == Kind::Argument) text += L" {" + option->longName + L"}";
    }
    text += L"\n\nRequired Arguments:\n";
    for (const CommandLineOptionRef& option : options) {
        if (option->kind == Kind::Argument || option->kind == Kind::Setting) {
            AppendOptionLine(text, *option);
        }
    }
    // Without the section heading, optional options would read as required ones: they are
    // listed only under their own heading.
    if (hasOptionalArguments) {
        text += L"Optional Arguments:\n";
        for (const CommandLineOptionRef& option : options) {
            if (option->kind == Kind::Flag || option->kind == Kind::OptionalSetting) {
                AppendOptionLine(text, *option);
            }
        }
    }
    return text;
}

}  // namespace Utility
