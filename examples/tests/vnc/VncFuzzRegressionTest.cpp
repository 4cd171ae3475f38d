// Replays every committed input of the VNC fuzzer, the seeds and the inputs that once found a fault,
// through the same driver the libFuzzer target runs: a fuzzed server's stream over a socket pair,
// through libvncclient and the viewer's session into the library.
#include "fuzz/KQVncFuzz.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A named input, or every input a campaign kept under its content's hash in one folder, replayed
// together so that a large corpus stays one case.
struct Input {
    std::string name;
    std::vector<std::filesystem::path> paths;
};

void PrintTo(const Input& input, std::ostream* out) {
    *out << input.name;
}

bool isContentName(const std::string& name) {
    return name.size() == 40 &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::vector<Input> committedInputs() {
    std::vector<Input> inputs;
    for (const char* kind : {"corpus", "regressions"}) {
        const std::filesystem::path folder = std::filesystem::path(KQ_FUZZ_DIR) / kind / "vnc";
        if (!std::filesystem::is_directory(folder)) {
            continue;
        }
        Input found{std::string(kind) + "_found_by_campaigns", {}};
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_regular_file()) {
                continue;
            }
            if (isContentName(name)) {
                found.paths.push_back(entry.path());
            } else {
                inputs.push_back({std::string(kind) + "_" + name, {entry.path()}});
            }
        }
        if (!found.paths.empty()) {
            std::sort(found.paths.begin(), found.paths.end());
            inputs.push_back(std::move(found));
        }
    }
    std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.name < b.name; });
    return inputs;
}

class VncFuzzRegression : public testing::TestWithParam<Input> {};

TEST_P(VncFuzzRegression, CommittedServerStreamKeepsEveryInvariant) {
    for (const auto& path : GetParam().paths) {
        std::ifstream file(path, std::ios::binary);
        ASSERT_TRUE(file) << path;
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                         std::istreambuf_iterator<char>()};
        const KQFuzzFindings findings = KQVncFuzz::run(bytes.data(), bytes.size());
        EXPECT_TRUE(findings.empty()) << path << "\n" << findings.text();
    }
}

std::string inputName(const testing::TestParamInfo<Input>& info) {
    std::string name = info.param.name;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Committed, VncFuzzRegression, testing::ValuesIn(committedInputs()), inputName);

} // namespace
