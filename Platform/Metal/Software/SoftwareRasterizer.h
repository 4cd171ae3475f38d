#pragma once
// Runs recorded render passes into software textures.
//
// A pass runs in two steps. Set-up, on the committing thread: every draw's vertices are fetched
// through the pipeline's vertex descriptor and run through its vertex function, and its primitives
// are assembled, clipped and snapped. Then the target's rows are cut into bands and the workers take
// bands: for its band a worker applies the load action and then every draw in order, one span per
// primitive and row, calling the fragment function and blending what it gives (or, for a pipeline
// that does not blend, the function's direct entry where it has one for the target's format, which
// writes the row itself). Every value a worker computes depends on the row and column alone, never
// on which worker or band it is, so the bytes are the same whatever the number of workers.
//
// Owned by the software device, which calls it from one thread at a time.

#include "Platform/Foundation/NSWorkerPool.h"
#include "Platform/Metal/MTLRecordedPass.h"

#include <cstdint>
#include <memory>
#include <vector>

class SoftwareRasterizer {
public:
    explicit SoftwareRasterizer(unsigned workerCount);
    ~SoftwareRasterizer();

    // Runs a command buffer's passes in order; each sees everything the ones before it wrote.
    void executePasses(const std::vector<MTLRecordedPass>& passes);

private:
    struct DrawSetup;
    struct PreparedPass;

    std::unique_ptr<PreparedPass> prepare(const MTLRecordedPass& pass) const;

    NSWorkerPool pool_;
    std::vector<std::vector<std::uint8_t>> scratch_; // one span of colours per worker
};
