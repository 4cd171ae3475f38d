/*
 * Exercises the pixel image behind an NSWindow: its size, how sources are placed, scaled and
 * copied into it, and what happens when memory runs out. Sources carry their own position or
 * number in their bytes, so reading the image back shows where each pixel came from. Rectangles
 * are given in points with y upward, while image rows count from the top, so most expected values
 * contain a flip. A recording backend notes each size and changed area it is told about. Several
 * tests switch on a process-wide allocation failure or an environment variable, which must be
 * switched off again before the test goes on.
 */
#include "Platform/AppKit/NSWindow.h"

#include "Platform/AppKit/NSView.h"
#include "Platform/Foundation/NSAllocation.h"
#include "Platform/Foundation/NSNumber.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pixel = std::array<std::uint8_t, 4>;

// A position outside the image gives four zero bytes, the same as a clear pixel. Tests that must
// tell the two apart have to check the image's size or pixelAt itself.
Pixel pixelOf(const NSWindowImage& image, NSUInteger x, NSUInteger y) {
    const std::uint8_t* p = image.pixelAt(x, y);
    return p ? Pixel{p[0], p[1], p[2], p[3]} : Pixel{};
}

// Source pixels numbered by position: pixel i is (i, 10 + i, 20 + i, 255).
std::vector<std::uint8_t> numberedPixels(NSUInteger count) {
    // Bytes wrap at 256, so all three colour bytes count straight up only as far as pixel 235. The
    // first byte alone tells 256 pixels apart, and the number map relies on that byte.
    std::vector<std::uint8_t> bytes;
    for (NSUInteger i = 0; i < count; ++i) {
        bytes.insert(bytes.end(), {std::uint8_t(i), std::uint8_t(10 + i), std::uint8_t(20 + i), 255});
    }
    return bytes;
}

// Must use the same formula as numberedPixels, since tests compare the two byte for byte.
Pixel numbered(NSUInteger i) {
    return Pixel{std::uint8_t(i), std::uint8_t(10 + i), std::uint8_t(20 + i), 255};
}

// The image as rows of source-pixel numbers; -1 where nothing was composited.
std::vector<std::vector<int>> numberMap(const NSWindowImage& image) {
    std::vector<std::vector<int>> rows(image.height, std::vector<int>(image.width, -1));
    for (NSUInteger y = 0; y < image.height; ++y) {
        for (NSUInteger x = 0; x < image.width; ++x) {
            Pixel p = pixelOf(image, x, y);
            // The fourth byte decides: numbered sources set it to 255 and a cleared image holds 0.
            // Sources that use that byte for something else cannot be read through this map.
            if (p[3] == 255) {
                rows[y][x] = p[0];
            }
        }
    }
    return rows;
}

// Reduces each change to a pair of doubles, old then new, with -1 for null or for a value that is
// not a number, so that a whole change can be compared in one step.
class Recorder : public NSObject {
public:
    void observeValueForKeyPath(const std::string&, const std::shared_ptr<NSObject>&,
                                const NSKeyValueChange& change, void*) override {
        auto value = [](const std::shared_ptr<NSObject>& v) {
            auto n = std::dynamic_pointer_cast<NSNumber>(v);
            return n ? n->doubleValue() : -1.0;
        };
        changes.push_back({value(change.keyValueChangeOld()), value(change.keyValueChangeNew())});
    }
    std::vector<std::pair<double, double>> changes;
};

class RecordingBackend : public NSWindowBackend {
public:
    void windowImageDidResize(const NSWindowImage& image) override {
        sizes.push_back({image.width, image.height});
    }
    void windowImageDidChange(const NSWindowImage& image, NSWindowImageRect changed) override {
        // The parameter hides the member of the same name, so the member has to be reached through
        // this.
        this->changed.push_back(changed);
        lastImage = image;
    }
    std::vector<std::pair<NSUInteger, NSUInteger>> sizes;
    std::vector<NSWindowImageRect> changed;
    NSWindowImage lastImage;
};

TEST(NSWindowTest, ImageIsTheSizeTimesTheFactorAndStartsClear) {
    // The origin 300, 200 must not matter: only the size counts, 40 * 2 = 80 by 30 * 2 = 60
    // pixels, and a row takes 80 * 4 = 320 bytes.
    auto window = NSWindow::create(CGRectMake(300, 200, 40, 30), 2.0);
    NSWindowImage image = window->windowImage();
    EXPECT_EQ(image.width, 80u);
    EXPECT_EQ(image.height, 60u);
    EXPECT_EQ(image.bytesPerRow, 320u);
    ASSERT_EQ(image.bytes.size(), 320u * 60u);
    EXPECT_EQ(std::count(image.bytes.begin(), image.bytes.end(), 0), std::ptrdiff_t(image.bytes.size()));
    // Columns run 0..79, so 80 is the first one outside and must not answer with the start of the
    // next row.
    EXPECT_EQ(image.pixelAt(80, 0), nullptr);

    // 10.4 * 2 = 20.8 goes up to 21 and 5.6 * 2 = 11.2 goes down to 11: the nearest pixel, neither
    // cut off nor always rounded up.
    window->setFrame(CGRectMake(0, 0, 10.4, 5.6));
    image = window->windowImage();
    EXPECT_EQ(image.width, 21u);
    EXPECT_EQ(image.height, 11u);
}

