/*
 * Decodes the input into steps, each a rectangle, a size and a selector byte that sends them to
 * one of three groups of checks: limiting a rectangle to a buffer and uploading it, converting raw
 * values to regions, or building the inner-frame quad. The checks call the production functions
 * and compare the answers with conditions worked out here from the same inputs. What fails goes
 * into the one KQFuzzFindings that run passes along and returns, so a step's failure does not stop
 * later steps. The check order inside a method matters, since early returns guard the comparisons,
 * subtractions and copies below them.
 */
#pragma once
// Fuzz driver for the pure geometry every upload and every cursor quad goes through: the integral
// rectangle limited to the buffer, the region arithmetic, and the inner-frame quad. Arbitrary
// doubles go in; what comes out must stay inside the maximum, convert to pixel indices without an
// undefined conversion, and make regions that lie inside the texture the buffer size describes.
//
// Stateless apart from one software device shared by every run; one thread at a time.

#include "KQDrawing/Metal/KQMetalRegion.h"
#include "KQDrawing/Metal/KQVertexBufferFactory.h"
#include "Platform/KQFoundation/KQFoundation.h"
#include "Platform/Metal/MTLBuffer.h"
#include "Platform/Metal/MTLDevice.h"
#include "fuzz/KQFuzzDevice.h"
#include "fuzz/KQFuzzFindings.h"
#include "fuzz/KQFuzzInput.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <sstream>

class KQGeometryFuzz {
public:
    static KQFuzzFindings run(const uint8_t* data, size_t size) {
        KQFuzzInput input(data, size);
        KQFuzzFindings findings;
        // Ends after 64 steps or when the bytes run out, so an empty input gives no findings. A
        // step that starts with too few bytes still completes on zeros: its remaining coordinates
        // become 0.0 and its selector 0, which picks the integral and upload checks.
        for (int step = 0; step < 64 && !input.exhausted(); ++step) {
            // The values are drawn before the selector, so all branches decode them alike.
            // Changing the number or order of draws changes what existing inputs mean when they
            // are replayed.
            const CGRect rect =
                CGRectMake(input.coordinate(), input.coordinate(), input.coordinate(), input.coordinate());
            const CGSize size2 = CGSizeMake(input.coordinate(), input.coordinate());
            switch (input.byte() % 3) {
            case 0:
                checkIntegralRect(rect, size2, findings);
                checkUpload(rect, size2, findings);
                break;
            case 1:
                checkRegions(rect, size2, findings);
                break;
            default:
                checkInnerFrameQuad(rect, size2, findings);
                break;
            }
        }
        return findings;
    }

private:
    // Below 2^51 doubles lie at most 0.25 apart, so whole and half pixels are still exact and the
    // rounding comparisons mean something.
    static constexpr double kTwoToThe51 = 2251799813685248.0;
    // Exactly representable as a double, unlike the largest 64-bit integer, which would round up
    // to this value; hence the strict comparison in isPixelIndex.
    static constexpr double kTwoToThe64 = 18446744073709551616.0;

    // Reports the inputs, not the answer, with 17 significant digits, enough to recover the exact
    // doubles. The text is built before expect is called, so passing checks pay for it too.
    static std::string describe(const char* what, CGRect rect, CGSize size) {
        std::ostringstream text;
        text.precision(17);
        text << what << ": rect (" << rect.origin.x << ", " << rect.origin.y << ", " << rect.size.width
             << ", " << rect.size.height << "), size " << size.width << " x " << size.height;
        return text.str();
    }

    // The finite test comes first because floor of infinity equals infinity and would otherwise
    // count as whole. Negative whole values pass; isPixelIndex rejects those.
    static bool isWhole(double value) { return std::isfinite(value) && std::floor(value) == value; }

    // True when a double has an unsigned 64-bit value, so converting it is defined.
    static bool isPixelIndex(double value) { return value >= 0.0 && value < kTwoToThe64; }

