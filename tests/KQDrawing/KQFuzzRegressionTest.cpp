// Replays every committed fuzz input, the seeds and the inputs that once found a fault, through the
// same drivers the libFuzzer targets run, so the invariants they check hold in every build of the
// suite and under its sanitizers.
#include "fuzz/KQCursorFuzz.h"
#include "fuzz/KQFuzzCommittedInputs.h"
#include "fuzz/KQGeometryFuzz.h"
#include "fuzz/KQUpdateFuzz.h"
#include "fuzz/KQViewFuzz.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Driver = std::function<KQFuzzFindings(const uint8_t*, size_t)>;

Driver driverFor(const std::string& target) {
    if (target == "geometry") {
        return &KQGeometryFuzz::run;
    }
    if (target == "cursor") {
        return &KQCursorFuzz::run;
    }
    if (target == "update") {
        return &KQUpdateFuzz::run;
    }
    if (target == "view") {
        return &KQViewFuzz::run;
    }
    return nullptr;
}

std::vector<KQFuzzCommittedInput> committedInputs() {
    const std::filesystem::path folder = std::filesystem::path(KQ_TEST_DATA_DIR).parent_path() / "fuzz";
    std::vector<KQFuzzCommittedInput> inputs;
    for (const char* target : {"cursor", "geometry", "update", "view"}) {
        for (KQFuzzCommittedInput& input : KQFuzzCommittedInputs(folder, target)) {
            inputs.push_back(std::move(input));
        }
    }
    return inputs;
}

class KQFuzzRegression : public testing::TestWithParam<KQFuzzCommittedInput> {};

TEST_P(KQFuzzRegression, CommittedInputKeepsEveryInvariant) {
    const std::string broken = KQFuzzReplay(GetParam(), driverFor(GetParam().target));
    EXPECT_TRUE(broken.empty()) << broken;
}

INSTANTIATE_TEST_SUITE_P(Committed, KQFuzzRegression, testing::ValuesIn(committedInputs()),
                         [](const testing::TestParamInfo<KQFuzzCommittedInput>& info) {
                             return KQFuzzCaseName(info.param.target + "_" + info.param.name);
                         });

} // namespace