TEST(NSWindowTest, ContentViewFillsTheWindowAndFollowsItsSize) {
    auto window = NSWindow::create(CGRectMake(50, 60, 40, 30));
    auto view = NSView::create(CGRectMake(5, 5, 1, 1));
    auto holder = NSView::create(CGRectMake(0, 0, 1, 1));
    // The view starts inside another tree, so making it a content view must also remove it from
    // its superview.
    holder->addSubview(view);

    window->setContentView(view);
    EXPECT_EQ(window->contentView(), view);
    EXPECT_EQ(view->superview(), nullptr);
    EXPECT_EQ(view->window(), window);
    // The content view's frame is in the window's own coordinates: its origin is 0 and not the
    // window's 50, and its earlier frame of 5, 5, 1 x 1 is overwritten.
    EXPECT_EQ(view->frame().origin.x, 0.0);
    EXPECT_EQ(view->frame().size.width, 40.0);

    window->setFrame(CGRectMake(0, 0, 70, 20));
    EXPECT_EQ(view->frame().size.width, 70.0);
    EXPECT_EQ(view->frame().size.height, 20.0);

    // A content view taken into another window's tree leaves its own window empty.
    auto other = NSWindow::create(CGRectMake(0, 0, 5, 5));
    // A view has one place only. Adding it under another window must also clear the first window's
    // pointer to it, or both windows would claim the same view.
    other->contentView()->addSubview(view);
    EXPECT_EQ(window->contentView(), nullptr);
    EXPECT_EQ(view->window(), other);

    // And made another window's content view, likewise.
    window->setContentView(view);
    auto third = NSWindow::create(CGRectMake(0, 0, 5, 5));
    third->setContentView(view);
    EXPECT_EQ(window->contentView(), nullptr);
    EXPECT_EQ(view->window(), third);
    EXPECT_TRUE(other->contentView()->subviews().empty());

    third->setContentView(nullptr);
    EXPECT_EQ(third->contentView(), nullptr);
    EXPECT_EQ(view->window(), nullptr);
}

TEST(NSWindowTest, BackingScaleFactorChangesAreAnnouncedAndResizeTheImage) {
    auto backend = std::make_shared<RecordingBackend>();
    auto window = NSWindow::create(CGRectMake(0, 0, 10, 5), 1.0, backend);
    auto recorder = std::make_shared<Recorder>();
    window->addObserver(recorder, "backingScaleFactor",
                        NSKeyValueObservingOptionNew | NSKeyValueObservingOptionOld, nullptr);

    window->setBackingScaleFactor(2.0);
    window->setBackingScaleFactor(2.0); // unchanged: no notice
    // Zero, negative and non-finite factors give no usable pixel size. Each is ignored: the factor
    // stays 2, and neither a notice nor a resize follows.
    const double refused[] = {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), INFINITY};
    for (double factor : refused) {
        window->setBackingScaleFactor(factor);
    }

    EXPECT_EQ(window->backingScaleFactor(), 2.0);
    auto value = std::dynamic_pointer_cast<NSNumber>(window->valueForKey("backingScaleFactor"));
    ASSERT_TRUE(value);
    EXPECT_EQ(value->doubleValue(), 2.0);
    ASSERT_EQ(recorder->changes.size(), 1u);
    EXPECT_EQ(recorder->changes[0], std::make_pair(1.0, 2.0));
    EXPECT_EQ(window->windowImage().width, 20u);
    // The first size is the 10 x 5 reported when the window was created with its backend, the
    // second the 20 x 10 after the change. The repeated and the refused factors add none.
    ASSERT_EQ(backend->sizes.size(), 2u);
    EXPECT_EQ(backend->sizes[1], std::make_pair(NSUInteger(20), NSUInteger(10)));
    window->removeObserver(recorder.get(), "backingScaleFactor");
}

