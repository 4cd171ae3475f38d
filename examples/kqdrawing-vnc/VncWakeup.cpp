/*
 * Wraps an eventfd as a wake-up notice: notify() adds one to its counter, wait() polls it beside a
 * second descriptor, and take() resets the counter with a single read, however many notices had
 * piled up.
 */
#include "examples/kqdrawing-vnc/VncWakeup.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr int kFallbackMilliseconds = 10;

} // namespace

VncWakeup::VncWakeup() : descriptor_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

VncWakeup::~VncWakeup() {
    if (descriptor_ >= 0) {
        close(descriptor_);
    }
}

void VncWakeup::notify() const noexcept {
    if (descriptor_ < 0) {
        return;
    }
    const int saved = errno; // a signal handler leaves errno as it found it
    const uint64_t one = 1;
    // Full only after 2^64 - 2 notices nobody took: still readable, so nothing is lost.
    [[maybe_unused]] const ssize_t written = write(descriptor_, &one, sizeof one);
    errno = saved;
}

void VncWakeup::take() {
    if (descriptor_ >= 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t taken = read(descriptor_, &count, sizeof count);
    }
}

bool VncWakeup::wait(std::optional<Clock::time_point> until, int other) {
    pollfd ready[2] = {{descriptor_, POLLIN, 0}, {other, POLLIN, 0}};
    int timeout = -1;
    if (until) {
        // Rounded up, so 0.4 ms left sleeps 1 ms instead of spinning on zero timeouts; a past
        // deadline gives 0, and the one-day cap keeps the value within int.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
        timeout = int(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
    }
    if (descriptor_ < 0) {
        timeout = timeout < 0 ? kFallbackMilliseconds : std::min(timeout, kFallbackMilliseconds);
    }
    // A descriptor of -1 is skipped by poll.
    if (poll(ready, 2, timeout) <= 0) {
        // A signal that interrupts poll ends up here too, so false does not prove that the
        // deadline has passed.
        return false;
    }
    if ((ready[0].revents & POLLIN) != 0) {
        take();
    }
    // Any event bit counts, so a hang-up or an error on `other` is reported as ready.
    return other >= 0 && ready[1].revents != 0;
}
