#pragma once
// Where the shader functions' scratch memory grows: tap tables, combined rows, filtered rows. Every
// growth is announced here first, so that a test can make any one of them fail as a machine out of
// memory would and see the device refuse the pass instead of the process ending. A function short of
// memory throws std::bad_alloc out of its call; the software device catches it on whichever worker
// thread it ran, fails the command buffer and presents nothing of it.
//
// Process-wide; any thread may call these.

#include <cstddef>
#include <cstdint>

// Throws std::bad_alloc when this is the growth a test asked to fail; otherwise does nothing.
void KQShaderWillAllocate();

// Resizes a vector, announcing the allocation when it needs more than it holds.
template <typename Vector> inline void KQShaderResize(Vector& vector, std::size_t size) {
    if (size > vector.capacity()) {
        KQShaderWillAllocate();
    }
    vector.resize(size);
}

template <typename Vector, typename Value>
inline void KQShaderAssign(Vector& vector, std::size_t size, const Value& value) {
    if (size > vector.capacity()) {
        KQShaderWillAllocate();
    }
    vector.assign(size, value);
}

extern "C" {
// For tests, found by name in the loaded library: the nth growth from now (1 for the next) throws,
// once; 0 turns the switch off.
__attribute__((visibility("default"))) void kq_shader_fail_allocation_for_testing(uint64_t nth);
// Growths announced since the library was loaded.
__attribute__((visibility("default"))) uint64_t kq_shader_allocations_for_testing(void);
}
