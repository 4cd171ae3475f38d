#version 450
// Four bytes R, G, B, A from buffer 0 for every pixel; opaque white without a buffer. Blends
// source-over itself, from the target's copy at binding 3, when the device asks it to.
layout(push_constant) uniform Draw {
    vec2 targetSize;
    uint buffer1Length;
    uint buffer0Length;
    uint sourceOpaque;
} draw;
layout(constant_id = 100) const bool kBlendSourceOver = false;
layout(set = 0, binding = 2) uniform Buffer0 {
    uint rgba;
} buffer0;
layout(set = 0, binding = 3) uniform sampler2D destination;
layout(location = 0) in vec4 varyings; // read for nothing, so that every vertex output has a reader
layout(location = 0) out vec4 colour;

void main() {
    colour = draw.buffer0Length >= 4u ? unpackUnorm4x8(buffer0.rgba) : vec4(1.0);
    if (varyings.x < -1e30) { // never (texture coordinates lie in 0..1), but it cannot be folded away
        colour = vec4(0.0);
    }
    if (kBlendSourceOver) {
        const ivec4 s = ivec4(round(colour * 255.0));
        const ivec4 d = ivec4(round(texelFetch(destination, ivec2(gl_FragCoord.xy), 0) * 255.0));
        colour = vec4((s * s.a + d * (255 - s.a) + 127) / 255) / 255.0;
    }
}
