// Frame updates a hostile remote end can cause, through the public API as a host drives it. Each case
// starts from a good frame on screen, makes its updates, and then checks what the window shows, that
// the host's lock and unlock paired up, and that the next sound update shows whole.
//
// Every buffer is allocated to exactly the bytes its arguments describe (rows bytesPerRow apart, the
// last one only as long as its pixels) and is readable only between a granted lock and its unlock,
// so the address sanitizer build catches a read outside it, in space or in time. A buffer whose
// size no memory or texture can hold is an empty allocation: nothing may be read from it.

#include "KQDrawing/KQMetalImageBufferProcessing.h"
#include "KQDrawing/KQMetalRendererControllerDelegate.h"
#include "KQDrawing/KQMetalRendererControllerFactory.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Metal/MTLDevice.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <ostream>
#include <sanitizer/asan_interface.h>
#include <string>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint64_t kWide = 16;
constexpr uint64_t kHigh = 12;
// Bytes per row relative to a tight row of the update's width; kTight is the tight row itself.
constexpr int64_t kTight = 0;

enum class Lock { Grant, Refuse, RefuseEveryOther };

// One call of updateTextureInFrame; its buffer is filled with the pattern of `seed`.
struct Update {
    CGRect frame;
    CGSize size = CGSizeMake(kWide, kHigh);
    int64_t rowPadding = kTight;
    NSUInteger bitsPerPixel = 32;
    bool nullBuffer = false;
};

struct Case {
    std::string name;
    std::vector<Update> updates;
    Lock lock = Lock::Grant;
    // The buffer pixels that must land over the good frame; everything else keeps showing it.
    std::vector<CGRect> lands;
    // The host resizes its window to the last update's size, and that whole buffer must show.
    bool resizesWindow = false;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class Processor final : public KQMetalImageBufferProcessing {
public:
    CGSize size() const override { return CGSizeMake(kWide, kHigh); }
};

uint8_t patternByte(uint64_t x, uint64_t y, uint64_t channel, unsigned seed) {
    return channel == 3 ? 0xFF : static_cast<uint8_t>(x * 17 + y * 5 + channel * 71 + seed * 43);
}

// A host buffer of exactly the promised bytes, poisoned while the host has not granted the lock.
class HostBuffer {
public:
    HostBuffer(const Update& update, unsigned seed) {
        const auto whole = [](double v) -> uint64_t {
            return v >= 1 && v < 18446744073709551616.0 ? static_cast<uint64_t>(v) : 0;
        };
        wide_ = whole(update.size.width);
        high_ = whole(update.size.height);
        bytesPerRow_ = static_cast<uint64_t>(static_cast<int64_t>(wide_ * 4) + update.rowPadding);
        const uint64_t promised =
            wide_ && high_ ? (high_ - 1) * bytesPerRow_ + wide_ * (update.bitsPerPixel / 8) : 0;
        length_ = wide_ <= 16384 && high_ <= 16384 ? promised : 0;
        bytes_ = static_cast<uint8_t*>(std::malloc(length_ ? length_ : 1));
        for (uint64_t i = 0; i < length_; ++i) {
            bytes_[i] = static_cast<uint8_t>(i * 29 + seed);
        }
        if (update.bitsPerPixel == 32 && bytesPerRow_ >= wide_ * 4) {
            for (uint64_t y = 0; y < high_; ++y) {
                for (uint64_t x = 0; x < wide_ && length_; ++x) {
                    for (uint64_t c = 0; c < 4; ++c) {
                        bytes_[y * bytesPerRow_ + x * 4 + c] = patternByte(x, y, c, seed);
                    }
                }
            }
        }
        setReadable(false);
    }
    ~HostBuffer() {
        ASAN_UNPOISON_MEMORY_REGION(bytes_, length_ ? length_ : 1);
        std::free(bytes_);
    }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    void setReadable(bool readable) {
        if (readable) {
            ASAN_UNPOISON_MEMORY_REGION(bytes_, length_);
        } else {
            ASAN_POISON_MEMORY_REGION(bytes_, length_ ? length_ : 1);
        }
    }
    const uint8_t* bytes() const { return bytes_; }
    uint64_t bytesPerRow() const { return bytesPerRow_; }

private:
    uint64_t wide_ = 0, high_ = 0, bytesPerRow_ = 0, length_ = 0;
    uint8_t* bytes_ = nullptr;
};

class Host {
public:
    Host() {
        device_ = MTLCreateSystemDefaultDevice();
        MTLSetSystemDefaultDeviceFactoryForTesting([device = device_] { return device; });
        const CGRect frame = CGRectMake(0, 0, kWide, kHigh);
        window_ = NSWindow::create(frame, 1.0);
        hosting_ = std::make_shared<KQMetalRendererControllerDelegate>(frame);
        window_->setContentView(hosting_);
        rendering_ = std::make_shared<KQMetalRendererControllerFactory>()->metalRendererWithDelegate(
            hosting_, std::make_shared<Processor>(), [] {}, [this] { return lock(); }, [this] { unlock(); },
            nullptr);
    }
    ~Host() { MTLSetSystemDefaultDeviceFactoryForTesting({}); }

