#include "Platform/Metal/Software/SoftwareBandPlan.h"

#include "Platform/Foundation/NSSpinPause.h"

#include <algorithm>
#include <array>
#include <thread>

SoftwareRowRange SoftwareRowRange::hull(const SoftwareRowRange& a, const SoftwareRowRange& b) {
    if (a.empty()) {
        return b;
    }
    if (b.empty()) {
        return a;
    }
    return {std::min(a.first, b.first), std::max(a.last, b.last)};
}

SoftwareRowRange SoftwareRowRange::intersection(const SoftwareRowRange& a, const SoftwareRowRange& b) {
    if (a.empty() || b.empty()) {
        return {};
    }
    return {std::max(a.first, b.first), std::min(a.last, b.last)};
}

namespace {

constexpr std::uint8_t kSeamUnstarted = 0;
constexpr std::uint8_t kSeamRunning = 1;
constexpr std::uint8_t kSeamWritten = 2;
constexpr std::uint8_t kSeamFailed = 3;

// How often a strip looks at a seam another strip is writing before it gives its core away between looks:
// a seam is a few rows of each pass, written in microseconds unless its writer lost its core.
constexpr int kSeamSpinChecks = 4000;

// Rows of the previous pass's target that rows of a pass read, among those the previous pass writes:
// the others hold what they held before the command buffer, whenever they are read.
SoftwareRowRange readsWritten(const SoftwareBandPlan::Pass& pass, const SoftwareRowRange& rows,
                              const SoftwareRowRange& written) {
    if (rows.empty()) {
        return {};
    }
    return SoftwareRowRange::intersection(pass.reads(rows), written);
}

// The rows of the last target: those of the last pass and of the passes before it that draw over it.
std::int64_t lastTargetRows(const std::vector<SoftwareBandPlan::Pass>& passes) {
    if (passes.empty()) {
        return 0;
    }
    std::size_t tail = passes.size() - 1;
    while (tail > 0 && passes[tail].drawsOver) {
        --tail;
    }
    SoftwareRowRange space;
    for (std::size_t k = tail; k < passes.size(); ++k) {
        space = SoftwareRowRange::hull(space, passes[k].rows);
    }
    return space.empty() ? 0 : space.last - space.first + 1;
}

} // namespace

std::optional<SoftwareBandPlan> SoftwareBandPlan::make(std::vector<Pass> passes, unsigned workers,
                                                       std::int64_t bandRows, std::int64_t minimumBandRows,
                                                       unsigned stripsPerWorker) {
    SoftwareBandPlan plan;
    if (!plan.replan(passes, workers, bandRows, minimumBandRows, stripsPerWorker)) {
        return std::nullopt;
    }
    return plan;
}

bool SoftwareBandPlan::replan(const std::vector<Pass>& passes, unsigned workers, std::int64_t bandRows,
                              std::int64_t minimumBandRows, unsigned stripsPerWorker) {
    // More strips are for a chain too short for a strip of two whole bands on every worker (a damaged
    // part of the frame), whose few strips a late or descheduled worker would hold up. A whole frame keeps
    // a strip a worker: on a saturated machine its many more seams cost what the finer sharing saves. On
    // one worker more strips would only add seams. Each try costs the committing thread a microsecond or
    // two (the passes' reads of every strip and seam), so between a strip for each worker and
    // stripsPerWorker of them only counts of at least two a worker are tried.
    const std::int64_t workerCount = std::max(1u, workers);
    if (stripsPerWorker > 1 && workerCount > 1 && lastTargetRows(passes) < 2 * bandRows * workerCount &&
        cut(passes, workers, bandRows, minimumBandRows, workerCount * stripsPerWorker, 2 * workerCount)) {
        return true;
    }
    // Where the seams of so many strips would overlap, a strip for each worker or fewer.
    if (cut(passes, workers, bandRows, minimumBandRows, workerCount, 1)) {
        return true;
    }
    spaces_.clear();
    strips_.assign(0, 0);
    seams_.assign(0, 0);
    return false;
}

