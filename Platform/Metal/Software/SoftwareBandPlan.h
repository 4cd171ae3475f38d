#pragma once
// How a chain of render passes runs band by band: each pass after the first reads rows of the target
// of the pass before it (or draws over that pass's own target), and instead of waiting for the whole of
// that target, it runs over a band of its rows as soon as the rows they read are written, so that the
// band of the intermediate is read back while it is still in the cache.
//
// The last target's rows (those of the last pass and of the passes before it that draw into the same
// target) are cut into strips, one task each, that run at once. A strip walks its rows band by band; for each
// band it first runs every earlier pass over the rows that band reads that are not written yet, in chain
// order. Rows of an intermediate that two neighbouring strips both read (the filters reach a few rows past a
// strip's edge) belong to neither: they form the seam between them, written once, with the rows of earlier
// passes that the seam reads. Every row of every pass is then written exactly once, by one task, after every
// row it reads, and no strip reads a row that another strip writes. A plan is made only when that holds; it
// is checked, not assumed, for whatever rows the passes read.
//
// Seams run either as a phase of their own before the strips (runSeam, then runStrip), or inside the strips'
// one phase (runStripWithSeams): a strip first writes each seam beside it that no strip has started, and
// waits for one that another strip is writing, which reads nothing but its own rows and so never waits in
// turn. A chain cut into many more strips than workers then flows to whichever worker runs.
//
// Made and used by the rasteriser while it runs a command buffer; read by every worker. Its rows are fixed
// once made; only the seams' progress changes, from startRun to the end of that run.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct SoftwareRowRange {
    std::int64_t first = 0;
    std::int64_t last = -1; // inclusive; first > last for no rows

    bool empty() const { return first > last; }
    bool contains(const SoftwareRowRange& other) const {
        return other.empty() || (!empty() && first <= other.first && other.last <= last);
    }
    static SoftwareRowRange hull(const SoftwareRowRange& a, const SoftwareRowRange& b);
    static SoftwareRowRange intersection(const SoftwareRowRange& a, const SoftwareRowRange& b);
};

class SoftwareBandPlan {
public:
    // One pass of the chain as the plan sees it: the rows of its target it writes, and for every pass
    // but the first, the rows of the previous pass's target that some of its rows read (given rows
    // within `rows`, answers a range that holds every row they read; it may answer more). A pass that
    // draws over the previous pass's target reads, and writes, the very rows it draws.
    struct Pass {
        SoftwareRowRange rows;
        std::function<SoftwareRowRange(const SoftwareRowRange&)> reads;
        bool drawsOver = false;
    };
    // What runs rows of a pass of the chain; called from the worker running the seam or strip.
    class RowRunner {
    public:
        virtual void run(std::size_t pass, const SoftwareRowRange& rows) const = 0;

    protected:
        ~RowRunner() = default;
    };

    // The most passes a chain has: a strip keeps its progress through them without allocating, since
    // it runs on a worker thread, where running out of memory could not be refused.
    static constexpr std::size_t kMaxPasses = 8;

    // A plan for `workers` workers of a strip each, or for a chain too short for a strip of two bands on
    // every worker, at most workers * stripsPerWorker strips, each of at least two bands of bandRows
    // rows of the last pass; or nothing when there are more than kMaxPasses passes or the passes' reads
    // do not allow one (they reach past a neighbouring strip, or do not go down the target with the rows
    // reading them). One strip always makes a plan, and where the seams of so many
    // strips would overlap, one strip per worker is tried. With minimumBandRows, a chain too short for a
    // strip of two bands on every worker walks finer bands, down to that many rows, where the finer plan
    // can be made.
    static std::optional<SoftwareBandPlan> make(std::vector<Pass> passes, unsigned workers,
                                                std::int64_t bandRows, std::int64_t minimumBandRows = 0,
                                                unsigned stripsPerWorker = 1);

