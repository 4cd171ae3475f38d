#pragma once
// The pause between two looks at a word another thread is about to change, for the spin-waits of the
// worker pool and of the band plan's seams: on x86 the PAUSE instruction, which tells the core a spin is
// under way (it keeps the loop from flooding the pipeline with loads that run ahead, and gives a
// hyperthreaded sibling the issue slots), elsewhere a yield of the thread. Any thread may call it.

#include <thread>

inline void NSSpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}
