// Presenting Vulkan textures in a real X window through a swapchain, read back from the X server.

#if KQ_DEVICE_VULKAN

#include "Platform/Metal/Vulkan/VulkanSwapchain.h"

#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Platform/Metal/MTLRenderCommandEncoder.h"
#include "Platform/Metal/MTLRenderPassDescriptor.h"
#include "Platform/Metal/MTLTexture.h"
#include "Platform/Metal/MTLTextureDescriptor.h"
#include "Platform/Metal/Vulkan/MTLDeviceVulkan.h"
#include "Support/KQTestDevices.h"
#include "Support/X11TestDisplay.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

namespace {

// Gives a test its own X connection, a mapped 64x48 window and a Vulkan device that can present to
// it. Tests make the swapchain themselves, present textures built from pattern(), and compare what
// the X server returns for the window, byte for byte.
class VulkanSwapchainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The final 0 leaves a value already set in the environment alone.
        setenv("KQ_VULKAN_VALIDATION", "1", 0);
        // Read before the first possible skip, since TearDown runs after a skip too and compares
        // against it.
        messagesBefore_ = KQTestValidationMessages();
        if (X11TestDisplay::name().empty()) {
            GTEST_SKIP() << "no X display";
        }
        device_ = MTLDeviceVulkan::create(MTLDeviceVulkan::Choice::AnyDevice);
        if (!device_ || !device_->context().swapchains) {
            GTEST_SKIP() << "no Vulkan device that presents to X windows";
        }
        // xcb_connect returns a connection object even when it fails, so the error has to be asked
        // for.
        connection_ = xcb_connect(X11TestDisplay::name().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(connection_), 0);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        // Backing store: other tests' windows may cover this one, and what it shows must still read back.
        const uint32_t values[] = {screen_->black_pixel, XCB_BACKING_STORE_ALWAYS, XCB_EVENT_MASK_EXPOSURE};
        // X reads the values in ascending order of the mask's bits: back pixel, backing store,
        // event mask. Reordering the array without regard to that would set the wrong attributes.
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, 64, 48, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_BACKING_STORE | XCB_CW_EVENT_MASK, values);
        xcb_map_window(connection_, window_);
        xcb_flush(connection_);
        // The server refuses to read the image of a window that is not viewable, so wait until it
        // has been exposed.
        waitForExpose();
    }

    // The swapchain goes first, while the window and connection it was made for still exist. The
    // validation messages are counted after the device is released, so that those raised while
    // tearing down count too. The connection is null if SetUp skipped before connecting.
    void TearDown() override {
        swapchain_.reset();
        if (connection_) {
            xcb_destroy_window(connection_, window_);
            xcb_disconnect(connection_);
        }
        device_.reset();
        EXPECT_EQ(KQTestValidationMessages(), messagesBefore_)
            << "the Vulkan validation layer reported problems";
    }

    // Drops other events on the way to the first Expose. After five seconds it returns without
    // failing the test.
    void waitForExpose() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                // The top bit of the type only marks events sent by another client, so it is
                // masked off before comparing.
                const bool expose = (event->response_type & 0x7f) == XCB_EXPOSE;
                std::free(event);
                if (expose) {
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The configure request has no reply of its own. The server handles one connection's requests
    // in order, so the answer to the geometry request that follows shows the resize was handled.
    // Its contents are not used.
    void resize(uint32_t width, uint32_t height) {
        const uint32_t size[] = {width, height};
        xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        xcb_flush(connection_);
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window_), nullptr);
        std::free(geometry); // a round trip: the server has taken the new size
    }

    // The window's pixels as B, G, R bytes and a fourth byte set to 255.
    std::vector<uint8_t> windowPixels(uint16_t width, uint16_t height) {
        // Reads all planes of the area. If there is no reply, or it holds fewer than four bytes a
        // pixel, the result is empty, which shows() treats as not matching yet.
        xcb_get_image_reply_t* reply = xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, 0, 0, width, height, ~0u),
            nullptr);
        std::vector<uint8_t> pixels;
        if (reply && xcb_get_image_data_length(reply) >= width * height * 4) {
            pixels.assign(xcb_get_image_data(reply), xcb_get_image_data(reply) + width * height * 4);
            // The fourth byte carries no colour in a 24-bit window, so it is set to the alpha that
            // pattern() writes and whole vectors can be compared.
            for (size_t i = 3; i < pixels.size(); i += 4) {
                pixels[i] = 255;
            }
        }
        std::free(reply);
        return pixels;
    }

    // Waits for the window to show the pixels, which the presentation engine may put up a little later.
    bool shows(const std::vector<uint8_t>& expected, uint16_t width, uint16_t height) {
        // The window is compared at least once, and the first exact match ends the wait; false
        // comes only after three seconds without one.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        do {
            if (windowPixels(width, height) == expected) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // A BGRA texture on the test's device; `bgra` must hold width * height * 4 bytes with no
    // padding between rows.
    std::shared_ptr<MTLTexture> texture(NSUInteger width, NSUInteger height,
                                        const std::vector<uint8_t>& bgra) {
        auto descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatBGRA8Unorm,
                                                                                   width, height, false);
        descriptor->setUsage(MTLTextureUsageShaderRead | MTLTextureUsageRenderTarget);
        auto t = device_->newTextureWithDescriptor(descriptor);
        t->replaceRegion(MTLRegionMake2D(0, 0, width, height), 0, bgra.data(), width * 4);
        return t;
    }

    // Bytes wrap at 256. With seed 1, pixel 3 is B 22, G 41, R 2. The seed is added to every
    // pixel's blue, so pictures of one size with nearby seeds differ everywhere and a stale frame
    // cannot pass for the new one. Alpha is 255 to agree with windowPixels().
    static std::vector<uint8_t> pattern(NSUInteger width, NSUInteger height, unsigned seed) {
        std::vector<uint8_t> bytes(width * height * 4);
        for (NSUInteger i = 0; i < width * height; ++i) {
            bytes[4 * i] = static_cast<uint8_t>(i * 7 + seed);
            bytes[4 * i + 1] = static_cast<uint8_t>(i * 13 + 2 * seed);
            bytes[4 * i + 2] = static_cast<uint8_t>(i / 3 + seed);
            bytes[4 * i + 3] = 255;
        }
        return bytes;
    }

    std::shared_ptr<MTLDeviceVulkan> device_;
    std::unique_ptr<VulkanSwapchain> swapchain_;
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t window_ = 0;
    NSUInteger messagesBefore_ = 0;
};