bool SoftwareBandPlan::cut(const std::vector<Pass>& passes, unsigned workers, std::int64_t bandRows,
                           std::int64_t minimumBandRows, std::int64_t mostStrips, std::int64_t fewestStrips) {
    if (passes.empty() || passes.size() > kMaxPasses) {
        return false;
    }
    const std::size_t n = passes.size();
    // The passes at the end that draw into one target share its rows; nothing in the chain reads them.
    std::size_t tail = n - 1;
    while (tail > 0 && passes[tail].drawsOver) {
        --tail;
    }
    SoftwareRowRange space;
    for (std::size_t k = tail; k < n; ++k) {
        space = SoftwareRowRange::hull(space, passes[k].rows);
    }
    const std::int64_t spaceRows = space.empty() ? 0 : space.last - space.first + 1;
    bandRows = std::max<std::int64_t>(bandRows, 1);
    const std::int64_t workerCount = std::max(1u, workers);
    const std::int64_t most = std::max<std::int64_t>(1, mostStrips);
    if (minimumBandRows > 0 && minimumBandRows < bandRows &&
        spaceRows < 2 * bandRows * std::max(workerCount, fewestStrips)) {
        // Too few rows for a strip of whole bands on every worker, or for the fewest strips wanted (a
        // damaged part of the frame): finer bands give each its strips. Where their seams would overlap,
        // coarser bands and fewer strips.
        for (std::int64_t finer = std::clamp(spaceRows / (2 * most), minimumBandRows, bandRows);
             finer < bandRows && std::min(spaceRows / (2 * finer), most) >= fewestStrips;
             finer += std::max<std::int64_t>(1, finer / 2)) {
            if (cut(passes, workers, finer, 0, most, fewestStrips)) {
                return true;
            }
        }
    }
    bandRows_ = bandRows;
    // A strip of fewer than two bands reads more of its seams than of its own rows.
    const auto count =
        static_cast<std::size_t>(std::clamp<std::int64_t>(spaceRows / (2 * bandRows_), 1, most));
    if (static_cast<std::int64_t>(count) < fewestStrips) {
        return false; // the caller tries that many strips itself
    }
    spaces_.resize(count);
    strips_.assign(count, n);
    seams_.assign(count - 1, n);
    for (std::size_t s = 0; s < count; ++s) {
        const auto from = static_cast<std::int64_t>(s) * spaceRows / static_cast<std::int64_t>(count);
        const auto to = static_cast<std::int64_t>(s + 1) * spaceRows / static_cast<std::int64_t>(count);
        spaces_[s] = {space.first + from, space.first + to - 1};
        for (std::size_t k = tail; k < n; ++k) {
            // Each pass's part of the strip, where it has one; an empty part sits where the pass's rows
            // would continue.
            const SoftwareRowRange rows = passes[k].rows;
            const std::int64_t end = std::max(rows.last, rows.first - 1);
            const std::int64_t first = std::clamp(spaces_[s].first, rows.first, end + 1);
            const std::int64_t last = s + 1 == count ? end : std::clamp(spaces_[s].last, first - 1, end);
            strips_[s][k] = {first, last};
            if (s + 1 < count) {
                seams_[s][k] = {last + 1, last};
            }
        }
    }
    // Going back up the chain, each pass's rows are cut where its reader's strips and seams read them.
    need_.resize(count);
    for (std::size_t k = tail; k-- > 0;) {
        const SoftwareRowRange written = passes[k].rows;
        const Pass& reader = passes[k + 1];
        for (std::size_t s = 0; s < count; ++s) {
            need_[s] = readsWritten(reader, strips_[s][k + 1], written);
        }
        std::int64_t end = written.first - 1; // the last row given out so far
        for (std::size_t s = 0; s + 1 < count; ++s) {
            const SoftwareRowRange shared = SoftwareRowRange::intersection(need_[s], need_[s + 1]);
            const SoftwareRowRange seam =
                SoftwareRowRange::hull(shared, readsWritten(reader, seams_[s][k + 1], written));
            std::int64_t split;
            if (!seam.empty()) {
                if (seam.first <= end) {
                    return false;
                }
                split = seam.first;
            } else {
                split = !need_[s + 1].empty() ? need_[s + 1].first
                        : !need_[s].empty()   ? need_[s].last + 1
                                              : end + 1;
                split = std::clamp(split, end + 1, std::max(end + 1, written.last + 1));
            }
            strips_[s][k] = {end + 1, split - 1};
            seams_[s][k] = seam.empty() ? SoftwareRowRange{split, split - 1} : seam;
            end = seam.empty() ? split - 1 : seam.last;
        }
        strips_[count - 1][k] = {end + 1, written.last};
    }
    passes_ = passes;
    if (!check()) {
        return false;
    }
    if (seamCapacity_ < count - 1 || !seamStates_) {
        seamStates_ = std::make_unique<std::atomic<std::uint8_t>[]>(std::max<std::size_t>(count - 1, 1));
        seamCapacity_ = std::max<std::size_t>(count - 1, 1);
    }
    startRun();
    return true;
}

