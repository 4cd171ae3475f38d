// The band plan of a chain of passes, run by a recorder instead of the rasteriser: every row of every
// pass written once, after every row it reads, by a task that may read it (its own rows, or the seams'
// of the phase before), and an intermediate row read back soon after it was written.

#include "Platform/Metal/Software/SoftwareBandPlan.h"

#include "Platform/Foundation/NSWorkerPool.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <new>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A pass whose row r reads the rows of the previous target around (r + 0.5) * ratio - 0.5, reach rows
// either way (mirrored when flipped), like a filter of that ratio; or one that draws over the previous
// pass's target.
struct PassShape {
    std::int64_t first, last;
    double ratio = 1.0;
    double reach = 0.0;
    bool flipped = false;
    bool drawsOver = false;
};

struct PlanCase {
    const char* name;
    std::vector<PassShape> passes;
    unsigned strips;
    bool planned;      // whether a plan must be made
    bool local = true; // whether rows read go down the previous target with the rows reading them
    std::int64_t minimumBandRows = 0;
    unsigned stripsPerWorker = 1; // `strips` is then the workers'
};

void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<SoftwareBandPlan::Pass> passesOf(const PlanCase& c) {
    std::vector<SoftwareBandPlan::Pass> passes;
    for (std::size_t k = 0; k < c.passes.size(); ++k) {
        const PassShape shape = c.passes[k];
        SoftwareBandPlan::Pass pass{{shape.first, shape.last}, nullptr, shape.drawsOver};
        if (k > 0 && shape.drawsOver) {
            pass.reads = [](const SoftwareRowRange& rows) {
                return rows;
            };
        } else if (k > 0) {
            const std::int64_t sourceRows = c.passes[k - 1].last + 1;
            pass.reads = [shape, sourceRows](const SoftwareRowRange& rows) {
                auto at = [&](std::int64_t r) {
                    const double p = (static_cast<double>(r) + 0.5) * shape.ratio - 0.5;
                    return shape.flipped ? static_cast<double>(sourceRows - 1) - p : p;
                };
                const double low = std::min(at(rows.first), at(rows.last)) - shape.reach;
                const double high = std::max(at(rows.first), at(rows.last)) + shape.reach;
                return SoftwareRowRange{
                    std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(low)), 0, sourceRows - 1),
                    std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(high)), 0, sourceRows - 1)};
            };
        }
        passes.push_back(std::move(pass));
    }
    return passes;
}

// 1080 rows enlarged to 1620 and drawn 1:1, then a cursor over a few rows; the filters' reaches as the
// library's functions declare them.
const std::vector<PassShape> kEnlargement = {
    {0, 1079}, {0, 1619, 1080.0 / 1620, 7}, {0, 1619, 1.0, 7}, {714, 809, 1.0, 0, false, true}};
const std::vector<PassShape> kReduction = {{0, 1079}, {0, 719, 1.5, 11.5}, {0, 719, 1.0, 7}};
// One 192 x 108 rectangle of that enlargement redrawn, the cursor over it: its rows widened by the
// filters' reach in every pass, which reach as far as the rasteriser finds for the library's filters
// (the Lanczos radius and a row for rounding; the sharpening stencil's row and one for rounding).
const std::vector<PassShape> kDamagedPart = {
    {486, 593}, {723, 896, 1080.0 / 1620, 4}, {723, 896, 1.0, 2}, {774, 869, 1.0, 0, false, true}};

// The same damaged part with the reach the rasteriser finds for the library's filters: the Lanczos radius
// in footprints, the sharpening stencil's row and two for rounding and padding, 7 rows either way, so that
// a row of the vertical pass reads 16 rows of the horizontal pass's target and a row of the 1:1 pass 15 of
// the vertical pass's. The horizontal pass's seams are then wider than eight strips leave it rows; the
// rasteriser runs the chain from the vertical pass on.
const std::vector<PassShape> kDamagedPartFiltersReach = {
    {486, 593}, {723, 896, 1080.0 / 1620, 7}, {723, 896, 1.0, 7}, {774, 869, 1.0, 0, false, true}};
const std::vector<PassShape> kDamagedChainAfterItsHorizontalPass = {
    {723, 896}, {723, 896, 1.0, 7}, {774, 869, 1.0, 0, false, true}};

