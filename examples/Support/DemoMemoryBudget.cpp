/*
 * Compares a planned pixel allocation with the address space limit and words the refusal when it
 * doesn't fit.
 */
#include "examples/Support/DemoMemoryBudget.h"

#include <cstdio>
#include <sys/resource.h>

namespace {

std::string gibibytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", double(bytes) / double(uint64_t(1) << 30));
    return text;
}

} // namespace

uint64_t DemoMemoryBudget::available() {
    rlimit limit{};
    // A failed query counts as no limit, so it doesn't block a run.
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return UINT64_MAX;
    }
    const uint64_t total = limit.rlim_cur;
    // Prevents unsigned wrap-around: a 4 GiB limit leaves 2.5 GiB, a 1 GiB limit leaves 0.
    return total > kOverheadBytes ? total - kOverheadBytes : 0;
}

std::string DemoMemoryBudget::check(uint64_t bytes, const std::string& what) {
    const uint64_t budget = available();
    if (bytes <= budget) {
        return {};
    }
    // Reached only under a finite limit, since no request exceeds UINT64_MAX.
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    return "not enough memory: " + what + " takes about " + gibibytes(bytes) + " besides the " +
           gibibytes(kOverheadBytes) + " its threads and libraries take, and this process may use only " +
           gibibytes(limit.rlim_cur) + " of address space (ulimit -v)";
}
