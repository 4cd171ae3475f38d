#include "Platform/Metal/Software/SoftwareRasterizer.h"

#include "Platform/Metal/Software/MTLRenderPipelineStateSoftware.h"
#include "Platform/Metal/Software/MTLTextureSoftware.h"
#include "Platform/Metal/Software/SoftwareBandPlan.h"
#include "Platform/Metal/Software/SoftwareBlender.h"
#include "Platform/Metal/Software/SoftwareConfig.h"
#include "Platform/Metal/Software/SoftwareDraw.h"
#include "Platform/Metal/Software/SoftwarePrimitive.h"

#include <algorithm>
#include <cmath>

// One pass set up and cut into tasks of rows, read by every worker while the pass runs.
struct SoftwareRasterizer::PreparedPass {
    MTLTextureSoftware* target = nullptr;
    std::int64_t width = 0;
    bool clear = false;
    std::uint32_t clearPixel = 0;
    std::vector<std::unique_ptr<SoftwareDraw>> draws;
    // Draws set up before and let go of, kept so that setting up the next allocates nothing.
    std::vector<std::unique_ptr<SoftwareDraw>> spareDraws;
    std::int64_t firstTaskRow = 0;
    std::int64_t lastTaskRow = -1;
    std::int64_t taskRows = 1;
    std::int64_t pixels = 0; // roughly, the pixels it touches
    unsigned workers = 1;

    // Readies a pass set up before for another, keeping its draws for reuse.
    void restart();
    // A draw set up for state, a spare one where there is one.
    std::unique_ptr<SoftwareDraw> newDraw(const MTLRenderPipelineStateSoftware& state,
                                          NSUInteger targetFormat);
    // Shares the pass among this many workers; rows without a clear are cut finer where they would
    // not keep every worker busy with several tasks: nothing but the load action depends on where a
    // task starts.
    void shareAmong(unsigned count);
    std::size_t taskCount() const;
    void runTask(std::size_t task, std::uint8_t* colours) const;
    // Applies the load action and every draw to rows first..last.
    void runRows(std::int64_t firstRow, std::int64_t lastRow, std::uint8_t* colours) const;
    SoftwareRowRange rows() const { return {firstTaskRow, lastTaskRow}; }
    bool samples(const MTLTextureSoftware* texture) const;
    // Whether every draw that samples texture does so only as texture 0, through a function that
    // declares its row reach.
    bool samplesWithKnownReach(const MTLTextureSoftware* texture) const;
    // The rows of texture, which this pass samples as texture 0, that the pass's rows read.
    SoftwareRowRange rowsRead(const SoftwareRowRange& rows, const MTLTextureSoftware* texture) const;
};

namespace {

// A task is worth its hand-off only with a few rows of work.
constexpr std::int64_t kMinimumTaskRows = 2;

} // namespace

SoftwareRasterizer::SoftwareRasterizer(unsigned workerCount, std::chrono::microseconds linger)
    : pool_(std::clamp(workerCount, 1u, SoftwareConfig::kMaxWorkers), linger),
      scratch_(pool_.workerCount(),
               std::vector<std::uint8_t>(static_cast<std::size_t>(SoftwareConfig::kBlockColourBytes))) {
    // keepSpare then never grows the list, so that it can run while an exception unwinds a run.
    sparePasses_.reserve(kSparePasses);
}

SoftwareRasterizer::~SoftwareRasterizer() = default;

void SoftwareRasterizer::PreparedPass::restart() {
    for (auto& draw : draws) {
        spareDraws.push_back(std::move(draw));
    }
    draws.clear();
    target = nullptr;
    width = 0;
    clear = false;
    clearPixel = 0;
    firstTaskRow = 0;
    lastTaskRow = -1;
    taskRows = 1;
    pixels = 0;
    workers = 1;
}

