#pragma once
// A tool's command line, read one argument at a time the way every example tool reads its own: an
// option, and for an option that takes one, its value in the argument after it. The refusals it
// makes name the option and the value, so that a tool's parser says only what each option wants:
// "--size needs a value", "--snapshot wants a file name", "--fps wants a number above 0, not 'x'".
//
// A plain value over the caller's arguments and error text, which outlive it; one thread.

#include <string>
#include <vector>

class DemoArgumentReader {
public:
    struct Rules {
        // What follows the option in the refusal when no value follows it.
        const char* missingValue = "needs a value";
        // Whether an empty argument after an option counts as no value.
        bool emptyValueIsMissing = false;
    };

    DemoArgumentReader(const std::vector<std::string>& arguments, std::string& error)
        : DemoArgumentReader(arguments, error, Rules{}) {}
    DemoArgumentReader(const std::vector<std::string>& arguments, std::string& error, Rules rules)
        : arguments_(arguments), error_(error), rules_(rules) {}

    // Moves to the next argument; false once every one has been read.
    bool next();
    // The argument `next` moved to: an option, or one of the tool's own operands.
    const std::string& argument() const { return arguments_[current_]; }

    // Takes the argument after the current option as its value, as it is. False, with "OPTION
    // needs a value" in the error, when none follows.
    bool value(std::string& into);
    // The same for a value that may not be empty: false, with "OPTION wants WANTS", when it is.
    bool text(std::string& into, const std::string& wants);
    // Takes the value and reads it with `read`, which answers an optional of what it read and
    // nothing for a malformed value. False, with "OPTION wants WANTS, not 'VALUE'" in the error,
    // when it answers nothing; `into` is then left as it was.
    template <typename T, typename Read> bool value(T& into, Read read, const std::string& wants) {
        std::string given;
        if (!value(given)) {
            return false;
        }
        const auto parsed = read(given);
        if (!parsed) {
            error_ = argument() + " wants " + wants + ", not '" + given + "'";
            return false;
        }
        into = T(*parsed);
        return true;
    }

private:
    const std::vector<std::string>& arguments_;
    std::string& error_;
    Rules rules_;
    size_t current_ = 0; // what `next` moved to, which a value taken after it does not change
    size_t unread_ = 0;
};