    static bool isUsable(double value) { return std::isfinite(value) && std::fabs(value) <= kTwoToThe51; }

    static void checkIntegralRect(CGRect rect, CGSize maximum, KQFuzzFindings& findings) {
        const CGRect r = KQCGIntegralRectWithMaxiumum(rect, maximum);
        // Zero is the answer for nothing to upload, so it skips the extent checks and is instead
        // tested for having lost something.
        if (CGRectEqualToRect(r, CGRectZero)) {
            checkNothingWasDropped(rect, maximum, findings);
            return;
        }
        const bool whole =
            isWhole(r.origin.x) && isWhole(r.origin.y) && isWhole(r.size.width) && isWhole(r.size.height);
        // Stops here on failure, so one bad field does not also produce findings from the
        // comparisons below, which presume finite whole numbers.
        if (!findings.expect(whole,
                             describe("integral rect has a fractional or non-finite field", rect, maximum))) {
            return;
        }
        findings.expect(isPixelIndex(r.origin.x) && isPixelIndex(r.origin.y) && isPixelIndex(r.size.width) &&
                            isPixelIndex(r.size.height),
                        describe("integral rect has a field that is no pixel index", rect, maximum));
        findings.expect(r.size.width > 0 && r.size.height > 0,
                        describe("integral rect is neither zero nor of positive extent", rect, maximum));
        // The maximum is floored because a partial last pixel does not count: a width of 10.5
        // allows a right edge of 10 at most. With a NaN maximum the comparison is false, so any
        // answer but zero is a finding.
        findings.expect(r.origin.x + r.size.width <= std::floor(maximum.width) &&
                            r.origin.y + r.size.height <= std::floor(maximum.height),
                        describe("integral rect reaches past the maximum", rect, maximum));
        // Outward rounding of exactly the part inside the maximum: no changed pixel is dropped and
        // none is invented.
        if (isUsable(rect.origin.x) && isUsable(rect.origin.y) && isUsable(rect.size.width) &&
            isUsable(rect.size.height)) {
            // Standardizing turns a negative extent into a positive one: (5, 5, -3, -3) becomes
            // (2, 2, 3, 3). For (1.5, 2, 3, 4) in a 4 x 10.5 maximum, x runs from 1.5 to min(4.5,
            // 4) = 4 and y from 2 to 6, so the expected answer is origin (1, 2), size 3 x 4.
            const CGRect s = CGRectStandardize(rect);
            const double x0 = std::max(s.origin.x, 0.0);
            const double y0 = std::max(s.origin.y, 0.0);
            const double x1 = std::min(s.origin.x + s.size.width, std::floor(maximum.width));
            const double y1 = std::min(s.origin.y + s.size.height, std::floor(maximum.height));
            findings.expect(
                r.origin.x == std::floor(x0) && r.origin.y == std::floor(y0) &&
                    r.origin.x + r.size.width == std::ceil(x1) && r.origin.y + r.size.height == std::ceil(y1),
                describe("integral rect is not the outward rounding of the part inside the maximum", rect,
                         maximum));
        }
    }

    // A zero answer for a usable rectangle with area inside a usable maximum loses an update.
    static void checkNothingWasDropped(CGRect rect, CGSize maximum, KQFuzzFindings& findings) {
        if (!isUsable(rect.origin.x) || !isUsable(rect.origin.y) || !isUsable(rect.size.width) ||
            !isUsable(rect.size.height) || !std::isfinite(maximum.width) || !std::isfinite(maximum.height)) {
            return;
        }
        const CGRect s = CGRectStandardize(rect);
        const double x0 = std::max(s.origin.x, 0.0);
        const double y0 = std::max(s.origin.y, 0.0);
        const double x1 = std::min(s.origin.x + s.size.width, std::floor(maximum.width));
        const double y1 = std::min(s.origin.y + s.size.height, std::floor(maximum.height));
        // Strict comparisons, so a rectangle that only touches the edge may give zero: (-2, 0, 2,
        // 5) has x0 = x1 = 0. In a width of 10.9, a rectangle from 10.2 to 10.7 may too, because
        // x1 is cut to 10.
        findings.expect(!(x1 > x0 && y1 > y0),
                        describe("integral rect is zero although the rectangle has area inside the maximum",
                                 rect, maximum));
    }

