// libFuzzer entry for the VNC viewer's protocol path.
#include "fuzz/KQVncFuzz.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const KQFuzzFindings findings = KQVncFuzz::run(data, size);
    if (!findings.empty()) {
        std::fputs(findings.text().c_str(), stderr);
        std::abort();
    }
    return 0;
}