TEST_F(VulkanSwapchainTest, PresentedFramesShowInTheWindowExactly) {
    swapchain_ = VulkanSwapchain::create(device_, connection_, window_);
    ASSERT_TRUE(swapchain_);
    for (unsigned frame = 0; frame < 4; ++frame) {
        const auto pixels = pattern(64, 48, frame);
        ASSERT_TRUE(swapchain_->present(*texture(64, 48, pixels), 64, 48)) << "frame " << frame;
        EXPECT_TRUE(shows(pixels, 64, 48)) << "frame " << frame;
    }
    // The size never changed, so the four frames must have shared one swapchain.
    EXPECT_EQ(swapchain_->swapchainsMade(), 1u);
}

// Each frame changes a few random rectangles of the one before and says so; a frame now and then
// does not say (all of it may differ), and the window changes size once. Every frame shows exactly,
// though the swapchain's images were copied only where they missed something: with the display
// given the whole window, which shows any image that missed a change, and given only the changes,
// which shows any change it was not told of.
TEST_F(VulkanSwapchainTest, FramesThatSayWhatChangedShowExactlyAsWholeFramesWould) {
    for (const bool wholeWindow : {true, false}) {
        SCOPED_TRACE(wholeWindow ? "the display given the whole window" : "the display told the changes");
        // The first round leaves the window at 80x60, so the second has to shrink it again.
        resize(64, 48);
        swapchain_ = VulkanSwapchain::create(device_, connection_, window_);
        ASSERT_TRUE(swapchain_);
        // Seeded alike in both rounds, so that they draw the same frames and differ only in what
        // the display is told.
        std::mt19937 random(7);
        auto pick = [&](int low, int high) {
            return std::uniform_int_distribution<int>(low, high)(random);
        };
        uint32_t width = 64, height = 48;
        std::vector<uint8_t> pixels = pattern(width, height, 1);
        std::uint64_t wholeFrames = 0;
        for (int frame = 0; frame < 24; ++frame) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            std::vector<VkRect2D> changed;
            // Frames 0, 7, 14 and 21 do not say what changed, and neither does frame 12, which
            // changes size. That makes five whole frames in a round.
            bool says = frame > 0 && frame % 7 != 0;
            if (frame == 12) {
                width = 80;
                height = 60;
                resize(width, height);
                pixels = pattern(width, height, 2);
                says = false;
            }
            // The count may be zero: the frame then passes an empty list, saying that nothing
            // changed, where a frame that does not say passes null.
            for (int i = 0, count = pick(0, 3); says && i < count; ++i) {
                const int w = pick(1, 20), h = pick(1, 16);
                // The position is drawn after the size so that the rectangle stays inside the
                // frame: one 20 wide in a 64-wide window starts at 44 at most.
                const int x = pick(0, int(width) - w), y = pick(0, int(height) - h);
                const auto value = static_cast<uint8_t>(pick(0, 255));
                for (int row = y; row < y + h; ++row) {
                    for (int column = x; column < x + w; ++column) {
                        // Three bytes only: alpha must stay 255 for the comparison with the
                        // window.
                        std::memset(&pixels[(row * width + column) * 4], value, 3);
                    }
                }
                changed.push_back({{x, y}, {uint32_t(w), uint32_t(h)}});
            }
            wholeFrames += says ? 0 : 1;
            // The texture is new and holds the complete picture, so the list limits what is
            // copied, not what is available. A change left out of the list would show up as old
            // pixels in the window.
            ASSERT_TRUE(swapchain_->present(*texture(width, height, pixels), width, height,
                                            says ? &changed : nullptr, wholeWindow));
            ASSERT_TRUE(shows(pixels, uint16_t(width), uint16_t(height)));
        }
        // Whole copies: the frames that did not say and, after them, each image's first.
        EXPECT_LT(swapchain_->pixelsCopied(), (wholeFrames + 8) * 80 * 60)
            << "frames that said what changed were copied whole";
        // Regions can reach the display only where the device has incremental present, and then
        // only in the round that does not give it the whole window.
        if (device_->context().incrementalPresent) {
            EXPECT_EQ(swapchain_->regionsPresented() > 0, !wholeWindow);
        }
    }
}

