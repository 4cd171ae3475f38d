#pragma once
// A queue of command buffers for one device. The software device runs each buffer when it is
// committed, so buffers run in commit order. Any thread may ask for command buffers.

#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLRecordedPass.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class MTLCommandBuffer;
class MTLDevice;
class MTLDrawable;

class KQ_EXPORT MTLCommandQueue : public std::enable_shared_from_this<MTLCommandQueue> {
public:
    explicit MTLCommandQueue(std::shared_ptr<MTLDevice> device);
    MTLCommandQueue(const MTLCommandQueue&) = delete;
    MTLCommandQueue& operator=(const MTLCommandQueue&) = delete;

    std::shared_ptr<MTLCommandBuffer> commandBuffer();
    const std::shared_ptr<MTLDevice>& device() const { return device_; }

private:
    friend class MTLCommandBuffer;
    using CompletedHandler = std::function<void(const std::shared_ptr<MTLCommandBuffer>&)>;
    // Room the buffers of this queue recorded into before, handed to the next ones, so that a steady
    // frame records its passes, draws, drawables and handlers without allocating. What comes back
    // holds no objects.
    struct Spares {
        std::vector<MTLRecordedPass> passes;
        std::vector<std::shared_ptr<MTLDrawable>> drawables;
        std::vector<CompletedHandler> handlers;
    };
    Spares takeSpares();
    std::vector<MTLRecordedDraw> takeSpareDraws();
    // Empties what it is given (letting go of every object in it) and keeps the room.
    void giveBackSpares(std::vector<MTLRecordedPass>& passes,
                        std::vector<std::shared_ptr<MTLDrawable>>& drawables,
                        std::vector<CompletedHandler>& handlers);

    // A frame records a few passes; more than this many rooms are let go.
    static constexpr std::size_t kSpareDraws = 8;

    std::shared_ptr<MTLDevice> device_;
    std::mutex spareMutex_; // guards the spares
    std::vector<MTLRecordedPass> sparePasses_;
    std::vector<std::shared_ptr<MTLDrawable>> spareDrawables_;
    std::vector<CompletedHandler> spareHandlers_;
    std::array<std::vector<MTLRecordedDraw>, kSpareDraws> spareDraws_;
    std::size_t spareDrawCount_ = 0;
};
