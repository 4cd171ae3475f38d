#include "examples/Support/DemoArgumentReader.h"

#include "examples/Support/DemoOptionParsing.h"

#include <gtest/gtest.h>

namespace {

// Reads "--size WxH", "--name TEXT" (not empty) and "--raw TEXT" (as it is) into a record of what
// was read, the way a tool's parser does.
std::string read(const std::vector<std::string>& arguments, DemoArgumentReader::Rules rules = {}) {
    std::string error;
    DemoArgumentReader in(arguments, error, rules);
    DemoSize size{7, 7};
    std::string name = "-", raw = "-", operands;
    while (in.next()) {
        const std::string& option = in.argument();
        bool ok = true;
        if (option == "--size") {
            ok = in.value(size, DemoParseSize, "WIDTHxHEIGHT");
        } else if (option == "--name") {
            ok = in.text(name, "a name");
        } else if (option == "--raw") {
            ok = in.value(raw);
        } else {
            operands += "[" + option + "]";
        }
        if (!ok) {
            // The refusal names the option, and what was read before it stays.
            return error + " | " + std::to_string(size.width) + " " + name;
        }
    }
    return std::to_string(size.width) + "x" + std::to_string(size.height) + " " + name + " " + raw + " " +
           operands;
}

TEST(DemoArgumentReader, TakesEachOptionsValueAndNamesTheOptionInEveryRefusal) {
    struct Case {
        std::vector<std::string> arguments;
        const char* read;
    };
    for (const Case& c : {
             Case{{}, "7x7 - - "},
             Case{{"a", "--size", "3x4", "b", "--raw", "", "--name", "n"}, "3x4 n  [a][b]"},
             // A value that looks like an option is still the value.
             Case{{"--raw", "--size", "c"}, "7x7 - --size [c]"},
             Case{{"--size", "2x2", "--size"}, "--size needs a value | 2 -"},
             Case{{"--name", "x", "--size", "big"}, "--size wants WIDTHxHEIGHT, not 'big' | 7 x"},
             Case{{"--size", ""}, "--size wants WIDTHxHEIGHT, not '' | 7 -"},
             Case{{"--name", ""}, "--name wants a name | 7 -"},
             Case{{"--raw"}, "--raw needs a value | 7 -"},
         }) {
        EXPECT_EQ(c.read, read(c.arguments));
    }
    // A tool's own words for a missing value, and an empty argument taken as none.
    EXPECT_EQ("--raw wants a value | 7 -", read({"--raw"}, {.missingValue = "wants a value"}));
    EXPECT_EQ("--raw needs a value | 7 -", read({"--raw", ""}, {.emptyValueIsMissing = true}));
    EXPECT_EQ("--size needs a value | 7 -", read({"--size", ""}, {.emptyValueIsMissing = true}));
}

} // namespace