    // The path of one upload: the rectangle limited to the buffer size, then turned into a region,
    // must lie inside the texture that the same buffer size makes.
    static void checkUpload(CGRect rect, CGSize bufferSize, KQFuzzFindings& findings) {
        const CGRect upload = KQCGIntegralRectWithMaxiumum(rect, bufferSize);
        // Nothing would be uploaded, so there is no region to test; a wrongly dropped rectangle is
        // already reported by checkIntegralRect in the same step.
        if (!KQMetalIsValidBufferRect(upload)) {
            return;
        }
        const MTLRegion texture = KQMetalRegionForSize(bufferSize);
        const MTLRegion region = KQMetalRegionForRect(upload);
        // The origin is tested before the subtraction because the fields are unsigned. With a
        // texture width of 10, origin 8 leaves room for 2; origin 12 would make 10 - 12 wrap to a
        // huge number and accept nearly any width.
        findings.expect(
            region.origin.x <= texture.size.width &&
                region.size.width <= texture.size.width - region.origin.x &&
                region.origin.y <= texture.size.height &&
                region.size.height <= texture.size.height - region.origin.y,
            describe("upload region lies outside the texture of the buffer size", rect, bufferSize));
        // Asked only here, after the rounding to whole pixels; checkRegions passes raw extents,
        // where 0.5 truncates to 0.
        findings.expect(region.size.width > 0 && region.size.height > 0,
                        describe("a valid upload rectangle gives an empty region", rect, bufferSize));
        findings.expect(KQMetalGetMinX(upload) == region.origin.x &&
                            KQMetalGetMinY(upload) == region.origin.y,
                        describe("source address and region disagree on the first pixel", rect, bufferSize));
    }

    static void checkRegions(CGRect rect, CGSize size, KQFuzzFindings& findings) {
        const MTLRegion fromRect = KQMetalRegionForRect(rect);
        const MTLRegion fromSize = KQMetalRegionForSize(size);
        findings.expect(fromRect.origin.z == 0 && fromRect.size.depth == 1 && fromSize.origin.z == 0 &&
                            fromSize.size.depth == 1 && fromSize.origin.x == 0 && fromSize.origin.y == 0,
                        describe("region is not one 2D level", rect, size));
        // Holds for every rectangle, NaN and infinities included, so both functions must settle on
        // the same value even where no truncated one exists.
        findings.expect(KQMetalGetMinX(rect) == fromRect.origin.x &&
                            KQMetalGetMinY(rect) == fromRect.origin.y,
                        describe("minimum and region origin disagree", rect, size));
        // Checked in one direction only: a rectangle accepted as valid must have these signs,
        // while a rejected one is not questioned. NaN fails the comparisons.
        if (KQMetalIsValidBufferRect(rect)) {
            findings.expect(
                rect.origin.x >= 0 && rect.origin.y >= 0 && rect.size.width > 0 && rect.size.height > 0,
                describe("a rectangle with a negative, zero or NaN field passes as valid", rect, size));
        }
        // Where the truncated value exists, it is the answer.
        const CGRect s = CGRectStandardize(rect);
        // 7.9 must give 7. Values such as -3.0 or NaN are skipped, since the cast in the
        // expectation would itself be undefined for them.
        if (isPixelIndex(s.origin.x)) {
            findings.expect(fromRect.origin.x == static_cast<NSUInteger>(s.origin.x),
                            describe("region origin x is not the truncated minimum", rect, size));
        }
        if (isPixelIndex(size.width)) {
            findings.expect(fromSize.size.width == static_cast<NSUInteger>(size.width),
                            describe("region width is not the truncated width", rect, size));
        }
        if (isPixelIndex(size.height)) {
            findings.expect(fromSize.size.height == static_cast<NSUInteger>(size.height),
                            describe("region height is not the truncated height", rect, size));
        }
    }

