#include "examples/Support/DemoOptions.h"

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
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        auto value = [&]() -> const std::string* {
            if (i + 1 >= arguments.size()) {
                error = option + " needs a value";
                return nullptr;
            }
            return &arguments[++i];
        };
        if (option == "--help" || option == "-h") {
            options.help = true;
        } else if (option == "--headless") {
            options.headless = true;
        } else if (option == "--size") {
            const std::string* text = value();
            if (!text) {
                return std::nullopt;
            }
            const auto size = DemoParseSize(*text);
            if (!size) {
                error = "--size wants WIDTHxHEIGHT in pixels, like 1920x1080, not '" + *text + "'";
                return std::nullopt;
            }
            options.width = size->width;
            options.height = size->height;
        } else if (option == "--scale" || option == "--seconds" || option == "--fps") {
            const std::string* text = value();
            if (!text) {
                return std::nullopt;
            }
            const auto number = DemoParsePositiveNumber(*text);
            if (option == "--fps" && !(number && *number >= kMinFps && *number <= kMaxFps)) {
                error = "--fps wants a number of frames per second from 1 to 1000, not '" + *text + "'";
                return std::nullopt;
            }
            if (!number || (option == "--scale" && *number > 8)) {
                error = option + " wants a number above 0" +
                        (option == "--scale" ? std::string(" and at most 8") : std::string()) + ", not '" +
                        *text + "'";
                return std::nullopt;
            }
            (option == "--scale"     ? options.scale
             : option == "--seconds" ? options.seconds
                                     : options.fps) = *number;
        } else if (option == "--snapshot") {
            const std::string* text = value();
            if (!text) {
                return std::nullopt;
            }
            if (text->empty()) {
                error = "--snapshot wants a file name";
                return std::nullopt;
            }
            options.snapshot = *text;
        } else {
            error = "unknown option '" + option + "'";
            return std::nullopt;
        }
    }
    return options;
}
