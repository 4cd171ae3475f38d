// Replays every committed input of the VNC fuzzer, the seeds and the inputs that once found a fault,
// through the same driver the libFuzzer target runs: a fuzzed server's stream over a socket pair,
// through libvncclient and the viewer's session into the library.
#include "fuzz/KQFuzzCommittedInputs.h"
#include "fuzz/KQVncFuzz.h"

#include <gtest/gtest.h>

namespace {

class VncFuzzRegression : public testing::TestWithParam<KQFuzzCommittedInput> {};

TEST_P(VncFuzzRegression, CommittedServerStreamKeepsEveryInvariant) {
    const std::string broken = KQFuzzReplay(GetParam(), &KQVncFuzz::run);
    EXPECT_TRUE(broken.empty()) << broken;
}

INSTANTIATE_TEST_SUITE_P(Committed, VncFuzzRegression,
                         testing::ValuesIn(KQFuzzCommittedInputs(KQ_FUZZ_DIR, "vnc")),
                         [](const testing::TestParamInfo<KQFuzzCommittedInput>& info) {
                             return KQFuzzCaseName(info.param.name);
                         });

} // namespace
