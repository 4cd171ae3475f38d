#pragma once
// Runs recorded render passes into software textures.
//
// A pass runs in two steps. Set-up, on the committing thread: every draw's vertices are fetched
// through the pipeline's vertex descriptor and run through its vertex function, and its primitives
// are assembled, clipped and snapped. Then the target's rows are cut into bands and the workers take
// bands: for its band a worker applies the load action and then every draw in order, one span per
// primitive and row, calling the fragment function and blending what it gives (or, for a pipeline
// that does not blend, the function's direct entry where it has one for the target's format, which
// writes the row itself); a rectangle's rows go to the function's rows entry, where it has one, a block
// of them a call (SoftwareDraw). The passes' set-up is kept for the next command buffer's. Every value a
// worker computes depends on the row and column alone, never on which worker or band it is, so the bytes are
// the same whatever the number of workers.
//
// Owned by the software device, which calls it from one thread at a time.

#include "Platform/Foundation/NSWorkerPool.h"
#include "Platform/Metal/MTLRecordedPass.h"
#include "Platform/Metal/Software/SoftwareBandPlan.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

class SoftwareRasterizer {
public:
    // Workers linger for `linger` after a command buffer's passes (see SoftwareConfig).
    explicit SoftwareRasterizer(unsigned workerCount, std::chrono::microseconds linger = {});
    ~SoftwareRasterizer();

    // A command buffer is being recorded: wakes the workers the last one was shared among, so that they
    // are running by its commit.
    void prewake();
    // Runs a command buffer's passes in order; each sees everything the ones before it wrote.
    void executePasses(const std::vector<MTLRecordedPass>& passes);

    // Whether chains of passes run band by band (the start) or each pass whole after the one before;
    // the bytes are the same either way, which is what tests compare.
    void setBanding(bool banding) { banding_ = banding; }
    // Passes run band by band so far, a chain's every pass counted.
    std::uint64_t bandedPasses() const { return bandedPasses_; }
    // The workers the last command buffer's passes were shared among, the committing thread included.
    unsigned lastWorkers() const { return lastWorkers_; }
    const NSWorkerPool& pool() const { return pool_; }

private:
    struct PreparedPass;
    class ChainRunner;
    // How a pass follows the one before it in a chain.
    enum class Link {
        None,     // it does not: it starts a chain of its own
        Samples,  // it samples the previous pass's target, as texture 0 only, with a declared row reach
        DrawsOver // it draws into the previous pass's target, sampling nothing the chain writes
    };

    std::unique_ptr<PreparedPass> prepare(const MTLRecordedPass& pass);
    // Keeps a pass that has run (or was dropped) for the next command buffer's set-up, up to a few.
    void keepSpare(std::unique_ptr<PreparedPass> pass);
    // How passes[next] follows the chain passes[first .. next - 1].
    static Link linkOf(const std::vector<std::unique_ptr<PreparedPass>>& passes, std::size_t first,
                       std::size_t next);

    bool banding_ = true;
    std::uint64_t bandedPasses_ = 0;
    unsigned lastWorkers_ = 0;
    NSWorkerPool pool_;
    std::vector<std::vector<std::uint8_t>> scratch_; // one block of colours per worker
    // Passes of earlier command buffers, their draws and vectors kept, which steady frames set up
    // their passes in.
    static constexpr std::size_t kSparePasses = 16;
    std::vector<std::unique_ptr<PreparedPass>> sparePasses_;

    // A command buffer's run: each list is the last run's room, cleared and refilled, so that a
    // steady frame's run allocates nothing; the workers only read them.
    struct Step {
        std::size_t first; // the step's first pass in prepared_
        std::size_t count; // its passes
        std::size_t plan;  // its chain's plan in plans_, or kNoPlan for one pass run whole
    };
    static constexpr std::size_t kNoPlan = static_cast<std::size_t>(-1);
    std::vector<std::unique_ptr<PreparedPass>> prepared_;
    std::vector<const PreparedPass*> chainPasses_; // prepared_'s passes, indexed as it is
    std::vector<Link> links_;
    std::vector<SoftwareBandPlan::Pass> chain_;
    // Plans of the chains so far, plansUsed_ of them this run; a chain's plan is cut in the room of the
    // one the same chain of the last run had.
    std::vector<SoftwareBandPlan> plans_;
    std::size_t plansUsed_ = 0;
    std::vector<Step> steps_;
    std::vector<NSWorkerPool::Phase> phases_;
};