std::unique_ptr<SoftwareDraw>
SoftwareRasterizer::PreparedPass::newDraw(const MTLRenderPipelineStateSoftware& state,
                                          NSUInteger targetFormat) {
    if (spareDraws.empty()) {
        return std::make_unique<SoftwareDraw>(state, targetFormat);
    }
    std::unique_ptr<SoftwareDraw> draw = std::move(spareDraws.back());
    spareDraws.pop_back();
    draw->start(state, targetFormat);
    return draw;
}

void SoftwareRasterizer::prewake() {
    // The last buffer's share is the best guess of this one's: frames of a session follow each other
    // in kind (a caret's blink, typing, a scroll), and one that stayed on the committing thread wakes
    // nobody.
    if (lastWorkers_ > 1) {
        pool_.prewake(lastWorkers_ - 1);
    }
}

std::unique_ptr<SoftwareRasterizer::PreparedPass> SoftwareRasterizer::prepare(const MTLRecordedPass& pass) {
    // A steady frame's passes are set up in the room of the last frame's.
    std::unique_ptr<PreparedPass> prepared;
    if (sparePasses_.empty()) {
        prepared = std::make_unique<PreparedPass>();
    } else {
        prepared = std::move(sparePasses_.back());
        sparePasses_.pop_back();
        prepared->restart();
    }
    auto& target = static_cast<MTLTextureSoftware&>(*pass.target);
    const auto width = static_cast<std::int64_t>(target.width());
    const auto height = static_cast<std::int64_t>(target.height());
    const NSUInteger format = target.pixelFormat();
    prepared->target = &target;
    prepared->width = width;

    auto& draws = prepared->draws;
    draws.reserve(pass.draws.size());
    for (const MTLRecordedDraw& draw : pass.draws) {
        const auto& state = static_cast<const MTLRenderPipelineStateSoftware&>(*draw.pipelineState);
        std::unique_ptr<SoftwareDraw> setup = prepared->newDraw(state, format);
        setup->setUp(draw, state, target);
        if (setup->drawsAnything()) {
            draws.push_back(std::move(setup));
        } else {
            prepared->spareDraws.push_back(std::move(setup));
        }
    }
    prepared->clear = pass.loadAction == MTLLoadActionClear;
    if (!prepared->clear && draws.empty()) {
        keepSpare(std::move(prepared));
        return nullptr;
    }
    prepared->clearPixel = SoftwareBlender::clearPixel(pass.clearColor, format);

    // The pixels this pass touches, roughly: what it clears and what its primitives' bounds cover.
    std::int64_t pixels = prepared->clear ? width * height : 0;
    for (const auto& draw : draws) {
        const std::int64_t scissorPixels =
            (draw->lastRow - draw->firstRow + 1) * (draw->lastColumn - draw->firstColumn + 1);
        for (const SoftwarePrimitive& primitive : draw->primitives) {
            pixels += std::min(primitive.boundingPixels(), scissorPixels);
        }
    }
    prepared->pixels = pixels;

    // Without a clear only the rows that some primitive reaches have work; a small quad over a large
    // target (a cursor) then costs a few bands, not all of them.
    prepared->firstTaskRow = 0;
    prepared->lastTaskRow = height - 1;
    prepared->taskRows = SoftwareConfig::kBandRows;
    if (!prepared->clear) {
        std::int64_t top = height;
        std::int64_t bottom = -1;
        for (const auto& draw : draws) {
            for (const SoftwarePrimitive& primitive : draw->primitives) {
                if (draw->rowsFrom(primitive) <= draw->rowsTo(primitive)) {
                    top = std::min(top, draw->rowsFrom(primitive));
                    bottom = std::max(bottom, draw->rowsTo(primitive));
                }
            }
        }
        if (top > bottom) {
            keepSpare(std::move(prepared));
            return nullptr;
        }
        prepared->firstTaskRow = std::max<std::int64_t>(top, 0);
        prepared->lastTaskRow = std::min(bottom, height - 1);
    }
    return prepared;
}

