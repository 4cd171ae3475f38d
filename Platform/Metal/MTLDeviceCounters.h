#pragma once
// A snapshot of what one device has made and run, for tests, benchmarks and hosts that want to know
// what their drawing cost.

#include "Platform/Foundation/NSObjCRuntime.h"

struct KQ_EXPORT MTLDeviceCounters {
    NSUInteger texturesMade = 0;
    NSUInteger buffersMade = 0;
    NSUInteger librariesMade = 0;
    NSUInteger pipelineStatesMade = 0;
    NSUInteger commandBuffersMade = 0;
    NSUInteger commandBuffersCommitted = 0;
    NSUInteger passesEncoded = 0;  // passes ended with endEncoding
    NSUInteger passesExecuted = 0; // passes the device ran at commit
    NSUInteger drawsEncoded = 0;
    NSUInteger drawsExecuted = 0;
    NSUInteger drawablesPresented = 0;
    NSUInteger refusedCalls = 0; // calls the validation layer refused; each did nothing
    // Textures made and not destroyed yet, and the bytes of their pixels: what the device holds now.
    NSUInteger texturesAlive = 0;
    NSUInteger textureBytesAlive = 0;
};
