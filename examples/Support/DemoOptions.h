#pragma once
// The command line of kqdrawing-demo. Parsing answers the options or a message saying in plain
// words what was wrong. Plain value.

#include <optional>
#include <string>
#include <vector>

struct DemoOptions {
    int width = 1280; // the remote screen, in pixels
    int height = 800;
    double scale = 0;   // backing scale factor; 0 takes the display's
    double seconds = 0; // 0: until the window is closed, or kDefaultHeadlessSeconds headless
    bool headless = false;
    std::string snapshot; // PNG of the window image at the end, when set
    double fps = 60;
    bool help = false;

    static constexpr double kDefaultHeadlessSeconds = 5;
    // Slower than once a second the demo shows nothing worth watching; faster than 1000 no frame
    // loop keeps up, and the period would be shorter than the clock's useful resolution.
    static constexpr double kMinFps = 1;
    static constexpr double kMaxFps = 1000;

    static std::optional<DemoOptions> parse(const std::vector<std::string>& arguments, std::string& error);
    static const char* usage();
};