// Short chains (damaged bands of a frame) of filters with a short reach, and one whose reach is too wide for
// many short strips.
const std::vector<PassShape> kShortEnlargement = {{0, 107}, {0, 161, 1080.0 / 1620, 2}, {0, 161, 1.0, 1}};
const std::vector<PassShape> kFewRows = {{0, 39}, {0, 59, 1080.0 / 1620, 2}, {0, 59, 1.0, 1}};
const std::vector<PassShape> kWideReach = {{0, 199}, {0, 199, 1.0, 4}, {0, 199, 1.0, 4}};

const PlanCase kCases[] = {
    {"EnlargementOnOneStrip", kEnlargement, 1, true},
    {"EnlargementOnFourStrips", kEnlargement, 4, true},
    {"EnlargementOnFifteenStrips", kEnlargement, 15, true},
    {"ReductionOnFifteenStrips", kReduction, 15, true},
    {"PartOfEachTarget", {{300, 700}, {450, 1050, 1080.0 / 1620, 7}, {430, 1070, 1.0, 7}}, 6, true},
    {"LastPassOverFewerRows", {{0, 1079}, {0, 1619, 1080.0 / 1620, 7}, {600, 640, 1.0, 7}}, 8, true},
    // A strip's rows read the far end of the previous target: no strip can run beside the others.
    {"FlippedOnOneStrip", {{0, 1079}, {0, 1619, 1080.0 / 1620, 7, true}}, 1, true, false},
    {"FlippedOnFourStrips", {{0, 1079}, {0, 1619, 1080.0 / 1620, 7, true}}, 4, false},
    {"DamagedPartOnFifteenStrips", kDamagedPart, 15, true, true, 4},
    {"DamagedPartOnFourStripsWithFinerBands", kDamagedPart, 4, true, true, 4},
    // Reaches wider than a strip: seams of neighbours would overlap.
    {"ReachPastTheNeighbours", {{0, 199}, {0, 199, 1.0, 40}, {0, 199, 1.0, 40}}, 6, false},
    {"ReachPastTheNeighboursOfFinerBands",
     {{0, 199}, {0, 199, 1.0, 40}, {0, 199, 1.0, 40}},
     6,
     false,
     true,
     4},
    // Many more strips than workers for a short chain, each taken by whoever comes next; a whole frame
    // keeps a strip a worker.
    {"WholeEnlargementOnTwoWorkersAskedForEightStripsEach", kEnlargement, 2, true, true, 0, 8},
    {"DamagedPartOnEightWorkersOfFourStripsEach", kDamagedPart, 8, true, true, 4, 4},
    {"ShortEnlargementOnSixWorkersOfFourStripsEach", kShortEnlargement, 6, true, true, 4, 4},
    {"FewRowsOnTwoWorkersOfEightStripsEach", kFewRows, 2, true, true, 4, 8},
    // The damaged part with the filters' real reach, on one, three and eight workers of up to four strips
    // each, with and without its horizontal pass: on eight the horizontal pass's seams would overlap.
    {"DamagedPartWithTheFiltersReachOnOneWorker", kDamagedPartFiltersReach, 1, true, true, 4, 4},
    {"DamagedPartWithTheFiltersReachOnThreeWorkers", kDamagedPartFiltersReach, 3, true, true, 4, 4},
    {"DamagedPartWithTheFiltersReachOnEightWorkers", kDamagedPartFiltersReach, 8, false, true, 4, 4},
    {"DamagedChainAfterItsHorizontalPassOnThreeWorkers", kDamagedChainAfterItsHorizontalPass, 3, true, true,
     4, 4},
    {"DamagedChainAfterItsHorizontalPassOnEightWorkers", kDamagedChainAfterItsHorizontalPass, 8, true, true,
     4, 4},
    // So many strips would overlap their seams: one a worker instead.
    {"ReachTooWideForManyStripsOnEightWorkers", kWideReach, 8, true, true, 0, 4},
};

// Hands each run of rows to a function.
class Runner final : public SoftwareBandPlan::RowRunner {
public:
    explicit Runner(std::function<void(std::size_t, const SoftwareRowRange&)> run) : run_(std::move(run)) {}
    void run(std::size_t pass, const SoftwareRowRange& rows) const override { run_(pass, rows); }

private:
    std::function<void(std::size_t, const SoftwareRowRange&)> run_;
};

struct Written {
    int phase;        // 1 seams, 2 strips
    std::size_t task; // seam or strip
    std::int64_t at;  // rows the task had written before this one
};

class BandPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(BandPlan, WritesEveryRowOnceAfterWhatItReadsInATaskThatMayReadIt) {
    const PlanCase& c = GetParam();
    const std::vector<SoftwareBandPlan::Pass> passes = passesOf(c);
    const auto plan = SoftwareBandPlan::make(passes, c.strips, 16, c.minimumBandRows, c.stripsPerWorker);
    ASSERT_EQ(plan.has_value(), c.planned);
    if (!plan) {
        return;
    }
    std::vector<std::map<std::int64_t, Written>> written(passes.size());
    std::int64_t longestWait = 0;
    std::string failure;
    auto recorder = [&](int phase, std::size_t task, std::int64_t& count) {
        return [&, phase, task](std::size_t k, const SoftwareRowRange& rows) {
            for (std::int64_t r = rows.first; r <= rows.last; ++r) {
                if (r < passes[k].rows.first || r > passes[k].rows.last || written[k].count(r)) {
                    failure = "pass " + std::to_string(k) + " row " + std::to_string(r) +
                              " outside its rows or written twice";
                    return;
                }
                if (k > 0) {
                    const SoftwareRowRange read =
                        SoftwareRowRange::intersection(passes[k].reads({r, r}), passes[k - 1].rows);
                    for (std::int64_t q = read.first; q <= read.last; ++q) {
                        const auto it = written[k - 1].find(q);
                        const bool before = it != written[k - 1].end() &&
                                            (it->second.phase < phase ||
                                             (it->second.phase == phase && it->second.task == task));
                        if (!before) {
                            failure = "pass " + std::to_string(k) + " row " + std::to_string(r) +
                                      " read row " + std::to_string(q) +
                                      " before it was written where it may read it";
                            return;
                        }
                        if (it->second.phase == phase) {
                            longestWait = std::max(longestWait, count - it->second.at);
                        }
                    }
                }
                written[k][r] = {phase, task, count++};
            }
        };
    };
    for (std::size_t s = 0; s < plan->seamCount(); ++s) {
        std::int64_t count = 0;
        plan->runSeam(s, Runner(recorder(1, s, count)));
    }
    // Strips run at once: each sees only the seams' rows and its own.
    for (std::size_t s = plan->stripCount(); s-- > 0;) {
        std::int64_t count = 0;
        plan->runStrip(s, Runner(recorder(2, s, count)));
    }
    ASSERT_EQ(failure, "");
    for (std::size_t k = 0; k < passes.size(); ++k) {
        EXPECT_EQ(static_cast<std::int64_t>(written[k].size()),
                  passes[k].rows.last - passes[k].rows.first + 1)
            << "pass " << k;
    }
    // A row is read back within a few bands of every pass of being written, not a whole pass later.
    if (c.local) {
        EXPECT_LE(longestWait, 16 * 4 * static_cast<std::int64_t>(passes.size()));
    }
}

