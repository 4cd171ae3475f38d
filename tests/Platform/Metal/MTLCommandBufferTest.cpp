// Command buffers: what runs at commit and in which order, what is refused, and what is counted.

#include "Platform/Metal/MetalTestSupport.h"

#include <cstdlib>
#include <string>
#include <thread>

using namespace MetalTestSupport;

namespace {

// Notes when it was presented and what its texture held at that moment.
class RecordingDrawable final : public MTLDrawable {
public:
    // The log is held by reference, so it must outlive the drawable. The texture is shared, so it
    // can still be read when the buffer presents.
    RecordingDrawable(std::vector<std::string>& log, std::string name, std::shared_ptr<MTLTexture> texture)
        : log_(log), name_(std::move(name)), texture_(std::move(texture)) {}
    void present() override {
        // The pixel is read inside the call, so the entry shows the texture as it stood at that
        // moment and not as it ends up. Byte 0 is blue in these targets: a solid {7, 8, 9, 255}
        // reads back as {9, 8, 7, 255}.
        const auto p = Harness::pixel(*texture_, 0, 0);
        log_.push_back(name_ + " " + std::to_string(p[0]));
    }

private:
    std::vector<std::string>& log_;
    std::string name_;
    std::shared_ptr<MTLTexture> texture_;
};

} // namespace

// One log takes entries from both drawables and from the handler, so a single comparison checks
// the whole order. The number each drawable writes also shows which passes had run by then.
TEST(MTLCommandBuffer, CommitRunsPassesInOrderThenPresentsThenCallsHandlers) {
    Harness h;
    auto target = h.texture(2, 2);
    std::vector<std::string> log;
    auto commandBuffer = h.queue->commandBuffer();
    // The first pass clears to blue 0.2 (51), the second loads and draws blue 3 over it.
    commandBuffer
        ->renderCommandEncoderWithDescriptor(
            h.pass(target, MTLLoadActionClear, MTLClearColorMake(0, 0, 0.2, 1)))
        ->endEncoding();
    // This pass has to load. The quad covers the whole target, so a result of 3 proves that the
    // draw came after the clear; in the other order the clear would leave 51.
    auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(h.pass(target));
    Harness::encode(*encoder, h.pipeline("fragment_solid"), h.vertices(quad(-1, -1, 1, 1)),
                    solid({0, 0, 3, 255}));
    encoder->endEncoding();
    commandBuffer->presentDrawable(std::make_shared<RecordingDrawable>(log, "first", target));
    commandBuffer->presentDrawable(std::make_shared<RecordingDrawable>(log, "second", target));
    // The handler captures the log by reference, which works because the log is declared before
    // the command buffer and so goes after it.
    commandBuffer->addCompletedHandler([&](const std::shared_ptr<MTLCommandBuffer>& b) {
        log.push_back("handler, status " + std::to_string(b->status()));
    });
    EXPECT_EQ(commandBuffer->status(), MTLCommandBufferStatusNotEnqueued);
    EXPECT_TRUE(log.empty()); // nothing runs before commit
    // Both passes are fully encoded here, yet the texture still holds its first zeros: encoding
    // only records.
    EXPECT_EQ(Harness::pixel(*target, 0, 0)[0], 0);

    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    // Blue would be 0 had the presents run before both passes, and 51 had they run between them.
    // Status 4 is Completed, so a handler already finds the buffer in its final state.
    EXPECT_EQ(log, (std::vector<std::string>{"first 3", "second 3", "handler, status 4"}));
    EXPECT_EQ(commandBuffer->status(), MTLCommandBufferStatusCompleted);
}