void SoftwareRasterizer::PreparedPass::shareAmong(unsigned count) {
    workers = std::max(count, 1u);
    if (!clear) {
        const std::int64_t rows = lastTaskRow - firstTaskRow + 1;
        // One worker takes every task anyway: whole bands save it the hand-offs.
        const std::int64_t tasks = workers == 1 ? 1 : std::int64_t{workers} * SoftwareConfig::kTasksPerWorker;
        taskRows =
            std::clamp<std::int64_t>((rows + tasks - 1) / tasks, kMinimumTaskRows, SoftwareConfig::kBandRows);
    }
}

std::size_t SoftwareRasterizer::PreparedPass::taskCount() const {
    return static_cast<std::size_t>((lastTaskRow - firstTaskRow + taskRows) / taskRows);
}

void SoftwareRasterizer::PreparedPass::runTask(std::size_t task, std::uint8_t* colours) const {
    const std::int64_t firstRow = firstTaskRow + static_cast<std::int64_t>(task) * taskRows;
    runRows(firstRow, std::min(lastTaskRow, firstRow + taskRows - 1), colours);
}

void SoftwareRasterizer::PreparedPass::runRows(std::int64_t firstRow, std::int64_t lastRow,
                                               std::uint8_t* colours) const {
    if (clear) {
        for (std::int64_t row = firstRow; row <= lastRow; ++row) {
            auto* pixels = reinterpret_cast<std::uint32_t*>(target->row(static_cast<NSUInteger>(row)));
            std::fill(pixels, pixels + width, clearPixel);
        }
    }
    for (const auto& draw : draws) {
        draw->shadeRows(*target, firstRow, lastRow, colours);
    }
}

bool SoftwareRasterizer::PreparedPass::samples(const MTLTextureSoftware* texture) const {
    for (const auto& draw : draws) {
        for (const MTLTextureSoftware* source : draw->sources) {
            if (source == texture) {
                return true;
            }
        }
    }
    return false;
}

bool SoftwareRasterizer::PreparedPass::samplesWithKnownReach(const MTLTextureSoftware* texture) const {
    for (const auto& draw : draws) {
        for (std::size_t i = 0; i < KQ_SHADER_MAX_TEXTURES; ++i) {
            if (draw->sources[i] == texture && (i != 0 || !draw->rowReach.declared)) {
                return false;
            }
        }
    }
    return true;
}

SoftwareRowRange SoftwareRasterizer::PreparedPass::rowsRead(const SoftwareRowRange& rows,
                                                            const MTLTextureSoftware* texture) const {
    SoftwareRowRange read;
    const auto height = static_cast<double>(texture->height());
    const auto lastRow = static_cast<std::int64_t>(texture->height()) - 1;
    for (const auto& draw : draws) {
        if (draw->sources[0] != texture) {
            continue;
        }
        const KQShaderFragmentRowReach& reach = draw->rowReach;
        for (const SoftwarePrimitive& primitive : draw->primitives) {
            const SoftwareRowRange covered =
                SoftwareRowRange::intersection(rows, {primitive.firstRow(), primitive.lastRow()});
            if (covered.empty()) {
                continue;
            }
            // The texture coordinate is linear across the primitive, so over these rows of its bounding
            // box it is at its lowest and highest in two of the corners.
            double low = INFINITY;
            double high = -INFINITY;
            for (const std::int64_t row : {covered.first, covered.last}) {
                for (const std::int64_t column : {primitive.firstColumn(), primitive.lastColumn()}) {
                    const double position = primitive.varyingAt(1, column, row) * height - 0.5;
                    low = std::min(low, position);
                    high = std::max(high, position);
                }
            }
            const double footprint = std::fabs(primitive.varyingPerRow(1)) * height;
            // One row more each way for the rounding of the coordinate the function is given.
            const double margin = static_cast<double>(reach.texels) +
                                  static_cast<double>(reach.texelsPerFootprint) * std::max(1.0, footprint) +
                                  1.0;
            const double from = std::floor(low - margin);
            const double to = std::ceil(high + margin);
            SoftwareRowRange span{0, lastRow};
            // Not a number, or past an edge: the filters clamp their taps into the texture.
            if (from >= 0.0) {
                span.first = from > static_cast<double>(lastRow) ? lastRow : static_cast<std::int64_t>(from);
            }
            if (to <= static_cast<double>(lastRow)) {
                span.last = to < 0.0 ? 0 : static_cast<std::int64_t>(to);
            }
            read = SoftwareRowRange::hull(read, span);
        }
    }
    return read;
}

