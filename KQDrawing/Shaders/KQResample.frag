#version 450
// The Vulkan twin of the resampling fragment functions (KQShaderLibrary.cpp), built three times:
// RESAMPLE_X resamples along x only (fragment_shader_x), RESAMPLE_Y along y only
// (fragment_shader_y), both together fragment_shader_sharpen. Each fragment plans its own pixel the
// way KQShaderAxis plans a span's, from the same constants (KQShaderConfig.h), and then filters with
// the same integer steps as KQShaderFixed: 14-bit weights, rows first to 1/64 of a level, then
// columns, then the pull-back into the near texels' range. Only the weights' floating point differs
// (float here, double there), which moves a pixel by a level at most.
//
// Which source is opaque follows the texture's pixel format, as in the software functions: a
// B, G, R, A texture is the frame or one of its intermediates, whose fourth byte is whatever the
// remote server left there, so it is filtered like a colour and never weights anything; the
// R, G, B, A cursor image has real alpha, and where it varies over a pixel's footprint colour is
// filtered weighted by alpha, as KQShaderResample does. The device says which in sourceOpaque.
//
// A pipeline that blends source-over has the device set kBlendSourceOver: the blend is then done
// here on whole numbers, from the copy of the target at binding 3, rounded once as the software
// blender rounds, and written unblended.

#ifndef RESAMPLE_X
#define RESAMPLE_X 1
#endif
#ifndef RESAMPLE_Y
#define RESAMPLE_Y 1
#endif

layout(push_constant) uniform Draw {
    vec2 targetSize;
    uint buffer1Length;
    uint buffer0Length;
    uint sourceOpaque;
} draw;
layout(constant_id = 100) const bool kBlendSourceOver = false;
layout(set = 0, binding = 0) uniform sampler2D source;
layout(set = 0, binding = 3) uniform sampler2D destination;
layout(set = 0, binding = 1) uniform Parameters {
    vec4 values; // target width, target height
} parameters;
layout(location = 0) in vec4 varyings;
layout(location = 0) out vec4 colour;

const int kLobes = 3;
const float kKernelScale = 1.0;
const float kEnlargementSharpening = 0.12;
const float kRatioSnapTolerance = 1e-4;
const float kFullTargetPositionTolerance = 1e-2;
const float kFullTargetStepTolerance = 1e-3;
const int kWeightBits = 14;
const int kFraction = 6;
const int kByteShift = kWeightBits - kFraction;
const int kByteRound = 1 << (kByteShift - 1);
const int kValueRound = 1 << (kWeightBits - 1);
const int kValueLow = -256 << kFraction;
const int kValueHigh = 384 << kFraction;
const int kKeep = 16384; // (1 - 0.75) * 65536, what is left of the distance after the pull-back
const int kMaxTaps = 64; // a reduction wider than about 1:10 is cut to this many taps an axis
const float kPi = 3.14159265358979323846;

const int kNearest = 0;
const int kBox = 1;
const int kKernel = 2;

// One axis of this pixel: where its taps start, how many and their weights, and which of them are
// the pixel's own neighbourhood.
struct Taps {
    bool full;
    int mode;
    int start;
    int count;
    int nearLo;
    int nearHi;
    int size;
};
int gQuantised[2][kMaxTaps];
float gWeight[kMaxTaps];

float lanczos(float x) {
    x = abs(x);
    if (x < 1e-9) {
        return 1.0;
    }
    if (x >= float(kLobes)) {
        return 0.0;
    }
    const float px = kPi * x;
    return float(kLobes) * sin(px) * sin(px / float(kLobes)) / (px * px);
}

int extent(float value, float fallback) {
    if (draw.buffer1Length >= 16u && value >= 1.0 && value <= 1048576.0 && value == floor(value)) {
        return int(value);
    }
    return int(fallback);
}