    static void checkInnerFrameQuad(CGRect innerFrame, CGSize completeSize, KQFuzzFindings& findings) {
        // Built on first use and kept, so later runs reuse the factory and its device.
        static const std::shared_ptr<KQVertexBufferFactory> factory =
            KQVertexBufferFactory::create(KQFuzzDevice());
        const std::shared_ptr<MTLBuffer> buffer =
            factory->vertexBufferWithInnerFrame(innerFrame, completeSize);
        // The limit is strict: 1e-17 is degenerate, DBL_EPSILON itself is not. A NaN size is not
        // degenerate either, so a quad is expected for it, and the position checks below have to
        // tolerate NaN.
        const bool degenerate =
            std::fabs(completeSize.width) < DBL_EPSILON || std::fabs(completeSize.height) < DBL_EPSILON;
        // Fails both for a missing quad and for an unwanted one. The second test also leaves when
        // a null buffer is the right answer, before it is dereferenced.
        if (!findings.expect(degenerate == !buffer,
                             describe(degenerate ? "a quad for a degenerate complete size"
                                                 : "no quad for a usable complete size",
                                      innerFrame, completeSize)) ||
            !buffer) {
            return;
        }
        // Must precede the copy, which reads four whole vertices from the buffer.
        if (!findings.expect(buffer->length() == 4 * sizeof(KQVertex),
                             describe("quad buffer is not four vertices", innerFrame, completeSize))) {
            return;
        }
        KQVertex v[4];
        std::memcpy(v, buffer->contents(), sizeof v);
        // Fixes the vertex order the position checks rely on: 0 and 1 are the left edge, 2 and 3
        // the right, with texture y going from 1 to 0 within each pair. Exact comparison works
        // because 0 and 1 are exact floats.
        findings.expect(v[0].textureCoordinate[0] == 0.0f && v[0].textureCoordinate[1] == 1.0f &&
                            v[1].textureCoordinate[0] == 0.0f && v[1].textureCoordinate[1] == 0.0f &&
                            v[2].textureCoordinate[0] == 1.0f && v[2].textureCoordinate[1] == 1.0f &&
                            v[3].textureCoordinate[0] == 1.0f && v[3].textureCoordinate[1] == 0.0f,
                        describe("quad texture coordinates moved", innerFrame, completeSize));
        // Plain equality is false for two NaNs, which would report a quad whose shared edge is NaN
        // at both vertices.
        const auto same = [](float a, float b) {
            return a == b || (std::isnan(a) && std::isnan(b));
        };
        findings.expect(
            same(v[0].position[0], v[1].position[0]) && same(v[2].position[0], v[3].position[0]) &&
                same(v[0].position[1], v[2].position[1]) && same(v[1].position[1], v[3].position[1]),
            describe("quad is not axis-aligned", innerFrame, completeSize));
        // Edges keep their order: the mapping is monotonic in each edge, reversed by a negative extent.
        const float x0 = v[0].position[0], x1 = v[2].position[0];
        const float y0 = v[0].position[1], y1 = v[1].position[1];
        // A NaN edge has no order to check. Equality is allowed below because positions are
        // floats, and a very thin frame can round both edges to the same value.
        if (!std::isnan(x0) && !std::isnan(x1)) {
            findings.expect(completeSize.width > 0 ? x0 <= x1 : x0 >= x1,
                            describe("quad x edges cross", innerFrame, completeSize));
        }
        if (!std::isnan(y0) && !std::isnan(y1)) {
            findings.expect(completeSize.height > 0 ? y0 <= y1 : y0 >= y1,
                            describe("quad y edges cross", innerFrame, completeSize));
        }
    }
};