// Each case makes one mistake on a harness and command buffer of its own, and the loop at the end
// checks that it cost exactly one refusal. A new case must therefore cause one refusal, no more,
// and keep the rest of its calls valid.
TEST(MTLCommandBuffer, RefusesMisuseOfTheBuffer) {
    struct Case {
        const char* name;
        std::function<void(Harness&, MTLCommandBuffer&, const std::shared_ptr<MTLTexture>&)> misuse;
    };
    // Starts from a descriptor that would be accepted and lets the caller spoil one thing in it,
    // so the refusal can only come from that. A refused call answers no encoder.
    auto encoderFor = [](Harness& h, MTLCommandBuffer& b,
                         std::function<void(MTLRenderPassDescriptor&)> spoil) {
        auto descriptor = h.pass(h.texture(2, 2));
        spoil(*descriptor);
        EXPECT_FALSE(b.renderCommandEncoderWithDescriptor(descriptor));
    };
    const Case cases[] = {
        {"encoder without descriptor",
         [](Harness&, MTLCommandBuffer& b, auto&) {
             EXPECT_FALSE(b.renderCommandEncoderWithDescriptor(nullptr));
         }},
        {"encoder without target",
         [&](Harness& h, MTLCommandBuffer& b, auto&) {
             encoderFor(h, b,
                        [](MTLRenderPassDescriptor& d) { d.colorAttachments()[0].setTexture(nullptr); });
         }},
        {"encoder for a texture without RenderTarget usage",
         [&](Harness& h, MTLCommandBuffer& b, auto&) {
             // The texture comes from the same device and has the same size as the valid one; only
             // its usage differs.
             encoderFor(h, b, [&](MTLRenderPassDescriptor& d) {
                 d.colorAttachments()[0].setTexture(
                     h.texture(2, 2, MTLPixelFormatBGRA8Unorm, MTLTextureUsageShaderRead));
             });
         }},
        {"encoder for a texture of another device",
         [&](Harness& h, MTLCommandBuffer& b, auto&) {
             // The second harness must live until the call returns, as the descriptor points to
             // its texture. The refusal is expected on the first harness, the one whose command
             // buffer was called.
             Harness other;
             encoderFor(h, b, [&](MTLRenderPassDescriptor& d) {
                 d.colorAttachments()[0].setTexture(other.texture(2, 2));
             });
         }},
        {"unknown load action",
         [&](Harness& h, MTLCommandBuffer& b, auto&) {
             encoderFor(h, b, [](MTLRenderPassDescriptor& d) { d.colorAttachments()[0].setLoadAction(3); });
         }},
        {"unknown store action",
         [&](Harness& h, MTLCommandBuffer& b, auto&) {
             encoderFor(h, b, [](MTLRenderPassDescriptor& d) { d.colorAttachments()[0].setStoreAction(2); });
         }},
        {"a second colour attachment",
         [&](Harness& h, MTLCommandBuffer& b, auto&) {
             // Attachment 0 keeps its valid texture, so the second attachment is the only thing to
             // refuse.
             encoderFor(h, b, [&](MTLRenderPassDescriptor& d) {
                 d.colorAttachments()[1].setTexture(h.texture(2, 2));
             });
         }},
        {"a second encoder while one is open",
         [](Harness& h, MTLCommandBuffer& b, const std::shared_ptr<MTLTexture>& target) {
             // The first encoder must still be open at the second request. Ending it afterwards
             // has to be accepted, which shows that the refused request left it usable; a refusal
             // there would make the count two.
             auto first = b.renderCommandEncoderWithDescriptor(h.pass(target));
             ASSERT_TRUE(first);
             EXPECT_FALSE(b.renderCommandEncoderWithDescriptor(h.pass(target)));
             first->endEncoding();
         }},
        {"presenting no drawable",
         [](Harness&, MTLCommandBuffer& b, auto&) {
             b.presentDrawable(nullptr);
         }},
        {"an empty completed handler",
         [](Harness&, MTLCommandBuffer& b, auto&) {
             b.addCompletedHandler({});
         }},
        {"a second commit",
         [](Harness&, MTLCommandBuffer& b, auto&) {
             // The first commit is valid even with no passes in the buffer, so only the second one
             // counts as refused.
             b.commit();
             b.commit();
         }},
        {"encoding after commit",
         [](Harness& h, MTLCommandBuffer& b, const std::shared_ptr<MTLTexture>& target) {
             b.commit();
             EXPECT_FALSE(b.renderCommandEncoderWithDescriptor(h.pass(target)));
         }},
        {"handler after commit",
         [](Harness&, MTLCommandBuffer& b, auto&) {
             b.commit();
             // The handler itself reports a failure, so the case covers both halves: the call is
             // counted as refused and the handler is never run.
             b.addCompletedHandler([](const auto&) { ADD_FAILURE() << "a late handler ran"; });
         }},
    };
    for (const Case& c : cases) {
        Harness h;
        auto target = h.texture(2, 2);
        auto commandBuffer = h.queue->commandBuffer();
        // Taken after the texture and the command buffer are made, so the comparison covers
        // nothing but the misuse.
        const NSUInteger before = h.refusals();
        c.misuse(h, *commandBuffer, target);
        EXPECT_EQ(h.refusals(), before + 1) << c.name;
    }
}

