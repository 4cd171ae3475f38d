// Replays every committed fuzz input, the seeds and the inputs that once found a fault, through the
// same drivers the libFuzzer targets run, so the invariants they check hold in every build of the
// suite and under its sanitizers.
#include "fuzz/KQCursorFuzz.h"
#include "fuzz/KQGeometryFuzz.h"
#include "fuzz/KQUpdateFuzz.h"
#include "fuzz/KQViewFuzz.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Driver = std::function<KQFuzzFindings(const uint8_t*, size_t)>;

struct Input {
    std::string target;
    std::filesystem::path path;
};

void PrintTo(const Input& input, std::ostream* out) {
    *out << input.target << " " << input.path.filename().string();
}

const std::filesystem::path& fuzzFolder() {
    static const std::filesystem::path folder =
        std::filesystem::path(KQ_TEST_DATA_DIR).parent_path() / "fuzz";
    return folder;
}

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

std::vector<Input> committedInputs() {
    std::vector<Input> inputs;
    for (const char* target : {"geometry", "cursor", "update", "view"}) {
        for (const char* kind : {"corpus", "regressions"}) {
            const std::filesystem::path folder = fuzzFolder() / kind / target;
            if (!std::filesystem::is_directory(folder)) {
                continue;
            }
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                if (entry.is_regular_file()) {
                    inputs.push_back({target, entry.path()});
                }
            }
        }
    }
    std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.path < b.path; });
    return inputs;
}

class KQFuzzRegression : public testing::TestWithParam<Input> {};

TEST_P(KQFuzzRegression, CommittedInputKeepsEveryInvariant) {
    const Input& input = GetParam();
    std::ifstream file(input.path, std::ios::binary);
    ASSERT_TRUE(file) << input.path;
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const KQFuzzFindings findings = driverFor(input.target)(bytes.data(), bytes.size());
    EXPECT_TRUE(findings.empty()) << input.path << "\n" << findings.text();
}

std::string inputName(const testing::TestParamInfo<Input>& info) {
    std::string name = info.param.target + "_" +
                       info.param.path.parent_path().parent_path().filename().string() + "_" +
                       info.param.path.filename().string();
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Committed, KQFuzzRegression, testing::ValuesIn(committedInputs()), inputName);

} // namespace