TEST_P(BandPlan, InOnePhaseEachStripFirstWritesTheSeamsBesideItThatNoStripHasStarted) {
    // Strips in one phase, in whatever order workers take them: a seam is written by the first of its two
    // strips to come, before either reads it, and a strip reads only its own rows and its seams.
    const PlanCase& c = GetParam();
    const std::vector<SoftwareBandPlan::Pass> passes = passesOf(c);
    auto plan = SoftwareBandPlan::make(passes, c.strips, 16, c.minimumBandRows, c.stripsPerWorker);
    if (!plan) {
        return; // the table above checks which chains make no plan
    }
    const std::size_t strips = plan->stripCount();
    // seamOf[k][row - first]: the seam holding that row of pass k, or strips for none.
    std::vector<std::vector<std::size_t>> seamOf(passes.size());
    for (std::size_t k = 0; k < passes.size(); ++k) {
        seamOf[k].assign(static_cast<std::size_t>(passes[k].rows.last - passes[k].rows.first + 1), strips);
        for (std::size_t t = 0; t < plan->seamCount(); ++t) {
            const SoftwareRowRange seam = plan->seamRows(t, k);
            for (std::int64_t r = seam.first; r <= seam.last; ++r) {
                seamOf[k][static_cast<std::size_t>(r - passes[k].rows.first)] = t;
            }
        }
    }
    const std::pair<const char*, std::function<std::size_t(std::size_t)>> orders[] = {
        {"in order",
         [](std::size_t i) {
             return i;
         }},
        {"backwards",
         [&](std::size_t i) {
             return strips - 1 - i;
         }},
        {"every other one first",
         [&](std::size_t i) {
             return i < (strips + 1) / 2 ? 2 * i : 2 * (i - (strips + 1) / 2) + 1;
         }},
    };
    for (const auto& [orderName, order] : orders) {
        plan->startRun();
        std::vector<std::map<std::int64_t, std::size_t>> writer(passes.size()); // row: the strip writing it
        std::string failure;
        for (std::size_t i = 0; i < strips && failure.empty(); ++i) {
            const std::size_t s = order(i);
            plan->runStripWithSeams(
                s, Runner([&, s](std::size_t k, const SoftwareRowRange& rows) {
                    for (std::int64_t r = rows.first; r <= rows.last && failure.empty(); ++r) {
                        if (r < passes[k].rows.first || r > passes[k].rows.last || writer[k].count(r)) {
                            failure = "pass " + std::to_string(k) + " row " + std::to_string(r) +
                                      " outside its rows or written twice";
                            return;
                        }
                        if (k > 0) {
                            const SoftwareRowRange read =
                                SoftwareRowRange::intersection(passes[k].reads({r, r}), passes[k - 1].rows);
                            for (std::int64_t q = read.first; q <= read.last; ++q) {
                                const auto it = writer[k - 1].find(q);
                                // A seam beside the strip: the one above (s - 1) or below (s).
                                const std::size_t seam =
                                    seamOf[k - 1][static_cast<std::size_t>(q - passes[k - 1].rows.first)];
                                const bool beside = seam < strips && (seam == s || seam + 1 == s);
                                if (it == writer[k - 1].end() || (it->second != s && !beside)) {
                                    failure = "strip " + std::to_string(s) + ", pass " + std::to_string(k) +
                                              " row " + std::to_string(r) + " read row " + std::to_string(q) +
                                              (it == writer[k - 1].end() ? " before it was written"
                                                                         : " of another strip");
                                    return;
                                }
                            }
                        }
                        writer[k][r] = s;
                    }
                }));
        }
        ASSERT_EQ(failure, "") << orderName;
        for (std::size_t k = 0; k < passes.size(); ++k) {
            EXPECT_EQ(static_cast<std::int64_t>(writer[k].size()),
                      passes[k].rows.last - passes[k].rows.first + 1)
                << orderName << ", pass " << k;
            for (std::size_t t = 0; t < plan->seamCount(); ++t) {
                const SoftwareRowRange seam = plan->seamRows(t, k);
                for (std::int64_t r = seam.first; r <= seam.last; ++r) {
                    const std::size_t by = writer[k][r];
                    EXPECT_TRUE(by == t || by == t + 1)
                        << orderName << ": seam " << t << " written by strip " << by;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Chains, BandPlan, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

TEST(BandPlanStrips, TheLastTargetIsSharedOutAndSeamsStayNarrow) {
    const auto plan = SoftwareBandPlan::make(passesOf(kCases[2]), 15, 16);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->stripCount(), 15u);
    for (std::size_t s = 0; s < plan->seamCount(); ++s) {
        EXPECT_TRUE(plan->seamRows(s, 2).empty()) << "the 1:1 pass's rows are read by the cursor alone";
        const SoftwareRowRange seam = plan->seamRows(s, 0);
        EXPECT_LE(seam.last - seam.first + 1, 32) << "seam " << s;
    }
}

TEST(BandPlanStrips, AShortChainWalksFinerBandsToGiveMoreWorkersAStrip) {
    // 174 rows of the last target make five strips of two whole bands; finer bands make more of them,
    // as many as their seams leave room for, each row still written once (the table above checks it).
    const PlanCase damaged{"", kDamagedPart, 15, true};
    const auto whole = SoftwareBandPlan::make(passesOf(damaged), 15, 16);
    const auto finer = SoftwareBandPlan::make(passesOf(damaged), 15, 16, 4);
    ASSERT_TRUE(whole && finer);
    EXPECT_EQ(whole->stripCount(), 5u);
    EXPECT_GE(finer->stripCount(), 8u);
    // A chain long enough for every strip keeps its whole bands.
    const PlanCase frame{"", kEnlargement, 15, true};
    const auto full = SoftwareBandPlan::make(passesOf(frame), 15, 16, 4);
    const auto reference = SoftwareBandPlan::make(passesOf(frame), 15, 16);
    ASSERT_TRUE(full && reference);
    ASSERT_EQ(full->stripCount(), reference->stripCount());
    for (std::size_t s = 0; s < full->stripCount(); ++s) {
        EXPECT_EQ(full->stripRows(s, 2).first, reference->stripRows(s, 2).first) << "strip " << s;
        EXPECT_EQ(full->stripRows(s, 2).last, reference->stripRows(s, 2).last) << "strip " << s;
    }
}

TEST(BandPlanStrips, APlanCutAgainInItsOwnRoomIsThePlanMadeAfreshAndRunsEverySeam) {
    // One plan cut for every chain in turn, forwards and back, so that it grows and shrinks in strips,
    // seams and passes and is refused in between: nothing of the chain before may stay in it, and each
    // run of it writes every seam, however the run before left them.
    std::vector<const PlanCase*> order;
    for (const PlanCase& c : kCases) {
        order.push_back(&c);
    }
    for (std::size_t i = std::size(kCases); i-- > 0;) {
        order.push_back(&kCases[i]);
    }
    SoftwareBandPlan plan;
    for (const PlanCase* c : order) {
        const std::vector<SoftwareBandPlan::Pass> passes = passesOf(*c);
        const auto fresh =
            SoftwareBandPlan::make(passes, c->strips, 16, c->minimumBandRows, c->stripsPerWorker);
        const bool cut = plan.replan(passes, c->strips, 16, c->minimumBandRows, c->stripsPerWorker);
        ASSERT_EQ(cut, fresh.has_value()) << c->name;
        if (!cut) {
            EXPECT_EQ(plan.stripCount(), 0u) << c->name;
            EXPECT_EQ(plan.seamCount(), 0u) << c->name;
            continue;
        }
        ASSERT_EQ(plan.stripCount(), fresh->stripCount()) << c->name;
        ASSERT_EQ(plan.seamCount(), fresh->seamCount()) << c->name;
        for (std::size_t k = 0; k < passes.size(); ++k) {
            for (std::size_t s = 0; s < plan.stripCount(); ++s) {
                EXPECT_EQ(plan.stripRows(s, k).first, fresh->stripRows(s, k).first) << c->name;
                EXPECT_EQ(plan.stripRows(s, k).last, fresh->stripRows(s, k).last) << c->name;
            }
            for (std::size_t s = 0; s < plan.seamCount(); ++s) {
                EXPECT_EQ(plan.seamRows(s, k).first, fresh->seamRows(s, k).first) << c->name;
                EXPECT_EQ(plan.seamRows(s, k).last, fresh->seamRows(s, k).last) << c->name;
            }
        }
        for (int run = 0; run < 2; ++run) {
            std::vector<std::int64_t> rows(passes.size(), 0);
            const Runner counter(
                [&](std::size_t k, const SoftwareRowRange& r) { rows[k] += r.last - r.first + 1; });
            // The first run follows the cut alone, which leaves every seam unstarted.
            if (run > 0) {
                plan.startRun();
            }
            for (std::size_t s = 0; s < plan.stripCount(); ++s) {
                plan.runStripWithSeams(s, counter);
            }
            for (std::size_t k = 0; k < passes.size(); ++k) {
                EXPECT_EQ(rows[k], passes[k].rows.last - passes[k].rows.first + 1)
                    << c->name << ": pass " << k << ", run " << run;
            }
        }
    }
}

// Rows as numbers: each row of a pass is a mix of its place and the rows of the previous pass it reads,
// so a row read before it was written, or while another worker writes it, gives another number (and a
// race under the thread sanitiser).
class MixingRunner final : public SoftwareBandPlan::RowRunner {
public:
    MixingRunner(const std::vector<SoftwareBandPlan::Pass>& passes,
                 std::vector<std::vector<std::uint64_t>>& rows, std::size_t throwingPass = SIZE_MAX,
                 std::int64_t throwingRow = 0)
        : passes_(passes), rows_(rows), throwingPass_(throwingPass), throwingRow_(throwingRow) {}
    void run(std::size_t k, const SoftwareRowRange& rows) const override {
        for (std::int64_t r = rows.first; r <= rows.last; ++r) {
            if (k == throwingPass_ && r == throwingRow_) {
                throw std::bad_alloc();
            }
            std::uint64_t value = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(r + 1) + k;
            if (k > 0) {
                const SoftwareRowRange read =
                    SoftwareRowRange::intersection(passes_[k].reads({r, r}), passes_[k - 1].rows);
                for (std::int64_t q = read.first; q <= read.last; ++q) {
                    value = (value ^ rows_[k - 1][static_cast<std::size_t>(q)]) * 0x100000001b3ULL;
                }
            }
            rows_[k][static_cast<std::size_t>(r)] = value;
        }
    }

private:
    const std::vector<SoftwareBandPlan::Pass>& passes_;
    std::vector<std::vector<std::uint64_t>>& rows_;
    std::size_t throwingPass_;
    std::int64_t throwingRow_;
};

std::vector<std::vector<std::uint64_t>> freshRows(const std::vector<SoftwareBandPlan::Pass>& passes) {
    std::vector<std::vector<std::uint64_t>> rows;
    for (const auto& pass : passes) {
        rows.emplace_back(static_cast<std::size_t>(pass.rows.last + 1), 0);
    }
    return rows;
}

TEST(BandPlanStrips, StripsTakenByManyWorkersAtOnceGiveThePassByPassRows) {
    const PlanCase cases[] = {
        {"short enlargement", kShortEnlargement, 6, true, true, 4, 4},
        {"few rows", kFewRows, 2, true, true, 4, 8},
    };
    NSWorkerPool pool(8);
    for (const PlanCase& c : cases) {
        const std::vector<SoftwareBandPlan::Pass> passes = passesOf(c);
        auto plan = SoftwareBandPlan::make(passes, c.strips, 16, c.minimumBandRows, c.stripsPerWorker);
        ASSERT_TRUE(plan) << c.name;
        EXPECT_GT(plan->stripCount(), std::size_t{c.strips}) << c.name << ": more strips than workers";
        auto expected = freshRows(passes);
        const MixingRunner reference(passes, expected);
        for (std::size_t k = 0; k < passes.size(); ++k) {
            reference.run(k, passes[k].rows);
        }
        for (int round = 0; round < 20; ++round) {
            auto rows = freshRows(passes);
            const MixingRunner runner(passes, rows);
            plan->startRun();
            pool.run(plan->stripCount(),
                     [&](std::size_t strip, unsigned) { plan->runStripWithSeams(strip, runner); });
            ASSERT_EQ(rows, expected) << c.name << ", round " << round;
        }
        // A seam whose runner throws (out of memory) ends the run with the exception; the strips waiting
        // for it give up instead of waiting forever, and the plan runs again afterwards.
        ASSERT_GT(plan->seamCount(), 1u) << c.name;
        const SoftwareRowRange seam = plan->seamRows(1, 0);
        ASSERT_FALSE(seam.empty()) << c.name;
        auto rows = freshRows(passes);
        const MixingRunner throwing(passes, rows, 0, seam.first);
        plan->startRun();
        EXPECT_THROW(pool.run(plan->stripCount(),
                              [&](std::size_t strip, unsigned) { plan->runStripWithSeams(strip, throwing); }),
                     std::bad_alloc)
            << c.name;
        rows = freshRows(passes);
        const MixingRunner again(passes, rows);
        plan->startRun();
        pool.run(plan->stripCount(),
                 [&](std::size_t strip, unsigned) { plan->runStripWithSeams(strip, again); });
        EXPECT_EQ(rows, expected) << c.name << ", after the failed run";
    }
}

TEST(BandPlanStrips, ManyStripsPerWorkerWhereTheSeamsAllowElseOneEach) {
    // A short chain on six workers: at least two strips a worker on finer bands. A reach too wide for
    // strips that short: one strip a worker, as without the extra strips. One worker: one strip.
    const auto many = SoftwareBandPlan::make(passesOf({"", kShortEnlargement, 6, true}), 6, 16, 4, 4);
    ASSERT_TRUE(many);
    EXPECT_GE(many->stripCount(), 12u);
    const auto fewer = SoftwareBandPlan::make(passesOf({"", kWideReach, 8, true}), 8, 16, 0, 4);
    ASSERT_TRUE(fewer);
    EXPECT_LE(fewer->stripCount(), 8u);
    EXPECT_GE(fewer->stripCount(), 2u);
    const auto one = SoftwareBandPlan::make(passesOf({"", kEnlargement, 1, true}), 1, 16, 4, 4);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->stripCount(), 1u);
    // The damaged chain with the filters' reach, from its vertical pass on: the seams of a 1:1 pass
    // reading 15 rows leave room for one strip a worker, not four.
    const auto damaged =
        SoftwareBandPlan::make(passesOf({"", kDamagedChainAfterItsHorizontalPass, 8, true}), 8, 16, 4, 4);
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->stripCount(), 8u);
    // A whole frame on fifteen workers: a strip each, as without the extra strips.
    const auto whole = SoftwareBandPlan::make(passesOf({"", kEnlargement, 15, true}), 15, 16, 4, 4);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->stripCount(), 15u);
}

} // namespace