// Window 4 x 3 points; the composited source is numbered so that every pixel shows where it came from.
TEST(NSWindowTest, CompositeLandsAtTheRectangleWithYUpward) {
    struct Case {
        const char* name;
        double factor;
        NSUInteger sourceWidth, sourceHeight;
        // In points with y upward, whereas the expected rows below are image rows from the top
        // down, one entry per pixel.
        NSRect rect;
        std::vector<std::vector<int>> expected;
    };
    // The image row of a rectangle's top edge is the window height minus that edge. For the
    // rectangle at 3, 2 of size 2 x 2 the top is 3 - 4 = -1, so source row 0 is cut off and row 1
    // lands in image row 0, leaving pixel 2 in the last column. In the shrunk case the first block
    // holds 0, 1, 4 and 5, whose mean 2.5 becomes 3; the second has the mean 4.5, which becomes 5.
    const Case cases[] = {
        {"bottom row, 1:1",
         1.0,
         2,
         1,
         CGRectMake(1, 0, 2, 1),
         {{-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, 0, 1, -1}}},
        {"top-left corner, source row 0 on top",
         1.0,
         2,
         2,
         CGRectMake(0, 1, 2, 2),
         {{0, 1, -1, -1}, {2, 3, -1, -1}, {-1, -1, -1, -1}}},
        {"clipped at the right and top",
         1.0,
         2,
         2,
         CGRectMake(3, 2, 2, 2),
         {{-1, -1, -1, 2}, {-1, -1, -1, -1}, {-1, -1, -1, -1}}},
        {"stretched to the rectangle",
         1.0,
         1,
         1,
         CGRectMake(0, 0, 2, 3),
         {{0, 0, -1, -1}, {0, 0, -1, -1}, {0, 0, -1, -1}}},
        {"factor 2 scales the place",
         2.0,
         2,
         2,
         CGRectMake(3, 0, 1, 1),
         {{-1, -1, -1, -1, -1, -1, -1, -1},
          {-1, -1, -1, -1, -1, -1, -1, -1},
          {-1, -1, -1, -1, -1, -1, -1, -1},
          {-1, -1, -1, -1, -1, -1, -1, -1},
          {-1, -1, -1, -1, -1, -1, 0, 1},
          {-1, -1, -1, -1, -1, -1, 2, 3}}},
        {"shrunk: each pixel the mean of its 2 x 2 block, halves rounding up",
         1.0,
         4,
         2,
         CGRectMake(0, 0, 2, 1),
         {{-1, -1, -1, -1}, {-1, -1, -1, -1}, {3, 5, -1, -1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new window for each case, since composites add to what is already in the image and
        // earlier pixels would show where -1 is expected.
        auto window = NSWindow::create(CGRectMake(0, 0, 4, 3), c.factor);
        auto source = numberedPixels(c.sourceWidth * c.sourceHeight);
        window->compositeImage(source.data(), c.sourceWidth, c.sourceHeight, c.sourceWidth * 4, c.rect);
        EXPECT_EQ(numberMap(window->windowImage()), c.expected);
    }
}

TEST(NSWindowTest, CompositeHonoursBytesPerRowAndRefusesBadSources) {
    auto backend = std::make_shared<RecordingBackend>();
    auto window = NSWindow::create(CGRectMake(0, 0, 4, 3), 1.0, backend);
    // Two rows of two pixels, 12 bytes a row: the padding is never read.
    std::vector<std::uint8_t> padded = numberedPixels(2);
    // Padding bytes differ from anything the source pixels hold, so a reader that steps 8 bytes a
    // row instead of 12 would bring them into the image.
    padded.insert(padded.end(), 4, 0xEE);
    auto second = numberedPixels(4);
    // Skips the first 8 bytes, which are pixels 0 and 1, so the second row holds pixels 2 and 3.
    padded.insert(padded.end(), second.begin() + 8, second.end());
    padded.insert(padded.end(), 4, 0xEE);

    window->compositeImage(padded.data(), 2, 2, 12, CGRectMake(0, 0, 2, 2));
    NSWindowImage image = window->windowImage();
    // The window is 3 rows high and the rectangle covers its lower two, so source row 0 lands in
    // image row 1 and source row 1 in image row 2.
    EXPECT_EQ(pixelOf(image, 0, 1), numbered(0));
    EXPECT_EQ(pixelOf(image, 1, 2), numbered(3));
    ASSERT_EQ(backend->changed.size(), 1u);
    EXPECT_EQ(backend->changed[0].x, 0u);
    EXPECT_EQ(backend->changed[0].y, 1u);
    EXPECT_EQ(backend->changed[0].width, 2u);
    EXPECT_EQ(backend->changed[0].height, 2u);

    auto before = window->windowImage().bytes;
    // One fault per call: no source, a row of 7 bytes where two pixels need 8, no width, a place
    // outside the window, and a place that is not a number. Each must leave the bytes alone and
    // tell the backend nothing.
    window->compositeImage(nullptr, 2, 2, 8, CGRectMake(0, 0, 4, 3));
    window->compositeImage(padded.data(), 2, 2, 7, CGRectMake(0, 0, 4, 3));
    window->compositeImage(padded.data(), 0, 2, 8, CGRectMake(0, 0, 4, 3));
    window->compositeImage(padded.data(), 2, 2, 8, CGRectMake(10, 10, 4, 3));
    window->compositeImage(padded.data(), 2, 2, 8, CGRectMake(std::nan(""), 0, 4, 3));
    EXPECT_EQ(window->windowImage().bytes, before);
    EXPECT_EQ(backend->changed.size(), 1u);
}

// A window large enough that composites are copied in bands on several threads: every pixel still
// lands where a row-by-row copy puts it, and a copier is asked for each visible row exactly once.
TEST(NSWindowTest, LargeCompositesCopyEveryRowOnceWhateverTheBands) {
    constexpr NSUInteger kWidth = 700;
    constexpr NSUInteger kHeight = 533; // not a whole number of bands
    // Each source pixel carries its own coordinates, so a misplaced band shows.
    auto tagged = [](NSUInteger width, NSUInteger height) {
        // Two bytes for each coordinate, low byte first, because 699 and 532 do not fit into one.
        // The fourth byte is part of y here and not 255, so these images are compared byte by
        // byte.
        std::vector<std::uint8_t> bytes(width * height * 4);
        for (NSUInteger y = 0; y < height; ++y) {
            for (NSUInteger x = 0; x < width; ++x) {
                std::uint8_t* p = bytes.data() + (y * width + x) * 4;
                p[0] = std::uint8_t(x);
                p[1] = std::uint8_t(x >> 8);
                p[2] = std::uint8_t(y);
                p[3] = std::uint8_t(y >> 8);
            }
        }
        return bytes;
    };
    auto expectTagged = [&](const NSWindowImage& image) {
        for (NSUInteger y = 0; y < image.height; ++y) {
            for (NSUInteger x = 0; x < image.width; ++x) {
                Pixel want{std::uint8_t(x), std::uint8_t(x >> 8), std::uint8_t(y), std::uint8_t(y >> 8)};
                // ASSERT stops at the first wrong pixel instead of printing hundreds of thousands,
                // but it leaves only this lambda; the test itself goes on.
                ASSERT_EQ(pixelOf(image, x, y), want) << "pixel " << x << ", " << y;
            }
        }
    };

    auto backend = std::make_shared<RecordingBackend>();
    auto window = NSWindow::create(CGRectMake(0, 0, kWidth, kHeight), 1.0, backend);
    {
        SCOPED_TRACE("shrunk by 2 from blocks of 2 x 2 alike, so each mean is its block's tag");
        auto doubled = tagged(kWidth, kHeight);
        std::vector<std::uint8_t> blocks(kWidth * 2 * kHeight * 2 * 4);
        for (NSUInteger y = 0; y < kHeight * 2; ++y) {
            for (NSUInteger x = 0; x < kWidth * 2; ++x) {
                // Repeats each tagged pixel over a 2 x 2 block. The mean of four equal bytes is
                // that byte, so the tags survive the filter; with unequal neighbours the low and
                // high bytes would be averaged apart and mean nothing.
                std::memcpy(&blocks[(y * kWidth * 2 + x) * 4], &doubled[(y / 2 * kWidth + x / 2) * 4], 4);
            }
        }
        window->compositeImage(blocks.data(), kWidth * 2, kHeight * 2, kWidth * 8,
                               CGRectMake(0, 0, kWidth, kHeight));
        expectTagged(window->windowImage());
    }
    auto whole = tagged(kWidth, kHeight);
    {
        SCOPED_TRACE("same size");
        // Overwrites the whole image with the tag of position 0, 0, which is four zero bytes. The
        // previous step left the very picture expected next, so without this the same-size copy
        // could do nothing and still pass.
        window->compositeImage(tagged(1, 1).data(), 1, 1, 4, CGRectMake(0, 0, kWidth, kHeight));
        window->compositeImage(whole.data(), kWidth, kHeight, kWidth * 4, CGRectMake(0, 0, kWidth, kHeight));
        expectTagged(window->windowImage());
    }
    // One change for the shrunk source, one for the wipe and one for the copy: however many bands
    // a composite is split into, the backend hears of it once.
    EXPECT_EQ(backend->changed.size(), 3u);

    // Shifted down by 10 points and clipped at the bottom: the copier is asked for source rows from 0.
    std::mutex mutex;
    // One counter per source row, shared by the copying threads, so a row asked for twice or left
    // out shows up.
    std::vector<int> requests(kHeight, 0);
    // May run on several threads at once. The copy itself needs no lock, because each call writes
    // its own rows of the target; only the counters are shared.
    auto copier = [&](NSUInteger sx, NSUInteger sy, NSUInteger w, NSUInteger h, void* target,
                      NSUInteger bytesPerRow) {
        for (NSUInteger r = 0; r < h; ++r) {
            std::memcpy(static_cast<std::uint8_t*>(target) + r * bytesPerRow,
                        whole.data() + ((sy + r) * kWidth + sx) * 4, w * 4);
        }
        std::lock_guard lock(mutex);
        for (NSUInteger r = sy; r < sy + h; ++r) {
            ++requests[r];
        }
        return true;
    };
    // Wipes the image to zero again, so that the rows which the shifted source does not reach have
    // a known content.
    window->compositeImage(tagged(1, 1).data(), 1, 1, 4, CGRectMake(0, 0, kWidth, kHeight));
    // Moving down by 10 points puts source row 0 at image row 10, and source rows 523..532 fall
    // below the window.
    ASSERT_TRUE(window->compositeUnscaled(kWidth, kHeight, CGRectMake(0, -10, kWidth, kHeight), copier));
    NSWindowImage image = window->windowImage();
    for (NSUInteger r = 0; r < kHeight; ++r) {
        // Rows 0..522 are asked for once. The last ten are clipped away before the copier is
        // called, so a copier never has to handle rows that will not be shown.
        ASSERT_EQ(requests[r], r + 10 < kHeight ? 1 : 0) << "source row " << r;
    }
    // Samples on both sides of the edge between rows 9 and 10, plus the far ends. Column 511 is
    // 255 in the low byte and 1 in the high one, so a mix-up of the two bytes would show.
    for (NSUInteger y : {NSUInteger(0), NSUInteger(9), NSUInteger(10), NSUInteger(300), kHeight - 1}) {
        for (NSUInteger x : {NSUInteger(0), NSUInteger(511), kWidth - 1}) {
            // Above row 10 the wiped zeros remain, which equal the tag of source position 0, 0;
            // further down the source row is the image row less 10.
            NSUInteger sy = y < 10 ? 0 : y - 10;
            NSUInteger sx = y < 10 ? 0 : x;
            Pixel want{std::uint8_t(sx), std::uint8_t(sx >> 8), std::uint8_t(sy), std::uint8_t(sy >> 8)};
            EXPECT_EQ(pixelOf(image, x, y), want) << "pixel " << x << ", " << y;
        }
    }
    ASSERT_EQ(backend->changed.size(), 5u);
    EXPECT_EQ(backend->changed[4].y, 10u);
    EXPECT_EQ(backend->changed[4].height, kHeight - 10);

    // A copier that refuses every band leaves the image as it was and announces nothing.
    auto before = window->windowImage().bytes;
    // The answer is still true: it tells that the source's size fits its place, not that any
    // pixels arrived.
    EXPECT_TRUE(window->compositeUnscaled(
        kWidth, kHeight, CGRectMake(0, 0, kWidth, kHeight),
        [](NSUInteger, NSUInteger, NSUInteger, NSUInteger, void*, NSUInteger) { return false; }));
    EXPECT_EQ(window->windowImage().bytes, before);
    EXPECT_EQ(backend->changed.size(), 5u);
}

// A source shown without a copy: every number in the image still comes from the source that was
// shown last over that pixel, yet a source is copied only when the image is read or drawn over, and
// one shown over entirely is never copied.
TEST(NSWindowTest, ShownSourceIsCopiedOnlyWhenTheImageNeedsIt) {
    struct Source {
        std::vector<std::uint8_t> bytes;
        NSUInteger width = 0;
        int copies = 0;
        // Watches the keeper object handed to the window. Once it has expired, the window has let
        // go of the source.
        std::weak_ptr<void> keep;
    };
    // A source of the given size whose pixels are numbered from `first`.
    auto source = [](NSUInteger width, NSUInteger height, NSUInteger first) {
        auto s = std::make_shared<Source>();
        s->width = width;
        for (NSUInteger i = 0; i < width * height; ++i) {
            s->bytes.insert(s->bytes.end(), {std::uint8_t(first + i), 0, 0, 255});
        }
        return s;
    };
    auto show = [](NSWindow& window, const std::shared_ptr<Source>& s, NSUInteger height, NSRect rect) {
        // The local reference goes away when this lambda returns, so from then on the window alone
        // can keep the object alive. The copier holds the source itself, so its bytes stay
        // readable whatever happens to the keeper.
        auto keep = std::make_shared<int>(0);
        s->keep = keep;
        return window.showUnscaled(
            s->width, height, rect,
            [s](NSUInteger x, NSUInteger y, NSUInteger w, NSUInteger h, void* target,
                NSUInteger bytesPerRow) {
                ++s->copies;
                for (NSUInteger r = 0; r < h; ++r) {
                    std::memcpy(static_cast<std::uint8_t*>(target) + r * bytesPerRow,
                                s->bytes.data() + ((y + r) * s->width + x) * 4, w * 4);
                }
                return true;
            },
            keep);
    };

    auto window = NSWindow::create(CGRectMake(0, 0, 4, 3), 1.0);
    auto first = source(4, 3, 0);
    ASSERT_TRUE(show(*window, first, 3, CGRectMake(0, 0, 4, 3)));
    EXPECT_EQ(first->copies, 0);
    EXPECT_FALSE(first->keep.expired()) << "the window holds the source until it has copied it";
    // Reading the image is what triggers the copy, so the count can change from 0 to 1 only here.
    EXPECT_EQ(numberMap(window->windowImage()),
              (std::vector<std::vector<int>>{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}}));
    EXPECT_EQ(first->copies, 1);
    EXPECT_TRUE(first->keep.expired());

    // Shown over entirely before anyone looked: never copied. Shown over in part: copied first.
    auto hidden = source(4, 3, 50);
    auto whole = source(4, 3, 100);
    auto corner = source(2, 1, 200);
    ASSERT_TRUE(show(*window, hidden, 3, CGRectMake(0, 0, 4, 3)));
    ASSERT_TRUE(show(*window, whole, 3, CGRectMake(0, 0, 4, 3)));
    EXPECT_EQ(hidden->copies, 0);
    EXPECT_TRUE(hidden->keep.expired());
    // Covers just the last two pixels of the top row. The other ten still come from the source
    // shown before, so that one has to be copied now, while the corner itself can wait.
    ASSERT_TRUE(show(*window, corner, 1, CGRectMake(2, 2, 2, 1)));
    EXPECT_EQ(whole->copies, 1);
    EXPECT_TRUE(whole->keep.expired());
    EXPECT_EQ(corner->copies, 0);
    // A composite draws over what is shown, so it is copied first.
    auto dot = numberedPixels(1);
    window->compositeImage(dot.data(), 1, 1, 4, CGRectMake(0, 0, 1, 1));
    EXPECT_EQ(corner->copies, 1);
    // Every layer leaves its mark: 100 and up from the full source, 200 and 201 in the top right
    // corner, and the dot's 0 at the bottom left, since y points upward.
    EXPECT_EQ(
        numberMap(window->windowImage()),
        (std::vector<std::vector<int>>{{100, 101, 200, 201}, {104, 105, 106, 107}, {0, 109, 110, 111}}));

    // Another size, or nothing of it inside the window: not shown, nothing held.
    auto odd = source(3, 3, 0);
    // The two refusals differ in their answer. Three columns for a place four pixels wide is
    // false, a wrong size; a source of the right size wholly outside the window is true, as there
    // is simply nothing to show.
    EXPECT_FALSE(show(*window, odd, 3, CGRectMake(0, 0, 4, 3)));
    EXPECT_TRUE(show(*window, odd, 3, CGRectMake(10, 10, 3, 3)));
    EXPECT_TRUE(odd->keep.expired());

    // A resize clears the image, and what was shown goes with it uncopied.
    auto cleared = source(4, 3, 0);
    ASSERT_TRUE(show(*window, cleared, 3, CGRectMake(0, 0, 4, 3)));
    // The frame has the same size as before, and setFrame clears the image even so. Copying the
    // pending source first would be wasted work.
    window->setFrame(CGRectMake(0, 0, 4, 3));
    EXPECT_TRUE(cleared->keep.expired());
    EXPECT_EQ(cleared->copies, 0);
    EXPECT_EQ(numberMap(window->windowImage()), std::vector<std::vector<int>>(3, std::vector<int>(4, -1)));

    // A backend shows the image's own bytes, so a window with one copies at once and says so.
    auto backend = std::make_shared<RecordingBackend>();
    auto shownWindow = NSWindow::create(CGRectMake(0, 0, 4, 3), 1.0, backend);
    auto now = source(4, 3, 0);
    ASSERT_TRUE(show(*shownWindow, now, 3, CGRectMake(0, 0, 4, 3)));
    EXPECT_EQ(now->copies, 1);
    EXPECT_TRUE(now->keep.expired());
    // The backend hears of one change and its image already holds the source's last pixel, 11, so
    // the copy was finished before the announcement.
    ASSERT_EQ(backend->changed.size(), 1u);
    EXPECT_EQ(numberMap(backend->lastImage)[2][3], 11);
}

TEST(NSWindowTest, ImageRectForRectRoundsAndClips) {
    auto window = NSWindow::create(CGRectMake(0, 0, 10, 10), 2.0);
    // Edges are rounded, not widths. x runs from 1.2 * 2 = 2.4 to 4.2 * 2 = 8.4, which gives 2..8
    // and a width of 6. The top edge is (10 - 9) * 2 = 2 and the bottom one (10 - 7) * 2 = 6.
    NSWindowImageRect r = window->imageRectForRect(CGRectMake(1.2, 7, 3, 2));
    EXPECT_EQ(r.x, 2u);
    EXPECT_EQ(r.y, 2u);
    EXPECT_EQ(r.width, 6u);
    EXPECT_EQ(r.height, 4u);
    // Only 0..2 points lie inside on either axis, which is 4 pixels. The strip sits at the bottom,
    // so its first image row is (10 - 2) * 2 = 16.
    r = window->imageRectForRect(CGRectMake(-5, -5, 7, 7));
    EXPECT_EQ(r.x, 0u);
    EXPECT_EQ(r.y, 16u);
    EXPECT_EQ(r.width, 4u);
    EXPECT_EQ(r.height, 4u);
    EXPECT_EQ(window->imageRectForRect(CGRectMake(20, 0, 1, 1)).width, 0u);
}

// One rounding for the image's size and every place in it: the nearest pixel, a half pixel down, so
// that a source of a rectangle's pixel size always covers its place pixel for pixel.
TEST(NSWindowTest, HalfPixelsRoundDownInTheImageAndInEveryPlace) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        NSRect rect;
        NSSize pixels;
    };
    // Window 427 x 320 points at 1.5: 640.5 x 480 pixels.
    const Case cases[] = {
        {"the whole window", CGRectMake(0, 0, 427, 320), CGSizeMake(640, 480)},
        {"1 point from 1 point: 1.5 .. 3 is 1 .. 3", CGRectMake(1, 0, 1, 1), CGSizeMake(2, 2)},
        {"3 points from 1 point: 1.5 .. 6 is 1 .. 6", CGRectMake(1, 0, 3, 3), CGSizeMake(5, 5)},
        {"past the window's edges, unclipped", CGRectMake(-10, -10, 500, 400), CGSizeMake(750, 600)},
        {"not finite", CGRectMake(nan, 0, 10, 10), CGSizeMake(0, 0)},
    };
    auto window = NSWindow::create(CGRectMake(0, 0, 427, 320), 1.5);
    const NSWindowImage image = window->windowImage();
    EXPECT_EQ(image.width, 640u);
    EXPECT_EQ(image.height, 480u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const NSSize pixels = window->pixelSizeForRect(c.rect);
        EXPECT_EQ(pixels.width, c.pixels.width);
        EXPECT_EQ(pixels.height, c.pixels.height);
    }
    // A source of that size lands pixel for pixel, copied rather than scaled.
    std::vector<std::uint8_t> whole(640 * 480 * 4, 0x5A);
    // Ignores the source position and always copies from the start of the buffer, which works only
    // because all of its bytes are equal. The test is about the size being accepted, not about the
    // pixels.
    auto copier = [&](NSUInteger, NSUInteger, NSUInteger w, NSUInteger h, void* target,
                      NSUInteger bytesPerRow) {
        for (NSUInteger r = 0; r < h; ++r) {
            std::memcpy(static_cast<std::uint8_t*>(target) + r * bytesPerRow, whole.data(), w * 4);
        }
        return true;
    };
    EXPECT_TRUE(window->compositeUnscaled(640, 480, CGRectMake(0, 0, 427, 320), copier));
    // 641 is what 640.5 would give if halves went up. Accepting it would let a source differ by
    // one column from the image it has to cover.
    EXPECT_FALSE(window->compositeUnscaled(641, 480, CGRectMake(0, 0, 427, 320), copier));
    // Agrees with the table above: the edges 1.5 and 6 become 1 and 6, so the place is as wide as
    // pixelSizeForRect says.
    const NSWindowImageRect place = window->imageRectForRect(CGRectMake(1, 0, 3, 3));
    EXPECT_EQ(place.x, 1u);
    EXPECT_EQ(place.width, 5u);
    EXPECT_EQ(place.height, 5u);
}