// The source stays 32x24 throughout; only the window's size, passed to present(), changes.
TEST_F(VulkanSwapchainTest, AResizedWindowGetsANewSwapchainAndTheFrameStretchedToIt) {
    swapchain_ = VulkanSwapchain::create(device_, connection_, window_);
    ASSERT_TRUE(swapchain_);
    const auto small = pattern(32, 24, 5);
    auto source = texture(32, 24, small);
    ASSERT_TRUE(swapchain_->present(*source, 64, 48));
    resize(96, 72);
    ASSERT_TRUE(swapchain_->present(*source, 96, 72));
    // One swapchain for 64x48 and one for 96x72.
    EXPECT_EQ(swapchain_->swapchainsMade(), 2u);
    EXPECT_EQ(swapchain_->extent().width, 96u);
    // Three window pixels a texel each way: nearest texel.
    std::vector<uint8_t> stretched(96 * 72 * 4);
    for (int y = 0; y < 72; ++y) {
        for (int x = 0; x < 96; ++x) {
            // Window pixel 95,71, for example, comes from texel 31,23, the last of the source.
            std::memcpy(&stretched[(y * 96 + x) * 4], &small[((y / 3) * 32 + x / 3) * 4], 4);
        }
    }
    EXPECT_TRUE(shows(stretched, 96, 72));
}

TEST_F(VulkanSwapchainTest, NothingIsPresentedForAWindowOfNoSizeOrAForeignTexture) {
    swapchain_ = VulkanSwapchain::create(device_, connection_, window_);
    ASSERT_TRUE(swapchain_);
    auto source = texture(8, 8, pattern(8, 8, 1));
    EXPECT_FALSE(swapchain_->present(*source, 0, 48));
    // A texture of another kind of device has no Vulkan image to copy from, so present() has to
    // refuse it.
    auto software = MTLCreateDevice(MTLDeviceKind::Software);
    auto descriptor =
        MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatBGRA8Unorm, 8, 8, false);
    EXPECT_FALSE(swapchain_->present(*software->newTextureWithDescriptor(descriptor), 64, 48));
    // And the next good frame still shows.
    const auto pixels = pattern(64, 48, 9);
    ASSERT_TRUE(swapchain_->present(*texture(64, 48, pixels), 64, 48));
    EXPECT_TRUE(shows(pixels, 64, 48));
}

// Takes one swapchain through a failed allocation, a recovery and a lost device. The pictures have
// different seeds, so the window tells which frame it last got.
TEST_F(VulkanSwapchainTest, ASwapchainWithoutMemoryShowsNothingSaysWhyAndIsMadeAgainForTheNextFrame) {
    swapchain_ = VulkanSwapchain::create(device_, connection_, window_);
    ASSERT_TRUE(swapchain_);
    const auto first = pattern(64, 48, 3);
    ASSERT_TRUE(swapchain_->present(*texture(64, 48, first), 64, 48));
    ASSERT_TRUE(shows(first, 64, 48));

    // A new size needs a new swapchain, and the memory for it is not there.
    resize(80, 60);
    auto second = texture(80, 60, pattern(80, 60, 4));
    // Armed after the texture is made; otherwise the texture's own allocation would take the
    // failure meant for the swapchain.
    device_->failAllocationForTesting(1);
    EXPECT_FALSE(swapchain_->present(*second, 80, 60));
    // Only the start and end are compared, because the number of the allocation stands between
    // them.
    EXPECT_TRUE(swapchain_->failure().starts_with(
        "the device is out of memory: a swapchain for the 80x60 window could not be had (allocation "))
        << swapchain_->failure();
    EXPECT_TRUE(swapchain_->failure().ends_with(" was set to fail) (VK_ERROR_OUT_OF_DEVICE_MEMORY)"))
        << swapchain_->failure();
    // Running out of memory must not count as a loss, or the next frame could not be presented.
    EXPECT_FALSE(device_->isLost());

    const auto third = pattern(80, 60, 5);
    // The armed failure was used up by the refused frame, so the same VulkanSwapchain object can
    // now get its memory.
    ASSERT_TRUE(swapchain_->present(*texture(80, 60, third), 80, 60));
    EXPECT_TRUE(shows(third, 80, 60));

    // A device lost at the copy into the swapchain's image shows nothing more; the window keeps
    // the last frame.
    auto fourth = texture(80, 60, pattern(80, 60, 6));
    // The texture is filled before this is armed, so that the loss falls on the present and not on
    // the upload.
    device_->loseDeviceForTesting(1);
    EXPECT_FALSE(swapchain_->present(*fourth, 80, 60));
    EXPECT_TRUE(device_->isLost());
    EXPECT_TRUE(shows(third, 80, 60));
}

