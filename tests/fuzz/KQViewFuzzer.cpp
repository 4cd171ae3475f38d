// libFuzzer entry for the window and view driver.
#include "fuzz/KQViewFuzz.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const KQFuzzFindings findings = KQViewFuzz::run(data, size);
    if (!findings.empty()) {
        std::fputs(findings.text().c_str(), stderr);
        std::abort();
    }
    return 0;
}