    KQMetalRendering* rendering() const { return rendering_.get(); }
    NSWindow& window() const { return *window_; }

    void setLock(Lock lock) {
        lock_ = lock;
        asked_ = 0;
    }
    int grants() const { return grants_; }
    int unlocks() const { return unlocks_; }
    int misuses() const { return misuses_; }

    void update(const Update& update, unsigned seed) {
        buffer_ = std::make_unique<HostBuffer>(update, seed);
        rendering_->updateTextureInFrame(update.frame, update.nullBuffer ? nullptr : buffer_->bytes(),
                                         update.size, buffer_->bytesPerRow(), update.bitsPerPixel);
        if (locked_) {
            ++misuses_;
        }
        // The host frees or reuses its buffer once the update is over.
        buffer_.reset();
    }

    NSWindowImage show() {
        rendering_->setNeedsDisplayInRect(hosting_->bounds());
        window_->displayIfNeeded();
        return window_->windowImage();
    }

private:
    bool lock() {
        const bool grant = lock_ == Lock::Grant || (lock_ == Lock::RefuseEveryOther && asked_ % 2 == 1);
        ++asked_;
        if (locked_) {
            ++misuses_;
        }
        if (grant) {
            ++grants_;
            locked_ = true;
            if (buffer_) {
                buffer_->setReadable(true);
            }
        }
        return grant;
    }
    void unlock() {
        if (!locked_) {
            ++misuses_;
        }
        ++unlocks_;
        locked_ = false;
        if (buffer_) {
            buffer_->setReadable(false);
        }
    }

