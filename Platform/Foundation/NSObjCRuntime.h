#pragma once
// The scalar names the design's interfaces use.

#include <cstdint>

using NSUInteger = std::uint64_t;
using NSInteger = std::int64_t;
