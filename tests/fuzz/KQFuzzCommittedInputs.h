#pragma once
// The fuzz inputs committed beside the drivers, as the cases of a regression test that replays them
// through the same driver the libFuzzer target runs. Under FOLDER/corpus/TARGET and
// FOLDER/regressions/TARGET each input named for what it holds is a case of its own, and every
// input a campaign kept under its content's hash is replayed with the others of its folder, so
// that a corpus of thousands stays one case.
//
// Header-only test support: plain values and functions, on the test's thread.

#include "fuzz/KQFuzzFindings.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

struct KQFuzzCommittedInput {
    std::string target;
    // "corpus_NAME" or "regressions_NAME", and "corpus_found_by_campaigns" for the hashed ones.
    std::string name;
    std::vector<std::filesystem::path> paths;
};

// For gtest's messages, which name the case a value stands for.
inline void PrintTo(const KQFuzzCommittedInput& input, std::ostream* out) {
    *out << input.target << " " << input.name;
}

// The target's committed inputs, by name.
inline std::vector<KQFuzzCommittedInput> KQFuzzCommittedInputs(const std::filesystem::path& folder,
                                                               const std::string& target) {
    const auto isContentName = [](const std::string& name) {
        return name.size() == 40 &&
               std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
    };
    std::vector<KQFuzzCommittedInput> inputs;
    for (const char* kind : {"corpus", "regressions"}) {
        const std::filesystem::path inputFolder = folder / kind / target;
        if (!std::filesystem::is_directory(inputFolder)) {
            continue;
        }
        KQFuzzCommittedInput found{target, std::string(kind) + "_found_by_campaigns", {}};
        for (const auto& entry : std::filesystem::directory_iterator(inputFolder)) {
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
    std::sort(inputs.begin(), inputs.end(),
              [](const KQFuzzCommittedInput& a, const KQFuzzCommittedInput& b) { return a.name < b.name; });
    return inputs;
}

// Runs each of the input's files through the driver; what broke, file by file, or nothing.
inline std::string KQFuzzReplay(const KQFuzzCommittedInput& input,
                                const std::function<KQFuzzFindings(const uint8_t*, size_t)>& driver) {
    std::string broken;
    for (const auto& path : input.paths) {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            broken += path.string() + ": cannot be read\n";
            continue;
        }
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                         std::istreambuf_iterator<char>()};
        const KQFuzzFindings findings = driver(bytes.data(), bytes.size());
        if (!findings.empty()) {
            broken += path.string() + "\n" + findings.text();
        }
    }
    return broken;
}

// A case's name as a test name takes it: every character but letters and digits as '_'.
inline std::string KQFuzzCaseName(std::string name) {
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}
