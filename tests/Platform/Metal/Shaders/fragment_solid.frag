#version 450
// Four bytes R, G, B, A from buffer 0 for every pixel; opaque white without a buffer.
layout(push_constant) uniform Draw {
    vec2 targetSize;
    uint buffer1Length;
    uint buffer0Length;
} draw;
layout(set = 0, binding = 2) uniform Buffer0 {
    uint rgba;
} buffer0;
layout(location = 0) out vec4 colour;

void main() {
    colour = draw.buffer0Length >= 4u ? unpackUnorm4x8(buffer0.rgba) : vec4(1.0);
}
