/*
 * Turns the text of one option into a value, or into nothing when any part of it is malformed. The
 * public parsers cut the text into pieces and hand each to a strict helper that must consume its
 * whole piece, then apply the range checks on top. No state is kept between calls.
 */
#include "examples/Support/DemoOptionParsing.h"

#include <cmath>
#include <cstdlib>

namespace {

std::optional<double> number(const std::string& text) {
    // strtod skips leading white space on its own, so " 5" has to be refused here.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Stopping short of the end means trailing text, as in "5px"; the finite test refuses "inf",
    // "nan" and overflow such as "1e999".
    if (end != text.c_str() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<int> side(const std::string& text) {
    // Five digits at most keep atoi within int: 99999 converts and then fails the range test. A
    // sign is no digit, so "+80" fails, while "00080" gives 80.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int value = std::atoi(text.c_str());
    if (value <= 0 || value > 65535) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<DemoSize> DemoParseSize(const std::string& text) {
    const size_t cross = text.find_first_of("xX");
    if (cross == std::string::npos) {
        return std::nullopt;
    }
    // Only the first cross splits, so "1x2x3" leaves "2x3" as the height, which is refused for its
    // 'x'.
    const auto width = side(text.substr(0, cross));
    const auto height = side(text.substr(cross + 1));
    if (!width || !height) {
        return std::nullopt;
    }
    return DemoSize{*width, *height};
}

std::optional<double> DemoParsePositiveNumber(const std::string& text) {
    const auto value = number(text);
    if (!value || *value <= 0) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::array<double, 4>> DemoParseRect(const std::string& text) {
    std::array<double, 4> values{};
    size_t start = 0;
    for (size_t i = 0; i < 4; ++i) {
        const size_t comma = text.find(',', start);
        const bool last = i == 3;
        // The first three numbers must be followed by a comma and the fourth must not, so both
        // "1,2,3" and "1,2,3,4,5" end here.
        if (last != (comma == std::string::npos)) {
            return std::nullopt;
        }
        const auto value = number(text.substr(start, last ? std::string::npos : comma - start));
        if (!value) {
            return std::nullopt;
        }
        values[i] = *value;
        start = comma + 1;
    }
    if (values[2] < 0 || values[3] < 0) {
        return std::nullopt;
    }
    return values;
}
