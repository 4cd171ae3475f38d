#pragma once
// The latencies of a session's updates, in a fixed amount of memory however long it runs: counts in
// buckets a 1/128 of a power of two wide, from 1 µs to 71 minutes, so that a percentile comes out
// within 0.4 % of the exact one (the nearest-rank sample, as DemoStatistics::percentile picks it).
// Latencies below 1 µs (and none, and NaN) count as 1 µs, and those past the last bucket as its
// upper end.
//
// A plain value owned by VncStatistics, which guards it with its lock.

#include <array>
#include <cstddef>
#include <cstdint>

class VncLatencyHistogram {
public:
    // How far a percentile may be from the exact one, relative to it: half a bucket is 1/256 of
    // the bucket's lower end.
    static constexpr double kPrecision = 0.004;

    void record(double seconds);
    uint64_t count() const { return count_; }
    // The latency below which `fraction` of those recorded lie (0 when none were), in seconds.
    double percentile(double fraction) const;

private:
    static constexpr int kSubBuckets = 128; // per power of two
    static constexpr int kOctaves = 32;     // 1 µs times 2^32: 71.6 minutes
    static constexpr double kSmallest = 1e-6;

    std::array<uint64_t, size_t(kSubBuckets) * kOctaves> counts_{};
    uint64_t count_ = 0;
};