// A source filtered along each axis on its own: a reduction averages exactly, an enlargement
// interpolates, and the two mix when one axis shrinks and the other grows.
TEST(NSWindowTest, CompositeFiltersEachAxisOfASourceOfAnotherSize) {
    struct Case {
        const char* name;
        NSUInteger sourceWidth, sourceHeight;
        std::vector<std::uint8_t> source; // first byte of each source pixel
        NSRect rect;                      // in a 4 x 2 window at factor 1
        std::vector<std::uint8_t> shown;  // first byte of each window pixel under the rectangle
    };
    // Shrinking weighs by overlap: 3 to 2 gives (0 + 90 / 2) / 1.5 = 30 and (90 / 2 + 180) / 1.5 =
    // 150. In the mixed case the rows are averaged to 100 and 150 first; stretched to four pixels,
    // the inner two lie a quarter and three quarters of the way between them, 112.5 and 137.5,
    // which round to 113 and 138, and the outer two hold the end values.
    const Case cases[] = {
        {"3 to 2 across: each pixel weighs its pixel and a half",
         3,
         1,
         {0, 90, 180},
         CGRectMake(0, 1, 2, 1),
         {30, 150}},
        {"a lone bright pixel shrunk by 4 shows as a quarter",
         4,
         1,
         {0, 0, 255, 0},
         CGRectMake(0, 1, 1, 1),
         {64}},
        {"2 to 4 across, 2 to 1 down, halves rounding up",
         2,
         2,
         {0, 100, 200, 200},
         CGRectMake(0, 1, 4, 1),
         {100, 113, 138, 150}},
        {"4 to 2 across, 1 to 2 down", 4, 1, {0, 40, 80, 120}, CGRectMake(0, 0, 2, 2), {20, 100, 20, 100}},
        {"1 to 3 across: an even spread", 1, 1, {77}, CGRectMake(0, 1, 3, 1), {77, 77, 77}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = NSWindow::create(CGRectMake(0, 0, 4, 2), 1.0);
        std::vector<std::uint8_t> bytes;
        for (std::uint8_t b : c.source) {
            // The other three bytes are the same in every pixel, so any filter whose weights do
            // not add up to one would shift them away from 3, 250 and 255.
            bytes.insert(bytes.end(), {b, 3, 250, 255});
        }
        window->compositeImage(bytes.data(), c.sourceWidth, c.sourceHeight, c.sourceWidth * 4, c.rect);
        const NSWindowImage image = window->windowImage();
        const NSWindowImageRect place = window->imageRectForRect(c.rect);
        // Fatal, because the loops below index the expected bytes by the place's width and height.
        ASSERT_EQ(place.width * place.height, c.shown.size());
        for (NSUInteger y = 0; y < place.height; ++y) {
            for (NSUInteger x = 0; x < place.width; ++x) {
                EXPECT_EQ(pixelOf(image, place.x + x, place.y + y),
                          (Pixel{c.shown[y * place.width + x], 3, 250, 255}))
                    << x << ", " << y;
            }
        }
    }
}

// A NaN size counts as zero, as a negative one does, and the next real size brings the window and
// every view in it back.
TEST(NSWindowTest, NaNSizeCountsAsZeroAndTheNextSizeRecovers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN in both extents, in one of them, with its sign bit set, and negative infinity.
    // Comparisons with NaN are false, so a plain test for less than zero would let the first three
    // through.
    const NSRect bad[] = {CGRectMake(0, 0, nan, nan), CGRectMake(0, 0, nan, 30), CGRectMake(0, 0, 40, -nan),
                          CGRectMake(0, 0, -INFINITY, 30)};
    for (const NSRect& frame : bad) {
        SCOPED_TRACE(testing::Message() << frame.size.width << " x " << frame.size.height);
        auto window = NSWindow::create(CGRectMake(0, 0, 40, 30), 2.0);
        auto child = NSView::create(CGRectMake(10, 5, 20, 10));
        window->contentView()->addSubview(child);

        window->setFrame(frame);
        const NSSize size = window->frame().size;
        EXPECT_FALSE(std::isnan(size.width) || std::isnan(size.height));
        EXPECT_GE(size.width, 0.0);
        EXPECT_GE(size.height, 0.0);
        EXPECT_FALSE(std::isnan(window->contentView()->bounds().size.width));

        window->setFrame(CGRectMake(0, 0, 40, 30));
        // The content view must come back unscaled. A ratio kept from the bad size would leave its
        // bounds at zero or NaN although its frame is right again.
        EXPECT_TRUE(CGRectEqualToRect(window->contentView()->bounds(), CGRectMake(0, 0, 40, 30)));
        // The child's frame was never touched, so it lands where it did before only if the content
        // view's frame and bounds agree again.
        EXPECT_TRUE(
            CGRectEqualToRect(child->convertRect(child->bounds(), nullptr), CGRectMake(10, 5, 20, 10)));
        EXPECT_EQ(window->windowImage().width, 80u);
        EXPECT_EQ(window->windowImage().height, 60u);
    }
}

TEST(NSWindowTest, OversizedWindowHasAnEmptyImageAndTakesNoComposite) {
    auto window = NSWindow::create(CGRectMake(0, 0, 10000, 10), 2.0);
    // 20000 pixels across is more than the window gives an image for, so the image is empty and
    // not cut to a smaller size. The window itself exists, and a composite into it must simply do
    // nothing.
    EXPECT_EQ(window->windowImage().width, 0u);
    std::vector<std::uint8_t> pixel(4, 255);
    window->compositeImage(pixel.data(), 1, 1, 4, CGRectMake(0, 0, 10, 10));
    EXPECT_TRUE(window->windowImage().bytes.empty());
}

} // namespace

