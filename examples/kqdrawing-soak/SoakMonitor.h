#pragma once
// What a soak watches of its own process: resident memory, open file descriptors and threads,
// sampled once a second into a curve, and the rule that fails the soak: after the first minute
// (the warm-up, when pools, caches and the allocator settle), memory may not grow more than 5 %
// above the most it took during that minute, and descriptors and threads not at all.
//
// Owned by the soak's main thread, which alone calls it.

#include <cstdint>
#include <string>
#include <vector>

class SoakMonitor {
public:
    struct Sample {
        double seconds = 0;
        uint64_t residentBytes = 0;
        unsigned fileDescriptors = 0;
        unsigned threads = 0;
        uint64_t frames = 0;
    };

    explicit SoakMonitor(double warmUpSeconds = 60) : warmUpSeconds_(warmUpSeconds) {}

    // Reads the process's figures now. Answers the broken rule in words, empty while none is.
    std::string sample(double seconds, uint64_t frames);

    const std::vector<Sample>& samples() const { return samples_; }
    // The most of each figure during the warm-up, stamped with its end; zeros until then.
    const Sample& baseline() const { return baseline_; }
    // The largest of each figure since the warm-up.
    const Sample& peak() const { return peak_; }
    // The samples as CSV: seconds, resident KiB, descriptors, threads, frames.
    std::string csv() const;

    static Sample current();

private:
    double warmUpSeconds_;
    bool warm_ = false;
    Sample baseline_;
    Sample peak_;
    std::vector<Sample> samples_;
};