    std::shared_ptr<MTLDevice> device_;
    std::shared_ptr<NSWindow> window_;
    std::shared_ptr<KQMetalRendererControllerDelegate> hosting_;
    std::shared_ptr<KQMetalRendering> rendering_;
    std::unique_ptr<HostBuffer> buffer_;
    Lock lock_ = Lock::Grant;
    int asked_ = 0, grants_ = 0, unlocks_ = 0, misuses_ = 0;
    bool locked_ = false;
};

bool inside(const std::vector<CGRect>& rects, uint64_t x, uint64_t y) {
    for (const CGRect& r : rects) {
        if (x >= r.origin.x && x < r.origin.x + r.size.width && y >= r.origin.y &&
            y < r.origin.y + r.size.height) {
            return true;
        }
    }
    return false;
}

// Pixel (x, y) of the window shows buffer pixel (x, y) of the seed that `seedAt` names.
template <typename SeedAt>
void expectShows(const NSWindowImage& image, uint64_t wide, uint64_t high, SeedAt seedAt, const char* when) {
    ASSERT_EQ(image.width, wide) << when;
    ASSERT_EQ(image.height, high) << when;
    int mismatches = 0;
    for (uint64_t y = 0; y < high; ++y) {
        for (uint64_t x = 0; x < wide; ++x) {
            const unsigned seed = seedAt(x, y);
            const uint8_t* shown = image.pixelAt(x, y);
            for (uint64_t c = 0; c < 4; ++c) {
                if (shown[c] != patternByte(x, y, c, seed) && ++mismatches <= 5) {
                    ADD_FAILURE() << when << ": pixel (" << x << ", " << y << ") channel " << c << " is "
                                  << int(shown[c]) << ", expected " << int(patternByte(x, y, c, seed))
                                  << " of buffer " << seed;
                }
            }
        }
    }
}

class HostileInput : public testing::TestWithParam<Case> {};

constexpr unsigned kGoodFrame = 1;
constexpr unsigned kHostile = 2;
constexpr unsigned kRecovery = 3;

TEST_P(HostileInput, OnlyPixelsInsideTheBufferLandAndTheNextSoundUpdateShows) {
    const Case& c = GetParam();
    Host host;
    ASSERT_NE(host.rendering(), nullptr);
    const Update whole{CGRectMake(0, 0, kWide, kHigh)};
    host.update(whole, kGoodFrame);
    expectShows(
        host.show(), kWide, kHigh, [](uint64_t, uint64_t) { return kGoodFrame; }, "the good frame");

    host.setLock(c.lock);
    const int grantsBefore = host.grants();
    for (const Update& update : c.updates) {
        host.update(update, kHostile);
    }
    EXPECT_EQ(host.unlocks() - grantsBefore, host.grants() - grantsBefore)
        << "every granted lock is unlocked";
    EXPECT_EQ(host.misuses(), 0) << "no unlock without a lock, no lock while locked";

    if (c.resizesWindow) {
        const Update& last = c.updates.back();
        host.window().setFrame(CGRectMake(0, 0, last.size.width, last.size.height));
        host.update(last, kHostile);
        expectShows(
            host.show(), uint64_t(last.size.width), uint64_t(last.size.height),
            [](uint64_t, uint64_t) { return kHostile; }, "the shrunk buffer");
        host.window().setFrame(CGRectMake(0, 0, kWide, kHigh));
    } else {
        expectShows(
            host.show(), kWide, kHigh,
            [&](uint64_t x, uint64_t y) { return inside(c.lands, x, y) ? kHostile : kGoodFrame; },
            "after the hostile updates");
    }

    host.setLock(Lock::Grant);
    host.update(whole, kRecovery);
    expectShows(
        host.show(), kWide, kHigh, [](uint64_t, uint64_t) { return kRecovery; }, "the next sound update");
    EXPECT_EQ(host.unlocks(), host.grants());
}

std::vector<Case> cases() {
    std::vector<Case> all = {
        {"pastTheRightEdge", {{CGRectMake(10, 2, 20, 4)}}, Lock::Grant, {CGRectMake(10, 2, 6, 4)}},
        {"pastTheBottomEdge", {{CGRectMake(2, 8, 4, 20)}}, Lock::Grant, {CGRectMake(2, 8, 4, 4)}},
        {"pastTheTopLeftCorner", {{CGRectMake(-4, -3, 8, 6)}}, Lock::Grant, {CGRectMake(0, 0, 4, 3)}},
        {"entirelyOutside", {{CGRectMake(40, 40, 4, 4)}}, Lock::Grant, {}},
        {"zeroWidth", {{CGRectMake(4, 4, 0, 5)}}, Lock::Grant, {}},
        {"zeroHeight", {{CGRectMake(4, 4, 5, 0)}}, Lock::Grant, {}},
        // The standardised rectangle: the same area as (7, 5, 5, 3).
        {"negativeExtent", {{CGRectMake(12, 8, -5, -3)}}, Lock::Grant, {CGRectMake(7, 5, 5, 3)}},
        {"aboveTheDeviceLimit", {{CGRectMake(0, 0, 4, 4), CGSizeMake(16385, kHigh)}}, Lock::Grant, {}},
        {"rowShorterThanItsPixels",
         {{CGRectMake(0, 0, kWide, kHigh), CGSizeMake(kWide, kHigh), -4}},
         Lock::Grant,
         {}},
        {"nullBuffer",
         {{CGRectMake(0, 0, kWide, kHigh), CGSizeMake(kWide, kHigh), kTight, 32, true}},
         Lock::Grant,
         {}},
        {"nullBufferOfANewSize",
         {{CGRectMake(0, 0, 8, 6), CGSizeMake(8, 6), kTight, 32, true}},
         Lock::Grant,
         {}},
        {"lockRefused", {{CGRectMake(0, 0, kWide, kHigh)}}, Lock::Refuse, {}},
        {"lockRefusingEveryOtherCall",
         {{CGRectMake(0, 0, 8, 6)},
          {CGRectMake(8, 0, 8, 6)},
          {CGRectMake(0, 6, 8, 6)},
          {CGRectMake(8, 6, 8, 6)}},
         Lock::RefuseEveryOther,
         {CGRectMake(8, 0, 8, 6), CGRectMake(8, 6, 8, 6)}},
        {"hostShrinksItsBuffer",
         {{CGRectMake(0, 0, kWide, kHigh)}, {CGRectMake(0, 0, kWide, kHigh), CGSizeMake(8, 6)}},
         Lock::Grant,
         {},
         true},
    };
    for (const NSUInteger bits : {0u, 8u, 24u, 64u}) {
        all.push_back({"bitsPerPixel" + std::to_string(bits),
                       {{CGRectMake(2, 2, 8, 8), CGSizeMake(kWide, kHigh), kTight, bits},
                        {CGRectMake(0, 0, 8, 6), CGSizeMake(8, 6), kTight, bits}},
                       Lock::Grant,
                       {}});
    }
    const std::pair<const char*, double> values[] = {
        {"NaN", kNaN}, {"Infinity", kInf}, {"MinusInfinity", -kInf}, {"Huge", 1e300}};
    const char* fields[] = {"OriginX", "OriginY", "Width", "Height", "BufferWidth", "BufferHeight"};
    for (const auto& [valueName, value] : values) {
        for (int field = 0; field < 6; ++field) {
            double f[6] = {2, 2, 4, 4, kWide, kHigh};
            f[field] = value;
            all.push_back({std::string(valueName) + "In" + fields[field],
                           {{CGRectMake(f[0], f[1], f[2], f[3]), CGSizeMake(f[4], f[5])}},
                           Lock::Grant,
                           {}});
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Faults, HostileInput, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
