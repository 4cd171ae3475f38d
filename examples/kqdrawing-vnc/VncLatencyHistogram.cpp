#include "examples/kqdrawing-vnc/VncLatencyHistogram.h"

#include <algorithm>
#include <cmath>

void VncLatencyHistogram::record(double seconds) {
    // In units of the smallest latency kept, from 1 to just below the last bucket's upper end.
    if (!(seconds > 0)) {
        seconds = 0; // NaN too: no bucket is found for it
    }
    const double units = std::clamp(seconds / kSmallest, 1.0, std::nextafter(std::ldexp(1.0, kOctaves), 0.0));
    int exponent = 0;
    const double mantissa =
        std::frexp(units, &exponent); // units = mantissa * 2^exponent, mantissa in [0.5, 1)
    const int octave = std::min(exponent - 1, kOctaves - 1);
    const int sub = std::min(int((mantissa * 2 - 1) * kSubBuckets), kSubBuckets - 1);
    ++counts_[size_t(octave) * kSubBuckets + size_t(sub)];
    ++count_;
}

double VncLatencyHistogram::percentile(double fraction) const {
    if (count_ == 0) {
        return 0;
    }
    // The nearest rank: the smallest latency with at least `fraction` of them at or below it.
    const double rank = std::ceil(std::clamp(fraction, 0.0, 1.0) * double(count_));
    const uint64_t wanted = rank < 1 ? 1 : uint64_t(rank);
    uint64_t seen = 0;
    for (size_t bucket = 0; bucket < counts_.size(); ++bucket) {
        seen += counts_[bucket];
        if (seen >= wanted) {
            // The bucket's middle, within half a bucket of any sample in it: 1/256 of its lower end.
            const int octave = int(bucket) / kSubBuckets, sub = int(bucket) % kSubBuckets;
            const double lower = 1.0 + double(sub) / kSubBuckets;
            return std::ldexp(lower + 0.5 / kSubBuckets, octave) * kSmallest;
        }
    }
    return 0; // not reached: the buckets hold count_ latencies
}
