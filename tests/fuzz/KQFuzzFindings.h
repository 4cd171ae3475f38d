#pragma once
// What a fuzz driver found wrong with one input: the broken invariants, in the order they were
// seen. The libFuzzer entry points abort on the first finding so the input is kept as a crash; the
// regression test replays committed inputs and reports every finding as a test failure.
//
// Owned by one driver run, on its thread.

#include <sstream>
#include <string>
#include <vector>

class KQFuzzFindings {
public:
    // Records what when the invariant does not hold; answers the invariant.
    bool expect(bool holds, const std::string& what) {
        if (!holds && findings_.size() < kMostKept) {
            findings_.push_back(what);
        }
        return holds;
    }

    bool empty() const { return findings_.empty(); }
    const std::vector<std::string>& all() const { return findings_; }

    std::string text() const {
        std::ostringstream out;
        for (const std::string& finding : findings_) {
            out << finding << "\n";
        }
        return out.str();
    }

private:
    static constexpr size_t kMostKept = 16;
    std::vector<std::string> findings_;
};
