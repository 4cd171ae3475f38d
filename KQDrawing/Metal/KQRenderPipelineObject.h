#pragma once
// One compiled render pipeline state for a named vertex and fragment function of the shader library,
// optionally blending with source alpha, tagged with the pass's name within its pipeline.
//
// Made by the pipelines and owned by the pipeline that made it. Immutable after construction, so any
// thread may read it.

#include "Platform/Foundation/NSObject.h"
#include "Platform/Metal/MTLPixelFormat.h"

#include <memory>
#include <optional>
#include <string>

class MTLDevice;
class MTLLibrary;
class MTLRenderPipelineState;

class KQRenderPipelineObject : public NSObject {
public:
    // Compiles the state. When the device answers an error, the error's description goes to the
    // calling thread's NSAssertionHandler (whose standard handler throws); if the handler returns,
    // the object is made whenever a state came back, error or not. Null when no state came back.
    // The state draws into targets of pixelFormat: the frame's B, G, R, A unless asked otherwise.
    static std::shared_ptr<KQRenderPipelineObject>
    create(const std::shared_ptr<MTLDevice>& device, const std::shared_ptr<MTLLibrary>& library,
           const std::string& fragmentFunctionName, const std::string& vertexFunctionName,
           std::optional<std::string> identifier, bool blendingEnabled,
           NSUInteger pixelFormat = MTLPixelFormatBGRA8Unorm);

    // Never null for an object that exists.
    const std::shared_ptr<MTLRenderPipelineState>& renderPipelineState() const {
        return renderPipelineState_;
    }
    const std::optional<std::string>& identifier() const { return identifier_; }

    // Use create; public only so that make_shared can reach it.
    KQRenderPipelineObject() = default;

private:
    std::shared_ptr<MTLRenderPipelineState> renderPipelineState_;
    std::optional<std::string> identifier_;
};
