#pragma once
// Makes the scaling pipelines from the device and the shader library: for the frame, one chosen by
// the window's backing scale factor; for the cursor, a single-pass one. Keeps nothing it makes; each
// call compiles new pipeline states.
//
// One factory is made for the device and shared by the renderers. Immutable, so any thread may call
// it.

#include <memory>

class KQRenderPipeline;
class KQRenderPipelineSharpen;
class MTLDevice;
class MTLLibrary;

class KQRenderPipelineFactory {
public:
    static std::shared_ptr<KQRenderPipelineFactory> create(std::shared_ptr<MTLDevice> device,
                                                           std::shared_ptr<MTLLibrary> library);

    const std::shared_ptr<MTLDevice>& device() const { return device_; }
    const std::shared_ptr<MTLLibrary>& library() const { return library_; }

    // A factor above 1.0 gives the single-pass pipeline; 1.0 or less, or NaN, the three-pass one.
    // Null when the pipeline cannot be made.
    std::shared_ptr<KQRenderPipeline> renderPipelineWithScalingFactor(double scalingFactor,
                                                                      bool blendingEnabled) const;
    // A new single-pass pipeline, or null.
    std::shared_ptr<KQRenderPipelineSharpen>
    cursorRenderPipelineWithBlendingEnabled(bool blendingEnabled) const;

    // Use create; public only so that make_shared can reach it.
    KQRenderPipelineFactory(std::shared_ptr<MTLDevice> device, std::shared_ptr<MTLLibrary> library)
        : device_(std::move(device)), library_(std::move(library)) {}

private:
    std::shared_ptr<MTLDevice> device_;
    std::shared_ptr<MTLLibrary> library_;
};
