/*
 * Compiles the version macro into the library, so callers read the library's value.
 */
#include "KQDrawing/KQDrawing.h"

const char* KQDrawingVersionString() {
    return KQDRAWING_VERSION_STRING;
}
