#include "examples/Support/RenderOptions.h"

#include "examples/Support/DemoOptionParsing.h"

const char* RenderOptions::usage() {
    return "usage: kqdrawing-render INPUT.png [--window WxH] [--scale F] [--cursor CURSOR.png --at X,Y,W,H]\n"
           "                        [--next NEXT.png --update X,Y,W,H ...] -o OUT.png\n"
           "  INPUT.png           the remote screen, up to the device's largest texture on a side\n"
           "  --window WxH        the window in points (default: the input's size)\n"
           "  --scale F           the window's backing scale factor, above 0 and at most 8 (default 1)\n"
           "  --cursor FILE.png   a cursor image, drawn over the rectangle --at X,Y,W,H\n"
           "  --next FILE.png     a second screen of the same size; only the --update X,Y,W,H\n"
           "                      rectangles are sent from it (the option repeats)\n"
           "  -o OUT.png          the window image, W*F x H*F pixels; - writes it to standard output\n"
           "Rectangles are in the input's pixels, X to the right and Y down from its top-left corner,\n"
           "as an image viewer shows them. Fractions are allowed: an --update rectangle is widened to\n"
           "the whole pixels it touches, and the cursor is drawn where its rectangle falls. The output\n"
           "size rounds to the nearest pixel, a half pixel down (427 x 1.5 = 640.5 gives 640).\n";
}

std::optional<RenderOptions> RenderOptions::parse(const std::vector<std::string>& arguments,
                                                  std::string& error) {
    RenderOptions options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        auto value = [&]() -> const std::string* {
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
                error = option + " needs a value";
                return nullptr;
            }
            return &arguments[++i];
        };
        auto rect = [&](const std::string& text) -> std::optional<std::array<double, 4>> {
            auto parsed = DemoParseRect(text);
            if (!parsed) {
                error =
                    option + " wants X,Y,WIDTH,HEIGHT as four numbers, like 10,20,32,32, not '" + text + "'";
            }
            return parsed;
        };
        if (option == "--help" || option == "-h") {
            options.help = true;
            continue;
        }
        if (option.size() > 1 && option[0] == '-') {
            const std::string* text = value();
            if (!text) {
                return std::nullopt;
            }
            if (option == "--window") {
                const auto size = DemoParseSize(*text);
                if (!size) {
                    error = "--window wants WIDTHxHEIGHT in points, like 800x600, not '" + *text + "'";
                    return std::nullopt;
                }
                options.windowWidth = size->width;
                options.windowHeight = size->height;
            } else if (option == "--scale") {
                const auto scale = DemoParsePositiveNumber(*text);
                if (!scale || *scale > 8) {
                    error = "--scale wants a number above 0 and at most 8, not '" + *text + "'";
                    return std::nullopt;
                }
                options.scale = *scale;
            } else if (option == "--cursor") {
                options.cursor = *text;
            } else if (option == "--at") {
                options.cursorFrame = rect(*text);
                if (!options.cursorFrame) {
                    return std::nullopt;
                }
            } else if (option == "--next") {
                options.next = *text;
            } else if (option == "--update") {
                const auto update = rect(*text);
                if (!update) {
                    return std::nullopt;
                }
                options.updates.push_back(*update);
            } else if (option == "-o" || option == "--output") {
                options.output = *text;
            } else {
                error = "unknown option '" + option + "'";
                return std::nullopt;
            }
        } else if (options.input.empty()) {
            options.input = option;
        } else {
            error = "only one input image, but got '" + options.input + "' and '" + option + "'";
            return std::nullopt;
        }
    }
    if (options.help) {
        return options;
    }
    if (options.input.empty()) {
        error = "no input image given";
    } else if (options.output.empty()) {
        error = "no output file given (-o OUT.png)";
    } else if (!options.cursor.empty() != options.cursorFrame.has_value()) {
        error = options.cursor.empty() ? "--at needs --cursor CURSOR.png" : "--cursor needs --at X,Y,W,H";
    } else if (!options.next.empty() && options.updates.empty()) {
        error = "--next needs at least one --update X,Y,W,H";
    } else if (options.next.empty() && !options.updates.empty()) {
        error = "--update needs --next NEXT.png";
    } else {
        return options;
    }
    return std::nullopt;
}
