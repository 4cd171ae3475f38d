#version 450
// Nearest texel of texture 0 at the texture coordinate in varyings 0 and 1, clamped to the edge.
layout(set = 0, binding = 0) uniform sampler2D source;
layout(location = 0) in vec4 varyings;
layout(location = 0) out vec4 colour;

void main() {
    const ivec2 size = textureSize(source, 0);
    const ivec2 texel = clamp(ivec2(floor(varyings.xy * vec2(size))), ivec2(0), size - 1);
    colour = texelFetch(source, texel, 0);
}
