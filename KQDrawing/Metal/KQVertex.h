#pragma once
// One corner of a textured quad as the vertex function fetches it: a position in normalised device
// coordinates and a texture coordinate. Four of them, drawn as a triangle strip, make a quad. A plain
// value, 16 bytes with no padding, so a quad's bytes can be handed to the GPU as they stand; the
// vertex buffer factory builds each quad locally and copies it into a buffer its caller owns.

struct KQVertex {
    float position[2];          // x: -1 left edge, +1 right edge; y: -1 bottom edge, +1 top edge
    float textureCoordinate[2]; // u: 0 first column, 1 far edge of the last; v likewise for rows
};

static_assert(sizeof(KQVertex) == 16, "the vertex layout is four packed floats");