    // A plan of no strips, for replan to cut.
    SoftwareBandPlan() = default;
    // Cuts this plan anew as make would, in the room of the plan it held, so that a chain of the same
    // shape as the last one's (a steady frame's) allocates nothing; false where make answers nothing,
    // and the plan then has no strips. Throws std::bad_alloc where its room must grow and cannot.
    bool replan(const std::vector<Pass>& passes, unsigned workers, std::int64_t bandRows,
                std::int64_t minimumBandRows = 0, unsigned stripsPerWorker = 1);

    std::size_t seamCount() const { return seams_.size(); }
    std::size_t stripCount() const { return strips_.size(); }
    // Runs seam s: every pass's rows of it, in chain order. Every seam runs before any strip.
    void runSeam(std::size_t seam, const RowRunner& runner) const;
    // Runs strip s band by band, every row of it once, each after the rows it reads.
    void runStrip(std::size_t strip, const RowRunner& runner) const;

    // Makes every seam unstarted again, before a run of runStripWithSeams; a plan starts so.
    void startRun();
    // Runs strip s as runStrip does, after the seams beside it: each that no strip has started it runs
    // first, and for each that another strip is writing it waits. Strips may run in any order and at once.
    // When a seam's runner throws, the strips that wait for it return without running, and the exception
    // goes on to the caller of the one that ran it.
    void runStripWithSeams(std::size_t strip, const RowRunner& runner) const;

    // The rows of pass p that seam s or strip s writes; for tests and the plan's own checks.
    const SoftwareRowRange& seamRows(std::size_t seam, std::size_t pass) const { return seams_[seam][pass]; }
    const SoftwareRowRange& stripRows(std::size_t strip, std::size_t pass) const {
        return strips_[strip][pass];
    }

private:
    // Cuts make's plan of at most mostStrips strips into this one, or answers false when it would have
    // fewer than fewestStrips (the plan's rows are then left half-cut): the seams depend on the strips
    // alone, so a count already tried is not tried again.
    bool cut(const std::vector<Pass>& passes, unsigned workers, std::int64_t bandRows,
             std::int64_t minimumBandRows, std::int64_t mostStrips, std::int64_t fewestStrips);
    bool check() const;
    // Runs seam s unless a strip has started it.
    void claimSeam(std::size_t seam, const RowRunner& runner) const;
    // Waits until seam s is written, whoever writes it; false when its runner threw.
    bool awaitSeam(std::size_t seam) const;

    // Row ranges by strip or seam and pass, in one allocation: a plan is tried several times a frame.
    class RangeTable {
    public:
        // Keeps the room of the table before; where it must grow and cannot, the table is unchanged.
        void assign(std::size_t rows, std::size_t passes) {
            ranges_.assign(rows * passes, SoftwareRowRange{});
            passes_ = passes;
        }
        std::size_t size() const { return passes_ == 0 ? 0 : ranges_.size() / passes_; }
        SoftwareRowRange* operator[](std::size_t row) { return ranges_.data() + row * passes_; }
        const SoftwareRowRange* operator[](std::size_t row) const { return ranges_.data() + row * passes_; }

    private:
        std::size_t passes_ = 0;
        std::vector<SoftwareRowRange> ranges_;
    };

    std::vector<Pass> passes_;
    std::int64_t bandRows_ = 1;
    std::vector<SoftwareRowRange> spaces_; // [strip]: the rows of the last target it walks
    RangeTable strips_;                    // [strip][pass]
    RangeTable seams_;                     // [seam][pass], seam s between strips s and s + 1
    std::vector<SoftwareRowRange> need_;   // [strip]: cut's rows of a pass its reader's strip reads
    // [seam]: kSeamUnstarted, kSeamRunning, kSeamWritten or kSeamFailed; allocated when the plan is made,
    // so that a run allocates nothing on a worker, and kept while a new cut has no more seams.
    std::unique_ptr<std::atomic<std::uint8_t>[]> seamStates_;
    std::size_t seamCapacity_ = 0;
};