// The weights of gWeight[0..count) quantised to sum to exactly 1 << kWeightBits, the largest taking
// the rounding's difference, into gQuantised[slot].
void quantise(int slot, int count) {
    int sum = 0;
    int largest = 0;
    for (int j = 0; j < count; ++j) {
        const int q = int(round(gWeight[j] * float(1 << kWeightBits)));
        gQuantised[slot][j] = q;
        sum += q;
        if (abs(gWeight[j]) > abs(gWeight[largest])) {
            largest = j;
        }
    }
    gQuantised[slot][largest] += (1 << kWeightBits) - sum;
}

// Floor of a / b for b above zero.
int floorDivide(int a, int b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// The whole-target position of the pixel being planned, as num / den, and the denominator of its
// kernel arguments.
int num = 0;
int den = 1;
int kernelDen = 1;

// The kernel's argument for a texel: its distance from the pixel's position in kernel widths.
float argument(bool full, int texel, float position, float widen) {
    if (full) {
        return float(texel * den - num) / float(kernelDen);
    }
    return (float(texel) - position) / widen;
}

Taps plan(int slot, float coordinate, float change, int pixel, int targetSize, int sourceSize, bool resample) {
    Taps t;
    t.size = max(1, sourceSize);
    const float target = float(max(1, targetSize));
    const float sourceF = float(t.size);
    const float expected = (float(pixel) + 0.5) / target;
    const bool full = abs((coordinate - expected) * target) < kFullTargetPositionTolerance &&
                      abs(change * target - 1.0) < kFullTargetStepTolerance;
    int mode;
    int box = 1;
    float position;
    float step;
    if (full) {
        step = sourceF / target;
        position = (float(pixel) + 0.5) * step - 0.5;
        if (!resample || int(target) % t.size == 0) {
            mode = kNearest;
        } else if (t.size % int(target) == 0) {
            mode = kBox;
            box = t.size / int(target);
        } else {
            mode = kKernel;
        }
    } else {
        position = clamp(coordinate * sourceF - 0.5, -2.0 * sourceF, 3.0 * sourceF);
        step = clamp(change * sourceF, -sourceF, sourceF);
        mode = kKernel;
        const float s = abs(step);
        if (!resample) {
            mode = kNearest;
        } else if (s <= 1.0 + kRatioSnapTolerance) {
            const float n = round(1.0 / max(s, 1e-9));
            if (n >= 1.0 && abs(s * n - 1.0) < kRatioSnapTolerance) {
                mode = kNearest;
            }
        } else {
            const float m = round(s);
            if (abs(s / m - 1.0) < kRatioSnapTolerance) {
                mode = kBox;
                box = int(m);
            }
        }
    }
    t.mode = mode;
    t.full = full;
    if (mode == kNearest) {
        t.start = full ? ((2 * pixel + 1) * t.size) / (2 * int(target)) : int(floor(position + 0.5));
        t.count = 1;
        gWeight[0] = 1.0;
        t.nearLo = 0;
        t.nearHi = 1;
    } else if (mode == kBox) {
        t.start = full ? pixel * box : int(floor(position - float(box - 1) * 0.5 + 0.5));
        t.count = min(box, kMaxTaps);
        for (int j = 0; j < t.count; ++j) {
            gWeight[j] = 1.0 / float(box);
        }
        t.nearLo = 0;
        t.nearHi = t.count;
    } else {
        const float texelsPerPixel = full ? sourceF / target : abs(step);
        const float widen = max(1.0, texelsPerPixel) * kKernelScale;
        const float radius = float(kLobes) * widen;
        const float footprint = min(1.0, texelsPerPixel);
        const float sharpen = kEnlargementSharpening * (1.0 - footprint * footprint);
        const int margin = sharpen > 0.0 ? 1 : 0;
        int lanczosTaps;
        int lanczosStart;
        if (full) {
            // A whole-target axis is planned in integers, as exactly as the software plans it in
            // doubles: the pixel's position is num / den texels, and a texel's kernel argument is
            // (texel * den - num) / kernelDen, one rounding only. The kernel scale is 1 here.
            const int s = t.size;
            const int tt = int(target);
            num = (2 * pixel + 1) * s - tt;
            den = 2 * tt;
            kernelDen = s > tt ? 2 * s : den;
            const int reach = kLobes * 2 * max(s, tt); // radius * den
            lanczosStart = floorDivide(num - reach, den) + 1;
            if (s > tt) {
                const int whole = (2 * kLobes * s + tt - 1) / tt;
                lanczosTaps = whole + ((2 * kLobes * s) % tt == 0 ? 0 : 1);
            } else {
                lanczosTaps = 2 * kLobes;
            }
        } else {
            const float span = 2.0 * radius;
            const float whole = ceil(span);
            lanczosTaps = int(whole) + (whole == span ? 0 : 1);
            lanczosStart = int(floor(position - radius)) + 1;
        }
        t.start = lanczosStart - margin;
        t.count = min(lanczosTaps + 2 * margin, kMaxTaps);
        float sum = 0.0;
        t.nearLo = t.count;
        t.nearHi = 0;
        for (int j = 0; j < t.count; ++j) {
            const float distance = argument(full, t.start + j, position, widen);
            if (abs(distance) < 1.0) {
                t.nearLo = min(t.nearLo, j);
                t.nearHi = j + 1;
            }
            float w = 0.0;
            for (int k = -1; k <= 1; ++k) {
                const int l = j - margin + k;
                if (l < 0 || l >= lanczosTaps || (margin == 0 && k != 0)) {
                    continue;
                }
                const float kernel = lanczos(argument(full, lanczosStart + l, position, widen));
                w += kernel * (k == 0 ? 1.0 + 2.0 * sharpen * float(margin) : -sharpen);
            }
            gWeight[j] = w;
            sum += w;
        }
        const float scale = sum != 0.0 ? 1.0 / sum : 0.0;
        for (int j = 0; j < t.count; ++j) {
            gWeight[j] *= scale;
        }
        if (t.nearHi <= t.nearLo) {
            t.nearLo = 0;
            t.nearHi = t.count;
        }
    }
    quantise(slot, t.count);
    return t;
}

uvec4 texel(Taps x, int j, Taps y, int k) {
    const ivec2 at = ivec2(clamp(x.start + j, 0, x.size - 1), clamp(y.start + k, 0, y.size - 1));
    return uvec4(round(texelFetch(source, at, 0) * 255.0));
}

ivec4 clampValue(ivec4 v) {
    return clamp(v, ivec4(kValueLow), ivec4(kValueHigh));
}

// Held to [low, high] (bytes), pulled back, rounded to a byte.
ivec4 finish(ivec4 v, ivec4 low, ivec4 high) {
    const ivec4 held = min(max(v, low << kFraction), high << kFraction);
    const ivec4 r = held + (((v - held) * kKeep) >> 16);
    return clamp((r + (1 << (kFraction - 1))) >> kFraction, 0, 255);
}

// The integer filter: rows first, then columns, then the pull-back.
ivec4 filterFixed(Taps x, Taps y) {
    ivec4 sum = ivec4(0);
    ivec4 low = ivec4(255);
    ivec4 high = ivec4(0);
    for (int j = 0; j < x.count; ++j) {
        ivec4 column = ivec4(0);
        ivec4 columnLow = ivec4(255);
        ivec4 columnHigh = ivec4(0);
        for (int k = 0; k < y.count; ++k) {
            const ivec4 t = ivec4(texel(x, j, y, k));
            column += t * gQuantised[1][k];
            if (k >= y.nearLo && k < y.nearHi) {
                columnLow = min(columnLow, t);
                columnHigh = max(columnHigh, t);
            }
        }
        sum += clampValue((column + kByteRound) >> kByteShift) * gQuantised[0][j];
        if (j >= x.nearLo && j < x.nearHi) {
            low = min(low, columnLow);
            high = max(high, columnHigh);
        }
    }
    return finish(clampValue((sum + kValueRound) >> kWeightBits), low, high);
}

// Integer ratios on both axes: whole texels and block sums, rounded half up once; where alpha varies,
// colour is the alpha-weighted mean and alpha the plain one.
ivec4 filterBlocks(Taps x, Taps y, bool weighted) {
    const uint n = uint(x.count * y.count);
    uvec4 plain = uvec4(0);
    uvec3 alphaWeighted = uvec3(0);
    for (int k = 0; k < y.count; ++k) {
        for (int j = 0; j < x.count; ++j) {
            const uvec4 t = texel(x, j, y, k);
            plain += t;
            alphaWeighted += t.a * t.rgb;
        }
    }
    const uvec4 mean = (plain + n / 2u) / n;
    if (!weighted || plain.a == 0u) {
        return ivec4(mean);
    }
    return ivec4(ivec3((2u * alphaWeighted + plain.a) / (2u * plain.a)), mean.a);
}

// Where alpha varies under the kernel: colour filtered premultiplied by alpha, in floats.
ivec4 filterWeighted(Taps x, Taps y) {
    vec4 premultiplied = vec4(0.0);
    vec4 plain = vec4(0.0);
    vec4 low = vec4(255.0);
    vec4 high = vec4(0.0);
    for (int j = 0; j < x.count; ++j) {
        vec4 column = vec4(0.0);
        vec4 columnPlain = vec4(0.0);
        vec4 columnLow = vec4(255.0);
        vec4 columnHigh = vec4(0.0);
        const float wx = float(gQuantised[0][j]) / float(1 << kWeightBits);
        for (int k = 0; k < y.count; ++k) {
            const vec4 t = vec4(texel(x, j, y, k));
            const float f = t.a / 255.0;
            const vec4 p = t * vec4(f, f, f, 1.0);
            const float wy = float(gQuantised[1][k]) / float(1 << kWeightBits);
            column += wy * p;
            columnPlain += wy * t;
            if (k >= y.nearLo && k < y.nearHi) {
                columnLow = min(columnLow, p);
                columnHigh = max(columnHigh, p);
            }
        }
        premultiplied += wx * column;
        plain += wx * columnPlain;
        if (j >= x.nearLo && j < x.nearHi) {
            low = min(low, columnLow);
            high = max(high, columnHigh);
        }
    }
    const vec4 held = min(max(premultiplied, low), high);
    premultiplied += 0.75 * (held - premultiplied);
    const float alpha = clamp(premultiplied.a, 0.0, 255.0);
    vec4 result = vec4(alpha >= 0.5 ? premultiplied.rgb * 255.0 / alpha : plain.rgb, alpha);
    return ivec4(clamp(round(result), 0.0, 255.0));
}

bool alphaUniform(Taps x, Taps y) {
    const uint first = texel(x, 0, y, 0).a;
    for (int k = 0; k < y.count; ++k) {
        for (int j = 0; j < x.count; ++j) {
            if (texel(x, j, y, k).a != first) {
                return false;
            }
        }
    }
    return true;
}

void main() {
    const ivec2 size = textureSize(source, 0);
    const ivec2 pixel = ivec2(floor(gl_FragCoord.xy));
    const int targetWidth = extent(parameters.values.x, draw.targetSize.x);
    const int targetHeight = extent(parameters.values.y, draw.targetSize.y);
    const vec2 dx = dFdx(varyings.xy);
    const vec2 dy = dFdy(varyings.xy);
    const Taps x = plan(0, varyings.x, dx.x, pixel.x, targetWidth, size.x, RESAMPLE_X != 0);
    const Taps y = plan(1, varyings.y, dy.y, pixel.y, targetHeight, size.y, RESAMPLE_Y != 0);
    const bool kernel = x.mode == kKernel || y.mode == kKernel;
    ivec4 result;
    const bool uniformAlpha = draw.sourceOpaque != 0u || alphaUniform(x, y);
    if (!kernel) {
        result = filterBlocks(x, y, !uniformAlpha);
    } else if (uniformAlpha) {
        result = filterFixed(x, y);
    } else {
        result = filterWeighted(x, y);
    }
    if (kBlendSourceOver) {
        // s * a + d * (255 - a), to the nearest byte: never a tie, as 255 is odd.
        const ivec4 held = ivec4(round(texelFetch(destination, pixel, 0) * 255.0));
        const int a = result.a;
        const ivec4 s = ivec4(result.rgb, a);
        result = (s * a + held * (255 - a) + 127) / 255;
    }
    colour = vec4(result) / 255.0;
}
