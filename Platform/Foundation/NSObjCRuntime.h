#pragma once
// The scalar names the design's interfaces use, and the mark of what the libraries export.

#include <cstdint>

using NSUInteger = std::uint64_t;
using NSInteger = std::int64_t;

// The libraries are built with hidden visibility: only a class or function declared with this mark
// is part of a shared object's interface, so a host cannot come to rely on the internals. Every class
// and free function of a header that is installed for hosts carries it; nothing else does.
#define KQ_EXPORT __attribute__((visibility("default")))