TEST_F(VulkanSwapchainTest, AFrameWhoseWorkIsLostAtItsFenceNeverShowsThoughItsPresentCameFirst) {
    swapchain_ = VulkanSwapchain::create(device_, connection_, window_);
    ASSERT_TRUE(swapchain_);
    const auto first = pattern(64, 48, 1);
    ASSERT_TRUE(swapchain_->present(*texture(64, 48, first), 64, 48));
    ASSERT_TRUE(shows(first, 64, 48));

    // The next frame is drawn by a command buffer whose fence answers the loss; the commit returns
    // before that is known, and the frame is handed to the swapchain at once.
    auto second = texture(64, 48, pattern(64, 48, 2));
    // Armed once the texture has its pixels, so that the loss meets the command buffer below.
    device_->loseDeviceForTesting(1);
    auto commandBuffer = device_->newCommandQueue()->commandBuffer();
    auto pass = MTLRenderPassDescriptor::renderPassDescriptor();
    pass->colorAttachments()[0].setTexture(second);
    pass->colorAttachments()[0].setLoadAction(MTLLoadActionClear);
    pass->colorAttachments()[0].setStoreAction(MTLStoreActionStore);
    // Opaque green, unlike either pattern, so the window would differ from `first` whether the
    // cleared or the uploaded content reached it.
    pass->colorAttachments()[0].setClearColor(MTLClearColorMake(0, 1, 0, 1));
    commandBuffer->renderCommandEncoderWithDescriptor(pass)->endEncoding();
    commandBuffer->commit();
    // Deliberately ahead of waitUntilCompleted(): present() has to learn of the loss itself,
    // before the command buffer's status has been read.
    EXPECT_FALSE(swapchain_->present(*second, 64, 48));
    commandBuffer->waitUntilCompleted();
    EXPECT_EQ(commandBuffer->status(), MTLCommandBufferStatusError);
    EXPECT_TRUE(device_->isLost());
    EXPECT_TRUE(shows(first, 64, 48)) << "the window shows a frame of work the device did not finish";
}

// The loss is found by the swapchain and not by a command buffer, yet it must hold for the whole
// device: later presents fail, and so does reading a texture back, with a reason in words.
TEST_F(VulkanSwapchainTest, APresentThatFindsTheDeviceLostLosesItForEveryoneAfter) {
    swapchain_ = VulkanSwapchain::create(device_, connection_, window_);
    ASSERT_TRUE(swapchain_);
    auto frame = texture(64, 48, pattern(64, 48, 7));
    // Placed at the present itself, where the test above loses the device in the frame's drawing.
    device_->loseDeviceForTesting(1, VulkanFaults::LossPoint::Present);
    EXPECT_FALSE(swapchain_->present(*frame, 64, 48));
    EXPECT_TRUE(device_->isLost());
    EXPECT_FALSE(swapchain_->present(*frame, 64, 48)) << "a lost device presents nothing more";
    std::vector<uint8_t> out(64 * 48 * 4);
    EXPECT_FALSE(frame->getBytes(out.data(), 64 * 4, MTLRegionMake2D(0, 0, 64, 48), 0));
    EXPECT_EQ(device_->lastRefusalReason(),
              "cannot copy 64x48 pixels out of the texture: the device was lost, and its textures with it");
}

// Window 0 is X's value for none. Both calls must answer null, and the fixture's own window is
// left untouched.
TEST_F(VulkanSwapchainTest, NoSwapchainForAWindowThatDoesNotExist) {
    EXPECT_FALSE(VulkanSwapchain::create(device_, connection_, 0));
    EXPECT_FALSE(VulkanSwapchain::create(device_, nullptr, window_));
}

} // namespace

#endif
