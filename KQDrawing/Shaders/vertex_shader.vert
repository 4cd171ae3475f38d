#version 450
// The Vulkan twin of vertex_shader in KQShaderLibrary.cpp: positions arrive as normalised device
// coordinates and pass through; the texture coordinate rides along as varyings 0 and 1.
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 textureCoordinate;
layout(location = 0) out vec4 varyings;

void main() {
    gl_Position = vec4(position, 0.0, 1.0);
    gl_PointSize = 1.0;
    varyings = vec4(textureCoordinate, 0.0, 0.0);
}
