// The update latencies the viewer prints, kept in a fixed-size histogram: every percentile within the
// stated precision of the exact nearest-rank one, on inputs whose percentiles are known.

#include "examples/kqdrawing-vnc/VncLatencyHistogram.h"

#include "examples/Support/DemoStatistics.h"

#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

struct Latencies {
    std::string name;
    std::vector<double> seconds;
};

std::vector<double> uniform(int count, double from, double to) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> pick(from, to);
    std::vector<double> out(static_cast<size_t>(count));
    for (double& value : out) {
        value = pick(random);
    }
    return out;
}

// Mostly a few milliseconds with a long tail, as a loaded machine gives them.
std::vector<double> longTail(int count) {
    std::mt19937 random(11);
    std::lognormal_distribution<double> pick(std::log(3e-3), 1.2);
    std::vector<double> out(static_cast<size_t>(count));
    for (double& value : out) {
        value = pick(random);
    }
    return out;
}

class VncLatencyHistogramTest : public ::testing::TestWithParam<Latencies> {};

TEST_P(VncLatencyHistogramTest, PercentilesAreWithinThePrecisionOfTheExactOnes) {
    VncLatencyHistogram histogram;
    for (const double value : GetParam().seconds) {
        histogram.record(value);
    }
    EXPECT_EQ(GetParam().seconds.size(), histogram.count());
    for (const double fraction : {0.0, 0.01, 0.5, 0.9, 0.99, 0.999, 1.0}) {
        const double exact = DemoStatistics::percentile(GetParam().seconds, fraction);
        EXPECT_NEAR(exact, histogram.percentile(fraction), exact * VncLatencyHistogram::kPrecision)
            << "percentile " << fraction;
    }
}

INSTANTIATE_TEST_SUITE_P(KnownInputs, VncLatencyHistogramTest,
                         ::testing::Values(Latencies{"OneUpdate", {0.0123}},
                                           Latencies{"AllTheSame", std::vector<double>(1000, 0.004)},
                                           // 0.5 and 0.99 fall between two neighbours one bucket apart
                                           Latencies{"NeighbouringBuckets",
                                                     {1.000e-3, 1.001e-3, 1.008e-3, 1.016e-3}},
                                           Latencies{"UniformMilliseconds", uniform(100000, 0.1e-3, 50e-3)},
                                           Latencies{"LongTail", longTail(200000)},
                                           Latencies{"MicrosecondsToAnHour",
                                                     {2e-6, 3e-5, 4e-4, 5e-3, 0.06, 0.7, 8, 90, 1000, 3600}}),
                         [](const auto& info) { return info.param.name; });

TEST(VncLatencyHistogramEdgesTest, NoneBelowAMicrosecondAndPastTheLastBucketAreClamped) {
    VncLatencyHistogram histogram;
    EXPECT_EQ(0, histogram.percentile(0.5)); // nothing recorded yet
    histogram.record(0);
    histogram.record(-1); // a clock that went back counts as no time
    histogram.record(std::nan(""));
    histogram.record(1e-9);
    EXPECT_NEAR(1e-6, histogram.percentile(1.0), 1e-6 * VncLatencyHistogram::kPrecision);
    histogram.record(1e9);
    histogram.record(INFINITY);
    const double last = histogram.percentile(1.0);
    EXPECT_GT(last, 4200);
    EXPECT_LT(last, 4300); // 2^32 µs, the end of the last bucket
    EXPECT_EQ(6u, histogram.count());
}

} // namespace
