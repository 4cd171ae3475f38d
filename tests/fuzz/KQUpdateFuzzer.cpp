// libFuzzer entry for the update-path driver.
#include "fuzz/KQUpdateFuzz.h"

#include <cstdio>
#include <cstdlib>

// Runs one input through the driver and aborts on any finding, since libFuzzer keeps an input only
// when it crashes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const KQFuzzFindings findings = KQUpdateFuzz::run(data, size);
    if (!findings.empty()) {
        std::fputs(findings.text().c_str(), stderr);
        std::abort();
    }
    return 0;
}