// Runs rows of a chain's passes with one worker's scratch colours.
class SoftwareRasterizer::ChainRunner final : public SoftwareBandPlan::RowRunner {
public:
    ChainRunner(const PreparedPass* const* chain, std::uint8_t* colours) : chain_(chain), colours_(colours) {}
    void run(std::size_t pass, const SoftwareRowRange& rows) const override {
        chain_[pass]->runRows(rows.first, rows.last, colours_);
    }

private:
    const PreparedPass* const* chain_;
    std::uint8_t* colours_;
};

SoftwareRasterizer::Link SoftwareRasterizer::linkOf(const std::vector<std::unique_ptr<PreparedPass>>& passes,
                                                    std::size_t first, std::size_t next) {
    const PreparedPass& pass = *passes[next];
    const PreparedPass& previous = *passes[next - 1];
    if (pass.samples(pass.target)) {
        return Link::None;
    }
    // No pass of the chain may write what an earlier one still reads, nor read what one before the
    // previous wrote: the bands keep the order of the previous pass's rows alone.
    for (std::size_t k = first; k < next; ++k) {
        if (passes[k]->samples(pass.target)) {
            return Link::None;
        }
        if (k + 1 < next && pass.samples(passes[k]->target)) {
            return Link::None;
        }
    }
    const bool afterDrawOver = next - first >= 2 && passes[next - 2]->target == previous.target;
    if (pass.samples(previous.target)) {
        if (!pass.samplesWithKnownReach(previous.target) || afterDrawOver) {
            return Link::None;
        }
        for (std::size_t k = first; k < next; ++k) {
            if (passes[k]->target == pass.target) {
                return Link::None;
            }
        }
        return Link::Samples;
    }
    // Drawing over the previous pass's rows orders them by that pass alone: one drawing over it in
    // turn would also follow the pass before it, where the previous one wrote nothing.
    if (pass.target == previous.target && !afterDrawOver) {
        for (std::size_t k = first; k + 1 < next; ++k) {
            if (passes[k]->target == pass.target) {
                return Link::None;
            }
        }
        return Link::DrawsOver;
    }
    return Link::None;
}