bool SoftwareBandPlan::check() const {
    const std::size_t n = passes_.size();
    const std::size_t count = strips_.size();
    for (std::size_t k = 0; k < n; ++k) {
        // Strip 0, seam 0, strip 1, ... follow each other and give out every row the pass writes.
        const SoftwareRowRange written = passes_[k].rows;
        std::int64_t end = written.first - 1;
        for (std::size_t s = 0; s < count; ++s) {
            for (const SoftwareRowRange* part : {&strips_[s][k], s + 1 < count ? &seams_[s][k] : nullptr}) {
                if (part == nullptr) {
                    continue;
                }
                if (part->first != end + 1 || part->last < end) {
                    return false;
                }
                end = part->last;
            }
        }
        if (end != std::max(written.last, written.first - 1)) {
            return false;
        }
        if (k == 0) {
            continue;
        }
        // A strip reads only its own rows and the seams beside it, written before it starts; a seam only
        // its own rows of the pass before, which it wrote itself just before, so that a seam can run
        // beside any strip or seam and never waits for one.
        const SoftwareRowRange previous = passes_[k - 1].rows;
        for (std::size_t s = 0; s < count; ++s) {
            const SoftwareRowRange reachable{s == 0 ? previous.first : seams_[s - 1][k - 1].first,
                                             s + 1 == count ? previous.last : seams_[s][k - 1].last};
            if (!reachable.contains(readsWritten(passes_[k], strips_[s][k], previous))) {
                return false;
            }
            if (s + 1 < count &&
                !seams_[s][k - 1].contains(readsWritten(passes_[k], seams_[s][k], previous))) {
                return false;
            }
        }
    }
    return true;
}

void SoftwareBandPlan::runSeam(std::size_t seam, const RowRunner& runner) const {
    for (std::size_t k = 0; k < passes_.size(); ++k) {
        if (!seams_[seam][k].empty()) {
            runner.run(k, seams_[seam][k]);
        }
    }
}

void SoftwareBandPlan::runStrip(std::size_t strip, const RowRunner& runner) const {
    const std::size_t n = passes_.size();
    const SoftwareRowRange* own = strips_[strip];
    std::array<std::int64_t, kMaxPasses> done{}; // the last row of each pass written so far
    for (std::size_t k = 0; k < n; ++k) {
        done[k] = own[k].first - 1;
    }
    // Writes pass k's rows up to row `until`, a band at a time, each band after the rows of the
    // earlier passes it reads. Rows of earlier passes it needs beyond this strip's are in the seams.
    auto advance = [&](auto& self, std::size_t k, std::int64_t until) -> void {
        if (k > 0 && passes_[k].drawsOver) {
            // The band's rows of the target, whether this pass draws on them or not.
            self(self, k - 1, until);
        }
        until = std::min(until, own[k].last);
        while (done[k] < until) {
            const SoftwareRowRange band{done[k] + 1, std::min(done[k] + bandRows_, until)};
            if (k > 0 && !passes_[k].drawsOver) {
                const SoftwareRowRange read = readsWritten(passes_[k], band, passes_[k - 1].rows);
                if (!read.empty()) {
                    self(self, k - 1, read.last);
                }
            }
            runner.run(k, band);
            done[k] = band.last;
        }
    };
    const SoftwareRowRange& space = spaces_[strip];
    for (std::int64_t row = space.first; row <= space.last; row += bandRows_) {
        advance(advance, n - 1, std::min(row + bandRows_ - 1, space.last));
    }
    // Rows of earlier passes that no band of the last target read.
    for (std::size_t k = n; k-- > 0;) {
        advance(advance, k, own[k].last);
    }
}

void SoftwareBandPlan::startRun() {
    for (std::size_t s = 0; s < seams_.size(); ++s) {
        seamStates_[s].store(kSeamUnstarted, std::memory_order_relaxed);
    }
}

void SoftwareBandPlan::claimSeam(std::size_t seam, const RowRunner& runner) const {
    std::atomic<std::uint8_t>& state = seamStates_[seam];
    std::uint8_t seen = state.load(std::memory_order_relaxed);
    if (seen != kSeamUnstarted ||
        !state.compare_exchange_strong(seen, kSeamRunning, std::memory_order_acquire)) {
        return;
    }
    try {
        runSeam(seam, runner);
    } catch (...) {
        state.store(kSeamFailed, std::memory_order_release);
        throw;
    }
    // Hands the seam's rows on to the strips beside it.
    state.store(kSeamWritten, std::memory_order_release);
}

bool SoftwareBandPlan::awaitSeam(std::size_t seam) const {
    const std::atomic<std::uint8_t>& state = seamStates_[seam];
    std::uint8_t seen = state.load(std::memory_order_acquire);
    for (int check = 0; seen == kSeamRunning; ++check) {
        if (check < kSeamSpinChecks) {
            NSSpinPause();
        } else {
            std::this_thread::yield();
        }
        seen = state.load(std::memory_order_acquire);
    }
    return seen == kSeamWritten;
}

void SoftwareBandPlan::runStripWithSeams(std::size_t strip, const RowRunner& runner) const {
    // Both seams are taken before either is waited for, the one below first: strips are mostly taken in
    // order, so the one above was most likely started by the strip before, taken earlier, and is written
    // by the time this one has written its own.
    const bool below = strip + 1 < strips_.size();
    const bool above = strip > 0;
    if (below) {
        claimSeam(strip, runner);
    }
    if (above) {
        claimSeam(strip - 1, runner);
    }
    if ((below && !awaitSeam(strip)) || (above && !awaitSeam(strip - 1))) {
        return;
    }
    runStrip(strip, runner);
}