TEST(NSWindowTest, ANewSizeWithoutMemoryKeepsThePictureSaysWhyAndCatchesUpWithTheNextComposite) {
    const struct {
        // Each reason names the size in pixels and its bytes at 4 per pixel: 8 * 6 * 4 = 192 for
        // the new frame, and 12 * 6 * 4 = 288 for 4 x 2 points at factor 3.
        const char* name;
        std::function<void(NSWindow&)> resize;
        const char* reason;
    } cases[] = {
        {"a new frame", [](NSWindow& w) { w.setFrame(CGRectMake(0, 0, 8, 6)); },
         "the window image could not take its new size of 8x6 pixels: no memory for its 192 bytes, so it "
         "keeps its 4x2 picture until the memory is there"},
        {"a new factor", [](NSWindow& w) { w.setBackingScaleFactor(3.0); },
         "the window image could not take its new size of 12x6 pixels: no memory for its 288 bytes, so it "
         "keeps its 4x2 picture until the memory is there"},
    };
    const auto pixels = numberedPixels(8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<RecordingBackend>();
        auto window = NSWindow::create(CGRectMake(0, 0, 4, 2), 1.0, backend);
        window->compositeImage(pixels.data(), 4, 2, 16, CGRectMake(0, 0, 4, 2));
        const NSWindowImage picture = window->windowImage();
        EXPECT_EQ(window->refusalCount(), 0u);
        EXPECT_EQ(window->lastRefusalReason(), "");

        // Makes the next allocation fail, which is the one for the resized image. Nothing else
        // that allocates through the same gate may come between this line and the resize.
        NSFailAllocationForTesting(1);
        c.resize(*window);
        // Switched off before the checks, because windowImage() needs memory for its own copy.
        NSFailAllocationForTesting(0);
        EXPECT_EQ(window->refusalCount(), 1u);
        EXPECT_EQ(window->lastRefusalReason(), c.reason);
        EXPECT_EQ(window->windowImage().bytes, picture.bytes) << "the last picture was lost";
        // The single entry is the size at creation. Announcing the new size now would leave the
        // backend preparing for pixels that do not exist yet.
        EXPECT_EQ(backend->sizes.size(), 1u) << "the backend heard of a size the image does not have";

        // The next composite finds the memory: the image takes its size, cleared, and the backend hears.
        window->compositeImage(pixels.data(), 4, 2, 16, CGRectMake(0, 0, 1, 1));
        const NSWindowImage caughtUp = window->windowImage();
        // The late resize is announced with the size the image really has, and the pending size is
        // taken up without another call to setFrame or setBackingScaleFactor.
        EXPECT_EQ(std::make_pair(caughtUp.width, caughtUp.height), backend->sizes.back());
        EXPECT_GT(caughtUp.width, 4u);
        EXPECT_EQ(window->refusalCount(), 1u);
    }
}

