#pragma once
// The drawing system's version. Hosts include the headers of the classes they use.

#define KQDRAWING_VERSION_MAJOR 0
#define KQDRAWING_VERSION_MINOR 1

// The version of the shared object the host runs with, which may be newer than the headers.
const char* KQDrawingVersionString();
