#pragma once
// The command line of kqdrawing-render. Parsing answers the options or a message saying in plain
// words what was wrong. Plain value.

#include <array>
#include <optional>
#include <string>
#include <vector>

struct RenderOptions {
    std::string input;
    std::string output;
    int windowWidth = 0; // points; 0 takes the input's size
    int windowHeight = 0;
    double scale = 1;
    std::string cursor;
    std::optional<std::array<double, 4>> cursorFrame; // buffer pixels, origin top-left
    std::string next;
    std::vector<std::array<double, 4>> updates; // buffer pixels, origin top-left
    bool help = false;

    static std::optional<RenderOptions> parse(const std::vector<std::string>& arguments, std::string& error);
    static const char* usage();
};