TEST(NSWindowTest, WhatTheBackendCouldNotShowBecomesTheWindowsRefusal) {
    class RefusingBackend final : public RecordingBackend {
    public:
        // Hands the text over and empties the member in one step, so each failure is counted once
        // and the following composite starts fresh.
        std::string takeFailure() override { return std::exchange(failure, {}); }
        std::string failure;
    };
    auto backend = std::make_shared<RefusingBackend>();
    auto window = NSWindow::create(CGRectMake(0, 0, 4, 2), 1.0, backend);
    const auto pixels = numberedPixels(8);
    window->compositeImage(pixels.data(), 4, 2, 16, CGRectMake(0, 0, 4, 2));
    EXPECT_EQ(window->refusalCount(), 0u);

    // Set between two equal composites: the window asks its backend after a change, and the
    // backend's words become the reason unchanged.
    backend->failure = "the display had no room";
    window->compositeImage(pixels.data(), 4, 2, 16, CGRectMake(0, 0, 4, 2));
    EXPECT_EQ(window->refusalCount(), 1u);
    EXPECT_EQ(window->lastRefusalReason(), "the display had no room");
    window->compositeImage(pixels.data(), 4, 2, 16, CGRectMake(0, 0, 4, 2));
    EXPECT_EQ(window->refusalCount(), 1u) << "a change the backend showed is no refusal";
}

