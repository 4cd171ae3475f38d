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
#include <tuple>
#include <vector>

namespace {

using Driver = std::function<KQFuzzFindings(const uint8_t*, size_t)>;

// A named input, or every input a campaign kept under its content's hash in one folder: those are
// replayed together, so that a corpus of thousands stays one case.
struct Input {
    std::string target;
    std::string name;
    std::vector<std::filesystem::path> paths;
};

void PrintTo(const Input& input, std::ostream* out) {
    *out << input.target << " " << input.name;
}

bool isContentName(const std::string& name) {
    return name.size() == 40 &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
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
            Input found{target, std::string(kind) + "_found_by_campaigns", {}};
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                if (!entry.is_regular_file()) {
                    continue;
                }
                const std::string name = entry.path().filename().string();
                if (isContentName(name)) {
                    found.paths.push_back(entry.path());
                } else {
                    inputs.push_back({target, std::string(kind) + "_" + name, {entry.path()}});
                }
            }
            if (!found.paths.empty()) {
                std::sort(found.paths.begin(), found.paths.end());
                inputs.push_back(std::move(found));
            }
        }
    }
    std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) {
        return std::tie(a.target, a.name) < std::tie(b.target, b.name);
    });
    return inputs;
}

class KQFuzzRegression : public testing::TestWithParam<Input> {};

TEST_P(KQFuzzRegression, CommittedInputKeepsEveryInvariant) {
    const Input& input = GetParam();
    for (const auto& path : input.paths) {
        std::ifstream file(path, std::ios::binary);
        ASSERT_TRUE(file) << path;
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                         std::istreambuf_iterator<char>()};
        const KQFuzzFindings findings = driverFor(input.target)(bytes.data(), bytes.size());
        EXPECT_TRUE(findings.empty()) << path << "\n" << findings.text();
    }
}

std::string inputName(const testing::TestParamInfo<Input>& info) {
    std::string name = info.param.target + "_" + info.param.name;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Committed, KQFuzzRegression, testing::ValuesIn(committedInputs()), inputName);

} // namespace
