#pragma once
// Parsing of the option values the example tools take, answering nothing for anything malformed
// so that the caller can say in plain words which option was wrong. Pure functions.

#include <array>
#include <optional>
#include <string>

struct DemoSize {
    int width = 0;
    int height = 0;
};

// "1280x800": two positive whole numbers below 65536 joined by 'x'.
std::optional<DemoSize> DemoParseSize(const std::string& text);
// A finite number greater than zero.
std::optional<double> DemoParsePositiveNumber(const std::string& text);
// A reader of numbers greater than zero and at most `most`, for DemoArgumentReader::value.
inline auto DemoPositiveNumberAtMost(double most) {
    return [most](const std::string& text) {
        const auto value = DemoParsePositiveNumber(text);
        return value && *value <= most ? value : std::nullopt;
    };
}
// "X,Y,W,H": four finite numbers, W and H not negative.
std::optional<std::array<double, 4>> DemoParseRect(const std::string& text);
