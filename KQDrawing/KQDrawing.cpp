#include "KQDrawing/KQDrawing.h"

const char* KQDrawingVersionString() {
    return "0.1";
}
