/*
 * Copies a caller's bytes into a new shared NSData, answering null when memory runs out.
 */
#include "Platform/Foundation/NSData.h"

#include "Platform/Foundation/NSAllocation.h"

#include <new>

std::shared_ptr<NSData> NSData::dataWithBytes(const void* bytes, NSUInteger length) {
    const auto* begin = static_cast<const std::uint8_t*>(bytes);
    // A null pointer counts as length 0, whatever length was passed.
    const NSUInteger copied = bytes ? length : 0;
    try {
        NSWillAllocate(copied);
        return std::make_shared<NSData>(std::vector<std::uint8_t>(begin, begin + copied));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