void SoftwareRasterizer::executePasses(const std::vector<MTLRecordedPass>& passes) {
    // However the run ends (a set-up or a task short of memory throws), its passes are kept for the
    // next one's set-up, and the next run starts with empty lists.
    struct KeepPrepared {
        SoftwareRasterizer& rasterizer;
        ~KeepPrepared() {
            for (auto& pass : rasterizer.prepared_) {
                rasterizer.keepSpare(std::move(pass));
            }
            rasterizer.prepared_.clear();
            rasterizer.phases_.clear();
        }
    } keep{*this};
    // Every pass is set up before any runs: set-up reads only vertex buffers and bindings, never a
    // texture's pixels, so it cannot see what an earlier pass of the buffer writes. The passes then
    // run as phases of one run of the pool, which wakes its workers once for all of them.
    prepared_.clear();
    prepared_.reserve(passes.size());
    for (const auto& pass : passes) {
        if (auto one = prepare(pass)) {
            prepared_.push_back(std::move(one));
        }
    }
    std::int64_t pixels = 0;
    for (const auto& pass : prepared_) {
        pixels += pass->pixels;
    }
    // Workers are woken once for the whole command buffer, so its passes share them by the work of
    // all of them: a damaged part of the frame, a few tens of thousands of pixels in each pass, then
    // spreads as a whole frame does.
    const auto workers = static_cast<unsigned>(
        pixels < SoftwareConfig::kMinimumPixelsForHelpers
            ? 1
            : std::clamp<std::int64_t>(pixels / SoftwareConfig::kPixelsPerWorker, 1, pool_.workerCount()));
    for (const auto& pass : prepared_) {
        pass->shareAmong(workers);
    }
    lastWorkers_ = workers;
    // Passes that read what the one before wrote form chains, run band by band; the others, and a
    // chain that cannot be cut into bands, run whole, one phase each.
    steps_.clear();
    plansUsed_ = 0;
    for (std::size_t first = 0; first < prepared_.size();) {
        links_.assign(1, Link::None);
        while (banding_ && first + links_.size() < prepared_.size() &&
               links_.size() < SoftwareBandPlan::kMaxPasses) {
            const Link link = linkOf(prepared_, first, first + links_.size());
            if (link == Link::None) {
                break;
            }
            links_.push_back(link);
        }
        bool planned = false;
        if (links_.size() > 1) {
            chain_.clear();
            for (std::size_t k = 0; k < links_.size(); ++k) {
                const PreparedPass* pass = prepared_[first + k].get();
                SoftwareBandPlan::Pass one{pass->rows(), nullptr, links_[k] == Link::DrawsOver};
                // Two pointers at most, which std::function keeps without the heap.
                if (links_[k] == Link::Samples) {
                    const MTLTextureSoftware* source = prepared_[first + k - 1]->target;
                    one.reads = [pass, source](const SoftwareRowRange& rows) {
                        return pass->rowsRead(rows, source);
                    };
                } else if (links_[k] == Link::DrawsOver) {
                    one.reads = [](const SoftwareRowRange& rows) {
                        return rows;
                    };
                }
                chain_.push_back(std::move(one));
            }
            if (plansUsed_ == plans_.size()) {
                plans_.emplace_back();
            }
            planned = plans_[plansUsed_].replan(chain_, workers, SoftwareConfig::kChainBandRows,
                                                SoftwareConfig::kMinimumChainBandRows,
                                                SoftwareConfig::kTasksPerWorker);
        }
        if (planned) {
            steps_.push_back({first, links_.size(), plansUsed_++});
            bandedPasses_ += links_.size();
            first += links_.size();
        } else {
            steps_.push_back({first, 1, kNoPlan});
            first += 1;
        }
    }

    chainPasses_.clear();
    for (const auto& one : prepared_) {
        chainPasses_.push_back(one.get());
    }
    // Each task captures two pointers at most, which std::function keeps without the heap.
    phases_.clear();
    phases_.reserve(steps_.size());
    for (const Step& step : steps_) {
        if (step.plan == kNoPlan) {
            const PreparedPass* pass = prepared_[step.first].get();
            phases_.push_back(NSWorkerPool::Phase{pass->taskCount(), pass->workers,
                                                  [this, pass](std::size_t task, unsigned worker) {
                                                      pass->runTask(task, scratch_[worker].data());
                                                  }});
            continue;
        }
        // One phase: each strip writes the seams beside it that no strip has started, so no worker waits
        // at a barrier between seams and strips, and the strips (more of them than workers in a short
        // chain) go to whichever worker is running rather than wait for one the system has descheduled.
        const Step* chainStep = &step;
        phases_.push_back(NSWorkerPool::Phase{
            plans_[step.plan].stripCount(), workers, [this, chainStep](std::size_t strip, unsigned worker) {
                plans_[chainStep->plan].runStripWithSeams(
                    strip, ChainRunner{chainPasses_.data() + chainStep->first, scratch_[worker].data()});
            }});
    }
    pool_.run(phases_);
}

void SoftwareRasterizer::keepSpare(std::unique_ptr<PreparedPass> pass) {
    if (sparePasses_.size() < kSparePasses) {
        sparePasses_.push_back(std::move(pass));
    }
}
