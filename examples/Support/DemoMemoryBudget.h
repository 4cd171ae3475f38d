#pragma once
// What the example tools may take of memory for pixels, and the check they make before a run that
// would take more: the address space the process is allowed (ulimit -v), less what its threads,
// their malloc arenas and the libraries take whatever the pixels. Without such a limit the budget
// is unbounded and running out of memory is left to the allocations themselves, each of which
// fails in plain words. Stateless; any thread.

#include <cstdint>
#include <string>

class DemoMemoryBudget {
public:
    // Measured on the demo at rest with the software device's worker threads running: 1.1 GB of
    // address space before any image.
    static constexpr uint64_t kOverheadBytes = uint64_t(1536) << 20;

    // The bytes left for pixels; UINT64_MAX when the address space is not limited.
    static uint64_t available();
    // Empty when `bytes` fit the budget; otherwise a sentence saying that `what` needs more than the
    // process may take.
    static std::string check(uint64_t bytes, const std::string& what);
};
