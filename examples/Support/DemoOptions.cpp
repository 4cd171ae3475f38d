/*
 * Turns the demo's argument list into a DemoOptions value that starts from the defaults. The loop
 * takes one option at a time from the reader and passes its value through a parser that also
 * enforces the range. The first failure ends the parse with nothing, so a caller never sees
 * half-filled options.
 */
#include "examples/Support/DemoOptions.h"

#include "examples/Support/DemoArgumentReader.h"
#include "examples/Support/DemoOptionParsing.h"

const char* DemoOptions::usage() {
    return "usage: kqdrawing-demo [--size WxH] [--scale F] [--seconds N] [--headless] [--snapshot FILE.png]\n"
           "                      [--fps N]\n"
           "  --size WxH          size of the remote screen in pixels (default 1280x800)\n"
           "  --scale F           backing scale factor of the window (default: the display's)\n"
           "  --seconds N         run for N seconds (default: until the window is closed; 5 headless)\n"
           "  --headless          draw into an off-screen window even when a display is there\n"
           "  --snapshot FILE.png write the window image at the end\n"
           "  --fps N             frames per second the remote screen sends and the window draws, 1 to\n"
           "                      1000 (default 60)\n"
           "The remote screen must fit the GPU device's largest texture. SIGINT or SIGTERM ends the run\n"
           "as the end of --seconds does.\n";
}

std::optional<DemoOptions> DemoOptions::parse(const std::vector<std::string>& arguments, std::string& error) {
    DemoOptions options;
    DemoArgumentReader in(arguments, error);
    while (in.next()) {
        const std::string& option = in.argument();
        bool ok = true;
        if (option == "--help" || option == "-h") {
            // Help does not end the loop: a bad option after it still makes the whole parse fail.
            options.help = true;
        } else if (option == "--headless") {
            options.headless = true;
        } else if (option == "--size") {
            // Starts from the current size because both fields are copied back whether or not the
            // value was accepted. After a failure that does no harm, as the options are dropped
            // below.
            DemoSize size{options.width, options.height};
            ok = in.value(size, DemoParseSize, "WIDTHxHEIGHT in pixels, like 1920x1080");
            options.width = size.width;
            options.height = size.height;
        } else if (option == "--scale") {
            // The limit is inclusive: 8 is accepted, 8.01 is not.
            ok = in.value(options.scale, DemoPositiveNumberAtMost(8), "a number above 0 and at most 8");
        } else if (option == "--seconds") {
            // Zero is refused here, so a value of 0 in the field can only mean that no duration
            // was given.
            ok = in.value(options.seconds, DemoParsePositiveNumber, "a number above 0");
        } else if (option == "--fps") {
            // The shared parser checks only the upper bound, so the lower one is added here: 0.5
            // passes the first test and fails the second, while 1 and 1000 both pass.
            const auto fps = [](const std::string& text) {
                const auto number = DemoPositiveNumberAtMost(kMaxFps)(text);
                return number && *number >= kMinFps ? number : std::nullopt;
            };
            ok = in.value(options.fps, fps, "a number of frames per second from 1 to 1000");
        } else if (option == "--snapshot") {
            ok = in.text(options.snapshot, "a file name");
        } else {
            error = "unknown option '" + option + "'";
            ok = false;
        }
        if (!ok) {
            return std::nullopt;
        }
    }
    return options;
}
