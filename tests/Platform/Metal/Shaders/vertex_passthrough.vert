#version 450
// Attribute 0 is the clip-space position as given (missing components read 0, 0, 0, 1), attribute 1
// goes on as the varyings.
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 attribute1;
layout(location = 0) out vec4 varyings;

void main() {
    gl_Position = position;
    gl_PointSize = 1.0;
    varyings = attribute1;
}