// Commit with an open encoder costs one refusal, ends the encoder and leaves its pass out. The
// count of executed passes confirms what the pixels show.
TEST(MTLCommandBuffer, CommitDropsAPassWhoseEncoderIsStillOpen) {
    Harness h;
    auto target = h.texture(2, 2);
    auto commandBuffer = h.queue->commandBuffer();
    auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(
        h.pass(target, MTLLoadActionClear, MTLClearColorMake(1, 1, 1, 1)));
    commandBuffer->commit();
    EXPECT_EQ(h.refusals(), 1u);
    // The dropped pass would have cleared to white, 255 in all four bytes. Zeros are what a new
    // texture holds, so not even the clear ran.
    EXPECT_EQ(Harness::pixel(*target, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_TRUE(encoder->isEnded());
    encoder->endEncoding(); // refused: the buffer has gone
    EXPECT_EQ(h.refusals(), 2u);
    EXPECT_EQ(h.device->counters().passesExecuted, 0u);
}

TEST(MTLCommandBuffer, DevicesCountWhatTheyMakeAndRun) {
    Harness h;
    auto target = h.texture(4, 4);
    auto source = h.texture(4, 4);
    auto state = h.pipeline("fragment_sample_nearest");
    auto vertices = h.vertices(quad(-1, -1, 1, 1));
    // The third frame is encoded but not committed, which is what sets the encoded counts apart
    // from the executed ones.
    for (int frame = 0; frame < 3; ++frame) {
        auto commandBuffer = h.queue->commandBuffer();
        auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(h.pass(target));
        Harness::encode(*encoder, state, vertices, sampling(source));
        Harness::encode(*encoder, state, vertices, sampling(source));
        encoder->endEncoding();
        if (frame < 2) {
            commandBuffer->commit();
        }
    }
    const MTLDeviceCounters c = h.device->counters();
    // Textures are the target and the source, and the one buffer is the vertices: drawing six
    // times with the same objects makes no others.
    EXPECT_EQ(c.texturesMade, 2u);
    EXPECT_EQ(c.buffersMade, 1u);
    EXPECT_EQ(c.librariesMade, 1u);
    EXPECT_EQ(c.pipelineStatesMade, 1u);
    EXPECT_EQ(c.commandBuffersMade, 3u);
    EXPECT_EQ(c.commandBuffersCommitted, 2u);
    // Three frames of one pass with two draws give 3 passes and 6 draws encoded; the two committed
    // frames give 2 passes and 4 draws executed.
    EXPECT_EQ(c.passesEncoded, 3u);
    EXPECT_EQ(c.passesExecuted, 2u);
    EXPECT_EQ(c.drawsEncoded, 6u);
    EXPECT_EQ(c.drawsExecuted, 4u);
    EXPECT_EQ(c.refusedCalls, 0u);
    EXPECT_EQ(c.texturesAlive, 2u);
    // Two textures of 4 by 4 pixels at 4 bytes each, 128 bytes in all.
    EXPECT_EQ(c.textureBytesAlive, 2u * 4 * 4 * 4);

    // What is alive is what is still held: a texture let go of counts out, a refused one never in.
    source.reset();
    EXPECT_FALSE(h.texture(h.device->maxTextureDimension2D() + 1, 1));
    // Only the target is left, 64 bytes. The command buffers went out of scope with their loop
    // turns, so the uncommitted one no longer holds the source either.
    EXPECT_EQ(h.device->counters().texturesAlive, 1u);
    EXPECT_EQ(h.device->counters().textureBytesAlive, 4u * 4 * 4);
}

TEST(MTLCommandBuffer, TheDefaultDeviceCanBeMadeAbsentForTests) {
    // Whichever device the environment names is the default; the software one when it says so.
    const char* named = std::getenv("KQ_DEVICE");
    // Copied before the variable changes, as setenv may invalidate the text that getenv pointed
    // to. After that the pointer only tells whether the variable was set.
    const std::string saved = named ? named : "";
    setenv("KQ_DEVICE", "software", 1);
    auto device = MTLCreateSystemDefaultDevice();
    // The environment is put back before the first assertion, because a failing ASSERT_TRUE leaves
    // the test at once and later tests would inherit the change.
    if (named) {
        setenv("KQ_DEVICE", saved.c_str(), 1);
    } else {
        unsetenv("KQ_DEVICE");
    }
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name(), "Software");
    EXPECT_EQ(device->maxTextureDimension2D(), 16384u);
    MTLSetSystemDefaultDeviceFactoryForTesting([] { return std::shared_ptr<MTLDevice>(); });
    // Must stay an EXPECT: the reset on the next line has to run even when this fails, or the rest
    // of the process would find no default device.
    EXPECT_FALSE(MTLCreateSystemDefaultDevice());
    MTLSetSystemDefaultDeviceFactoryForTesting({});
    EXPECT_TRUE(MTLCreateSystemDefaultDevice());
}

TEST(MTLCommandBuffer, ThreadsCanCommitToOneDeviceAtOnce) {
    // Buffers of one queue hand the room they recorded in to the next ones, so a queue shared by the
    // threads trades it between them.
    for (const bool sharedQueue : {false, true}) {
        SCOPED_TRACE(sharedQueue ? "one queue for all threads" : "a queue for each thread");
        Harness h;
        auto state = h.pipeline("fragment_solid");
        auto vertices = h.vertices(quad(-1, -1, 1, 1));
        constexpr int kThreads = 4, kFrames = 25;
        std::vector<std::shared_ptr<MTLTexture>> targets;
        for (int t = 0; t < kThreads; ++t) {
            // A target for each thread, so the threads share the device, the pipeline state and
            // the vertices but never write to the same texture.
            targets.push_back(h.texture(64, 48));
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The index is copied because the loop goes on changing it. Everything else is
            // captured by reference and lives until the joins below.
            threads.emplace_back([&, t] {
                // Separate queues are made inside the threads, so making a queue also happens
                // while others commit.
                auto queue = sharedQueue ? h.queue : h.device->newCommandQueue();
                for (int frame = 0; frame < kFrames; ++frame) {
                    auto commandBuffer = queue->commandBuffer();
                    auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(h.pass(targets[t]));
                    // Each thread has its own range of values: thread 1 writes 50 to 74, and the
                    // largest, 3 * 50 + 24 = 174, still fits a byte. A draw landing in another
                    // thread's target would show.
                    const auto value = static_cast<std::uint8_t>(t * 50 + frame);
                    Harness::encode(*encoder, state, vertices, solid({value, value, value, 255}));
                    encoder->endEncoding();
                    commandBuffer->commit();
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        for (int t = 0; t < kThreads; ++t) {
            // The value of frame 24: 24, 74, 124 and 174 for the four threads. An earlier value
            // would mean that one thread's frames ran out of order.
            const auto last = static_cast<std::uint8_t>(t * 50 + kFrames - 1);
            EXPECT_EQ(Harness::pixel(*targets[t], 63, 47),
                      (std::array<std::uint8_t, 4>{last, last, last, 255}));
        }
        // Four threads of 25 frames with one draw each give 100 for both counts; an update lost
        // between threads would leave them short.
        EXPECT_EQ(h.device->counters().commandBuffersCommitted, NSUInteger{kThreads * kFrames});
        EXPECT_EQ(h.device->counters().drawsExecuted, NSUInteger{kThreads * kFrames});
    }
}

TEST(MTLCommandBuffer, TheNextBufferRecordsInTheRoomOfTheLastButHoldsNothingOfIt) {
    Harness h;
    auto target = h.texture(4, 4);
    auto source = h.texture(4, 4);
    auto state = h.pipeline("fragment_sample_nearest");
    auto vertices = h.vertices(quad(-1, -1, 1, 1));
    {
        auto commandBuffer = h.queue->commandBuffer();
        for (int pass = 0; pass < 3; ++pass) {
            auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(h.pass(target));
            for (int draw = 0; draw < 4; ++draw) {
                Harness::encode(*encoder, state, vertices, sampling(source));
            }
            encoder->endEncoding();
        }
        commandBuffer->commit();
        // Kept by the host: the draws it ran must not keep their texture with it.
        source.reset();
        // Only the target is alive although the command buffer is still in scope, so running the
        // draws released their hold on the source.
        EXPECT_EQ(h.device->counters().texturesAlive, 1u);
        EXPECT_EQ(h.device->counters().drawsExecuted, 12u);
    }
    // One pass of one draw runs one draw, not the ones recorded before in the same room.
    auto commandBuffer = h.queue->commandBuffer();
    auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(h.pass(target));
    Harness::encode(*encoder, h.pipeline("fragment_solid"), vertices, solid({7, 8, 9, 255}));
    encoder->endEncoding();
    commandBuffer->commit();
    // The counts go on from the first buffer: 3 + 1 passes and 12 + 1 draws. Old draws run again
    // from the reused room would push the second above 13.
    EXPECT_EQ(h.device->counters().passesExecuted, 4u);
    EXPECT_EQ(h.device->counters().drawsExecuted, 13u);
    EXPECT_EQ(Harness::pixel(*target, 3, 3), (std::array<std::uint8_t, 4>{9, 8, 7, 255}));
}
