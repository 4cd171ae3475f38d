/*
 * Turns the render tool's argument list into a RenderOptions value. The loop handles each argument
 * by itself: a known option takes a value, and a bare word names the input image. Rules that tie
 * options to each other are checked only after the loop, so options may come in any order. A
 * failure at either stage answers nothing and leaves the reason in the error text.
 */
#include "examples/Support/RenderOptions.h"

#include "examples/Support/DemoArgumentReader.h"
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
    DemoArgumentReader in(arguments, error, {.emptyValueIsMissing = true});
    // Shared by --at and --update, which take the same form.
    const std::string rect = "X,Y,WIDTH,HEIGHT as four numbers, like 10,20,32,32";
    while (in.next()) {
        const std::string& option = in.argument();
        bool ok = true;
        if (option == "--help" || option == "-h") {
            options.help = true;
        } else if (option == "--window") {
            // Seeded with the current window size because both sides are written back even when
            // the value is refused.
            DemoSize size{options.windowWidth, options.windowHeight};
            ok = in.value(size, DemoParseSize, "WIDTHxHEIGHT in points, like 800x600");
            options.windowWidth = size.width;
            options.windowHeight = size.height;
        } else if (option == "--scale") {
            ok = in.value(options.scale, DemoPositiveNumberAtMost(8), "a number above 0 and at most 8");
        } else if (option == "--cursor") {
            ok = in.value(options.cursor);
        } else if (option == "--at") {
            ok = in.value(options.cursorFrame, DemoParseRect, rect);
        } else if (option == "--next") {
            ok = in.value(options.next);
        } else if (option == "--update") {
            std::array<double, 4> update{};
            ok = in.value(update, DemoParseRect, rect);
            // Each accepted rectangle is appended, so repeated --update options add up in the
            // order given.
            if (ok) {
                options.updates.push_back(update);
            }
        } else if (option == "-o" || option == "--output") {
            // A lone "-" is meant for this place, as the value of -o. Standing by itself it is too
            // short for the unknown-option branch below and is taken as the input name.
            ok = in.value(options.output);
        } else if (option.size() > 1 && option[0] == '-') {
            // Every option of this tool takes a value: one without is told that first.
            std::string ignored;
            // The option is called unknown only when a value could be read after it; otherwise the
            // reader's own complaint stands. The parse fails in both cases.
            if (in.value(ignored)) {
                error = "unknown option '" + option + "'";
            }
            ok = false;
        } else if (options.input.empty()) {
            // An empty argument leaves the input empty, so it is reported after the loop as no
            // input given.
            options.input = option;
        } else {
            error = "only one input image, but got '" + options.input + "' and '" + option + "'";
            ok = false;
        }
        if (!ok) {
            return std::nullopt;
        }
    }
    // Help skips the checks below, so it works without an input or an output. It does not excuse a
    // malformed argument, which has already ended the parse in the loop.
    if (options.help) {
        return options;
    }
    if (options.input.empty()) {
        error = "no input image given";
    } else if (options.output.empty()) {
        // True when exactly one of the two is present: a cursor image without a rectangle, or a
        // rectangle without an image. Both or neither pass.
        error = "no output file given (-o OUT.png)";
    } else if (!options.cursor.empty() != options.cursorFrame.has_value()) {
        // An empty cursor here means that --at was the one given, so the message names the missing
        // partner.
        error = options.cursor.empty() ? "--at needs --cursor CURSOR.png" : "--cursor needs --at X,Y,W,H";
    } else if (!options.next.empty() && options.updates.empty()) {
        error = "--next needs at least one --update X,Y,W,H";
    } else if (options.next.empty() && !options.updates.empty()) {
        error = "--update needs --next NEXT.png";
    } else {
        return options;
    }
    // Reached only from the branches that set an error.
    return std::nullopt;
}
