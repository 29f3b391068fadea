// The command-line parser: the program's own declarations over a table of argument vectors,
// the usage texts byte for byte, and the option kinds the program itself does not use.
#include "app/command_line_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/program_command_line.h"
#include "storage/errors.h"
#include "storage/text.h"

namespace {

using Utility::CommandLineFormatIncorrect;
using Utility::CommandLineOptionKind;
using Utility::CommandLineParser;
using Utility::MakeOption;
using Utility::ParsedCommandLine;

// The messages are compared in full, so a change of wording or punctuation in the parser fails
// these tests. This one ends with the long name of the option that is missing.
constexpr const char* kMissingPack = "Not all required arguments are set: pack_file";
constexpr const char* kTooMany = "Too many arguments or an optional argument is unrecognised.";
constexpr const char* kBadEquals = "Incorrect use of = in argument.";

// Parses the arguments behind a program path; returns the error message or the parse.
struct Outcome {
    // Empty exactly when Parse threw CommandLineFormatIncorrect; check it before reading a value.
    std::optional<ParsedCommandLine> parsed;
    // Stays empty after a successful parse, so it can be streamed into a failed assertion without
    // harm.
    std::string error;
};

// Puts a program path at index 0, as main receives it, so the first of the given arguments has
// index 1. The pointers in argv refer to the caller's strings, which outlive the call to Parse. An
// exception of another type is not caught and fails the test.
Outcome ParseArgs(const CommandLineParser& parser, const std::vector<std::string>& arguments) {
    std::vector<const char*> argv{"trovemend"};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    Outcome outcome;
    try {
        // Parse runs before emplace does, so a throw leaves parsed empty. The count includes the
        // program path.
        outcome.parsed.emplace(parser.Parse(static_cast<int>(argv.size()), argv.data()));
    } catch (const CommandLineFormatIncorrect& error) {
        outcome.error = error.what();
    }
    return outcome;
}

// Labels a table row in failure output. The brackets keep empty arguments and inner spaces
// visible: an empty argument followed by -f shows as "[] [-f] ", and a row without arguments shows
// as nothing.
std::string Show(const std::vector<std::string>& arguments) {
    std::string shown;
    for (const std::string& argument : arguments) shown += "[" + argument + "] ";
    return shown;
}

TEST(ProgramCommandLineTest, ArgumentVectors) {
    // One parser serves all rows, so state left behind by one row would show up as a wrong result
    // in a later one.
    const CommandLineParser parser = app::MakeProgramParser();
    const struct {
        std::vector<std::string> arguments;
        const char* error;  // null: parses
        // Both expected values are read only for rows that parse; the error rows leave them empty
        // as filler.
        std::wstring packFile;
        std::wstring full;
    } cases[] = {
        // The program path alone, or one empty argument, leaves pack_file unset.
        {{}, kMissingPack, L"", L""},
        {{""}, kMissingPack, L"", L""},
        {{"-f"}, kMissingPack, L"", L""},
        {{"--full"}, kMissingPack, L"", L""},
        {{"x.vrac"}, nullptr, L"x.vrac", L""},
        {{"a.vrac", "b.vrac"}, kTooMany, L"", L""},
        // Flag and path in either order, the short name, an inline value on the flag.
        {{"x.vrac", "--full"}, nullptr, L"x.vrac", L"True"},
        {{"--full", "x.vrac"}, nullptr, L"x.vrac", L"True"},
        {{"-f", "x.vrac"}, nullptr, L"x.vrac", L"True"},
        {{"x.vrac", "-f"}, nullptr, L"x.vrac", L"True"},
        {{"--full=no", "x.vrac"}, nullptr, L"x.vrac", L"True"},
        {{"-f=0", "x.vrac"}, nullptr, L"x.vrac", L"True"},
        {{"-f", "x.vrac", "-f"}, nullptr, L"x.vrac", L"True"},
        // Undeclared names are positional, whole.
        {{"--verbose", "x.vrac"}, kTooMany, L"", L""},
        {{"--verbose"}, nullptr, L"--verbose", L""},
        {{"--name=value"}, nullptr, L"--name=value", L""},
        {{"=value"}, nullptr, L"=value", L""},
        {{"a=b="}, nullptr, L"a=b=", L""},
        {{"x.vrac", "--name=value"}, kTooMany, L"", L""},
        // "=" as the last character, whatever precedes it.
        {{"x="}, kBadEquals, L"", L""},
        {{"="}, kBadEquals, L"", L""},
        {{"--full="}, kBadEquals, L"", L""},
        {{"pack_file="}, kBadEquals, L"", L""},
        {{"x.vrac", "-f="}, kBadEquals, L"", L""},
        {{"a", "b", "c="}, kTooMany, L"", L""},  // parsing stops at the first failure
        // The positional's own name is taken whole, "=" and all.
        {{"pack_file=C:/x.vrac"}, nullptr, L"pack_file=C:/x.vrac", L""},
        {{"pack_file"}, nullptr, L"pack_file", L""},
        // Case-sensitive names.
        {{"--FULL", "x.vrac"}, kTooMany, L"", L""},
        {{"--FULL"}, nullptr, L"--FULL", L""},
        {{"-F"}, nullptr, L"-F", L""},
        // Bytes read as UTF-8; a malformed sequence becomes U+FFFD.
        {{"My Packs/\xC3\x9Cn\xC3\xAF \xE4\xB8\xAD.vrac"},
         nullptr,
         L"My Packs/\u00DCn\u00EF \u4E2D.vrac",
         L""},
        {{"\xC3\x28.vrac", "-f"}, nullptr, L"\uFFFD(.vrac", L"True"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Show(c.arguments));
        const Outcome outcome = ParseArgs(parser, c.arguments);
        // An error row must match on both points, no parse and the exact message. The value checks
        // below are skipped because there is no parse to read from.
        if (c.error != nullptr) {
            EXPECT_FALSE(outcome.parsed.has_value());
            EXPECT_EQ(outcome.error, c.error);
            continue;
        }
        // ASSERT rather than EXPECT, because the lines below dereference the optional. A failure
        // here ends the whole test, so the rows after it are not run.
        ASSERT_TRUE(outcome.parsed.has_value()) << outcome.error;
        EXPECT_EQ(outcome.parsed->Value(app::kPackFileOption), c.packFile);
        EXPECT_EQ(outcome.parsed->Value(app::kFullOption), c.full);
        // The short name must reach the same slot as the long one, whichever of the two was typed.
        EXPECT_EQ(outcome.parsed->Value(L"-f"), c.full);
        // The program's parser does not allow extra arguments, so a surplus one has to end in
        // kTooMany and can't turn up here.
        EXPECT_TRUE(outcome.parsed->ExtraArguments().empty());
    }
}

// The source is an index into argv, counted with the program path as 0: in this vector -f is 1 and
// the path is 2. Decoding turns the byte FF into U+FFFD and loses it, but the index still leads
// back to the argument as it was given.
TEST(ProgramCommandLineTest, ValueSourceNamesTheArgumentThatFilledTheSlot) {
    const CommandLineParser parser = app::MakeProgramParser();
    const Outcome outcome = ParseArgs(parser, {"-f", "\xFF.vrac"});
    ASSERT_TRUE(outcome.parsed.has_value());
    EXPECT_EQ(outcome.parsed->ValueSource(app::kPackFileOption), 2);
    EXPECT_EQ(outcome.parsed->ValueSource(app::kFullOption), 1);
    EXPECT_EQ(outcome.parsed->Value(app::kPackFileOption), L"\uFFFD.vrac");
    // An undeclared name gives -1 instead of an error, the same answer as a declared option that
    // was not given, so -1 alone does not tell the two apart.
    EXPECT_EQ(outcome.parsed->ValueSource(L"--undeclared"), -1);

    // No flag is passed here: the path moves up to index 1 and the flag's slot reports no source.
    const Outcome flagLast = ParseArgs(parser, {"x.vrac"});
    ASSERT_TRUE(flagLast.parsed.has_value());
    EXPECT_EQ(flagLast.parsed->ValueSource(app::kPackFileOption), 1);
    EXPECT_EQ(flagLast.parsed->ValueSource(app::kFullOption), -1);
}

// Looking up a name that was not declared yields an empty string and does not throw, so a misspelt
// name in a caller looks just like an option left out.
TEST(ProgramCommandLineTest, UndeclaredNameHasNoValue) {
    const CommandLineParser parser = app::MakeProgramParser();
    const Outcome outcome = ParseArgs(parser, {"-f", "x.vrac"});
    ASSERT_TRUE(outcome.parsed.has_value());
    EXPECT_EQ(outcome.parsed->Value(L"--verbose"), L"");
    // pack_file has no short name. The blank must not work as a key to it, or this lookup would
    // return x.vrac.
    EXPECT_EQ(outcome.parsed->Value(L""), L"");
    EXPECT_EQ(outcome.parsed->SecondValue(L"--verbose"), L"");
    // A flag fills the first value alone; the second stays empty even though Value gives True
    // here.
    EXPECT_EQ(outcome.parsed->SecondValue(app::kFullOption), L"");
}

// The first parse fails at "b", after "a" has taken the positional slot. If that slot lived on in
// the parser, the second parse would report too many arguments or return "a" instead of "b".
TEST(ProgramCommandLineTest, ParsingLeavesTheParserReusable) {
    const CommandLineParser parser = app::MakeProgramParser();
    EXPECT_EQ(ParseArgs(parser, {"a", "b"}).error, kTooMany);
    const Outcome outcome = ParseArgs(parser, {"b"});
    ASSERT_TRUE(outcome.parsed.has_value());
    EXPECT_EQ(outcome.parsed->Value(app::kPackFileOption), L"b");
    EXPECT_EQ(outcome.parsed->Value(app::kFullOption), L"");
}

TEST(ProgramCommandLineTest, DeclarationsAndUsageText) {
    const CommandLineParser parser = app::MakeProgramParser();
    // The widths come from the longest names declared, "-f" with 2 units and "pack_file" with 9.
    // Usage pads its columns to them, so a longer name would shift the text of all the lines
    // checked below.
    EXPECT_EQ(parser.maxShortNameLength, 2u);
    EXPECT_EQ(parser.maxLongNameLength, 9u);
    EXPECT_TRUE(parser.hasOptionalArguments);
    EXPECT_FALSE(parser.allowExtraArguments);
    ASSERT_EQ(parser.options.size(), 2u);
    // An option's index equals its position in options, which follows the order of declaration.
    EXPECT_EQ(parser.options[0]->index, 0u);
    EXPECT_EQ(parser.options[1]->index, 1u);
    // Three names for two options: --full, -f and pack_file. The blank short name of pack_file
    // gets no entry.
    EXPECT_EQ(parser.optionsByName.size(), 3u);
    ASSERT_EQ(parser.positionalArguments.size(), 1u);
    EXPECT_EQ(parser.positionalArguments[0]->longName, L"pack_file");

    // An option line is four spaces, the short name padded to 2, a space, the long name padded to
    // 9, a space and the description. That puts seven spaces before pack_file, which has no short
    // name.
    EXPECT_EQ(storage::WideToUtf8(parser.Usage()),
              "Usage:\n"
              "    Trovemend [options] {pack_file}\n"
              "\n"
              "Required Arguments:\n"
              "       pack_file The pack file to check\n"
              "Optional Arguments:\n"
              "    -f --full    Attempt full data compaction (default is fast compaction)\n");
}

// A parser with every kind of option, extras allowed.
CommandLineParser ToolParser() {
    CommandLineParser parser(L"Tool");
    parser.AddOption(MakeOption(L"--out", L"-o", L"Output file", CommandLineOptionKind::Setting));
    // Going through AddOptionalArgument is what makes the optional section of the usage text
    // appear; the flag below, added with AddOption, would not bring it about by itself.
    parser.AddOptionalArgument(
        MakeOption(L"--level", L"", L"Level", CommandLineOptionKind::OptionalSetting));
    // Leaving --range out is no error, though it is declared through AddOption like the required
    // --out. Once given, it needs two values.
    parser.AddOption(MakeOption(L"--range", L"-r", L"Range", CommandLineOptionKind::DoubleSetting));
    parser.AddOption(MakeOption(L"--verbose", L"-v", L"More text", CommandLineOptionKind::Flag));
    parser.AddPositionalArgument(
        MakeOption(L"input", L"", L"Input file", CommandLineOptionKind::Argument));
    // With this set, surplus and unknown arguments are collected in ExtraArguments instead of
    // ending in kTooMany.
    parser.allowExtraArguments = true;
    return parser;
}

// Settings consume the arguments behind them before those are looked at as names. In "-r -o in -o
// x in", -r takes "-o" and "in" as its two values, the next -o takes "x", and the last "in" fills
// the positional. An inline value is split at the first "=", so "-o=a=b" gives "a=b", and a
// repeated setting keeps its last value.
TEST(CommandLineParserTest, OtherOptionKinds) {
    const CommandLineParser parser = ToolParser();
    const struct {
        std::vector<std::string> arguments;
        // Expected values in the order the rows list them; range and range2 are the first and
        // second value of --range.
        std::wstring out, level, range, range2, input;
        std::vector<std::wstring> extras;
    } cases[] = {
        {{"in", "--out", "o.txt"}, L"o.txt", L"", L"", L"", L"in", {}},
        {{"--out=o.txt", "in"}, L"o.txt", L"", L"", L"", L"in", {}},
        {{"-o=a=b", "in"}, L"a=b", L"", L"", L"", L"in", {}},
        // The next argument is the value whatever it looks like.
        {{"in", "-o", "--level"}, L"--level", L"", L"", L"", L"in", {}},
        {{"-o", "-v", "in"}, L"-v", L"", L"", L"", L"in", {}},
        {{"in", "-o", "a", "-o", "b"}, L"b", L"", L"", L"", L"in", {}},
        {{"in", "-o", "x", "--level=3"}, L"x", L"3", L"", L"", L"in", {}},
        {{"in", "-o", "x", "--level", "4"}, L"x", L"4", L"", L"", L"in", {}},
        {{"in", "-o", "x", "-r", "1", "2"}, L"x", L"", L"1", L"2", L"in", {}},
        // A double setting ignores an inline value and takes the next two arguments.
        {{"--range=9", "1", "2", "in", "-o", "x"}, L"x", L"", L"1", L"2", L"in", {}},
        {{"-r", "-o", "in", "-o", "x", "in"}, L"x", L"", L"-o", L"in", L"in", {}},
        // Surplus and unrecognised arguments are collected in order.
        {{"in", "-o", "x", "extra", "--unknown=5", "input=y"},
         L"x",
         L"",
         L"",
         L"",
         L"in",
         {L"extra", L"--unknown=5", L"input=y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Show(c.arguments));
        const Outcome outcome = ParseArgs(parser, c.arguments);
        ASSERT_TRUE(outcome.parsed.has_value()) << outcome.error;
        const ParsedCommandLine& parsed = *outcome.parsed;
        EXPECT_EQ(parsed.Value(L"--out"), c.out);
        EXPECT_EQ(parsed.Value(L"-o"), c.out);
        EXPECT_EQ(parsed.Value(L"--level"), c.level);
        EXPECT_EQ(parsed.Value(L"--range"), c.range);
        // Asked for by the short name while the first value is asked for by the long one, so both
        // names must lead to the same pair.
        EXPECT_EQ(parsed.SecondValue(L"-r"), c.range2);
        EXPECT_EQ(parsed.Value(L"input"), c.input);
        // Compared as a whole, so the order and the exact text count, and rows that list no extras
        // must produce none.
        EXPECT_EQ(parsed.ExtraArguments(), c.extras);
    }
}

// Being optional covers leaving an option out, not leaving its value out: --level as the last
// argument fails. An empty value counts as not set, so "-o" followed by an empty argument still
// reports --out as missing. Allowing extras does not lift the rule against a trailing "=", as the
// last row shows.
TEST(CommandLineParserTest, OtherOptionKindErrors) {
    const CommandLineParser parser = ToolParser();
    const struct {
        std::vector<std::string> arguments;
        const char* error;
    } cases[] = {
        {{"in", "--out"}, "Setting specified without a value"},
        {{"in", "-o", "x", "--level"}, "Setting specified without a value"},
        {{"in", "-o", "x", "--range"}, "Double Setting specified without a first value"},
        {{"in", "-o", "x", "--range", "1"}, "Double Setting specified without a second value"},
        // The first required option in declaration order is the one reported.
        {{}, "Not all required arguments are set: --out"},
        {{"-o", "x"}, "Not all required arguments are set: input"},
        {{"in"}, "Not all required arguments are set: --out"},
        {{"in", "-o", ""}, "Not all required arguments are set: --out"},
        {{"in", "x="}, kBadEquals},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Show(c.arguments));
        const Outcome outcome = ParseArgs(parser, c.arguments);
        EXPECT_FALSE(outcome.parsed.has_value());
        // Compared even if the parse succeeded by mistake; the error is then empty and the failure
        // names the message that was expected.
        EXPECT_EQ(outcome.error, c.error);
    }
}

TEST(CommandLineParserTest, FlagIsTrueWhenGiven) {
    const CommandLineParser parser = ToolParser();
    // The inline "x" is dropped and the flag still reads True. The input and -o are there because
    // both are required, and without them the parse would fail before the flag could be checked.
    const Outcome outcome = ParseArgs(parser, {"-v=x", "in", "-o", "x"});
    ASSERT_TRUE(outcome.parsed.has_value()) << outcome.error;
    EXPECT_EQ(outcome.parsed->Value(L"--verbose"), L"True");
}

TEST(CommandLineParserTest, UsageOfEveryKind) {
    // The usage line spells out what is required, a setting with {value} and a positional in
    // braces, and folds the rest into [options]. Descriptions line up behind --verbose, whose 9
    // units are the widest long name.
    EXPECT_EQ(storage::WideToUtf8(ToolParser().Usage()),
              "Usage:\n"
              "    Tool [options] --out {value} {input}\n"
              "\n"
              "Required Arguments:\n"
              "    -o --out     Output file\n"
              "       input     Input file\n"
              "Optional Arguments:\n"
              "       --level   Level\n"
              "    -v --verbose More text\n");
}

TEST(CommandLineParserTest, UsageWithoutOptionalSection) {
    CommandLineParser parser(L"P");
    // A setting without a long name is shown by its short one in the usage line, and its long
    // column is left blank.
    parser.AddOption(MakeOption(L"", L"-k", L"Key", CommandLineOptionKind::Setting));
    parser.AddOption(MakeOption(L"--quiet", L"-q", L"Quiet", CommandLineOptionKind::Flag));
    parser.AddPositionalArgument(
        MakeOption(L"file", L"", L"File", CommandLineOptionKind::Argument));
    // A flag added through AddOption does not raise hasOptionalArguments, so both [options] and
    // the optional section are left out. --quiet still counts for the width: its 7 units are why
    // four spaces follow "file".
    EXPECT_FALSE(parser.hasOptionalArguments);
    EXPECT_EQ(storage::WideToUtf8(parser.Usage()),
              "Usage:\n"
              "    P -k {value} {file}\n"
              "\n"
              "Required Arguments:\n"
              "    -k         Key\n"
              "       file    File\n");
}

// The emoji takes two UTF-16 units, so "--" and the emoji make 4. Where wchar_t has 32 bits the
// wide string holds 3 elements, and in UTF-8 the name takes 6 bytes, so neither of those sizes
// would give the width expected here.
TEST(CommandLineParserTest, NameLengthsCountUtf16Units) {
    CommandLineParser parser(L"P");
    parser.AddOptionalArgument(
        MakeOption(L"--\U0001F600", L"-\u00e9", L"Smile", CommandLineOptionKind::Flag));
    parser.AddPositionalArgument(MakeOption(L"f", L"", L"F", CommandLineOptionKind::Argument));
    EXPECT_EQ(parser.maxLongNameLength, 4u);
    EXPECT_EQ(parser.maxShortNameLength, 2u);
    // The positional "f" is padded to those 4 units, which leaves four spaces before its
    // description, while the emoji's name fills the column and is followed by one.
    EXPECT_EQ(storage::WideToUtf8(parser.Usage()),
              "Usage:\n"
              "    P [options] {f}\n"
              "\n"
              "Required Arguments:\n"
              "       f    F\n"
              "Optional Arguments:\n"
              "    -\xC3\xA9 --\xF0\x9F\x98\x80 Smile\n");
}

// Both flags claim -x, and the name leads to the one declared last. The earlier option stays
// declared and can be looked up as --a, but -x no longer sets it. Neither flag is required, so -x
// alone is a complete command line.
TEST(CommandLineParserTest, LaterDeclarationTakesOverTheName) {
    CommandLineParser parser(L"P");
    parser.AddOption(MakeOption(L"--a", L"-x", L"first", CommandLineOptionKind::Flag));
    parser.AddOption(MakeOption(L"--b", L"-x", L"second", CommandLineOptionKind::Flag));
    const Outcome outcome = ParseArgs(parser, {"-x"});
    ASSERT_TRUE(outcome.parsed.has_value()) << outcome.error;
    EXPECT_EQ(outcome.parsed->Value(L"--a"), L"");
    EXPECT_EQ(outcome.parsed->Value(L"--b"), L"True");
}

}  // namespace
