#pragma once
// Waiting in tests for what other threads do on their own time (workers going to sleep, a pool
// quietening down), without a timing that a saturated machine would break.

#include <chrono>
#include <sys/resource.h>
#include <thread>

class KQTestWaiting {
public:
    // Waits for a condition, up to a deadline generous enough for a saturated machine; answers
    // whether it came true.
    template <class Condition> static bool eventually(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Processor time of the whole process, every thread's.
    static std::chrono::microseconds processorTime() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    }
};