TEST(NSWindowTest, ACopyOrAFilterWithoutMemoryIsRefusedInWordsAndThePictureStays) {
    const auto pixels = numberedPixels(8);
    const struct {
        const char* name;
        std::function<NSWindowImage(NSWindow&)> run; // answers what a host reads afterwards
        const char* reason;
    } cases[] = {
        {"a copy of the image",
         [](NSWindow& w) {
             const NSWindowImage copy = w.windowImage();
             EXPECT_EQ(copy.width, 0u);
             EXPECT_TRUE(copy.bytes.empty());
             return w.windowImage();
         },
         "the window image could not be copied: no memory for its 32 bytes"},
        {"a source filtered to its place",
         [&](NSWindow& w) {
             w.compositeImage(pixels.data(), 2, 1, 8, CGRectMake(0, 0, 4, 2));
             return w.windowImage();
         },
         "a 2x1 picture could not be filtered to 4x2 window pixels: no memory for the filter, so the window "
         "keeps its picture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = NSWindow::create(CGRectMake(0, 0, 4, 2), 1.0);
        window->compositeImage(pixels.data(), 4, 2, 16, CGRectMake(0, 0, 4, 2));
        const NSWindowImage picture = window->windowImage();
        NSFailAllocationForTesting(1);
        const NSWindowImage after = c.run(*window);
        NSFailAllocationForTesting(0);
        EXPECT_EQ(window->refusalCount(), 1u);
        EXPECT_EQ(window->lastRefusalReason(), c.reason);
        EXPECT_EQ(after.bytes, picture.bytes);
    }
}

TEST(NSWindowTest, BandsThePoolCannotSetUpAreCopiedOnTheCallingThread) {
    // Enough pixels and workers for the pool; its first run needs memory to set up, and fails.
    setenv("KQ_SOFTWARE_THREADS", "4", 1);
    constexpr NSUInteger kWidth = 700, kHeight = 533;
    std::vector<std::uint8_t> source(kWidth * kHeight * 4);
    for (std::size_t i = 0; i < source.size(); ++i) {
        // With i * 7 alone the bytes repeat every 256, and as a row is 2800 bytes, rows 16 apart
        // would be equal: 16 * 2800 = 175 * 256. The slower second term makes them differ, so a
        // band put 16 rows off is noticed.
        source[i] = std::uint8_t(i * 7 + i / 4096);
    }
    auto window = NSWindow::create(CGRectMake(0, 0, kWidth, kHeight), 1.0);
    // A running total, so only the difference from here on counts.
    const NSUInteger announced = NSAllocationsAnnouncedForTesting();
    NSFailAllocationForTesting(2); // after the filter's rows
    window->compositeImage(source.data(), kWidth, kHeight, kWidth * 4, CGRectMake(0, 0, kWidth, kHeight));
    NSFailAllocationForTesting(0);
    unsetenv("KQ_SOFTWARE_THREADS");
    // Guards the test against passing for nothing: with fewer than two allocations the armed
    // failure would never have been met, and the fallback never tried.
    EXPECT_GE(NSAllocationsAnnouncedForTesting() - announced, 2u) << "the pool's set-up was not reached";
    // The caller finished the work itself and the picture is complete, so the window has nothing
    // to report.
    EXPECT_EQ(window->refusalCount(), 0u) << "bands done on one thread are no refusal";
    EXPECT_TRUE(window->windowImage().bytes == source) << "a band was lost";
}
