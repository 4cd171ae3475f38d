#pragma once
// A notice one thread leaves for another that sleeps until something happens, with nothing polled
// meanwhile: an eventfd the sleeper waits on beside a descriptor of its own (the server's socket, the
// X display's connection). Notices left before the wait are not lost; several count as one.
//
// Owned by what the sleeping thread belongs to (the session for its protocol thread, the display for
// the main thread). notify may be called from any thread and from a signal handler; wait and
// descriptor from the one thread that sleeps.

#include <chrono>
#include <optional>

class VncWakeup {
public:
    using Clock = std::chrono::steady_clock;

    VncWakeup();
    ~VncWakeup();
    VncWakeup(const VncWakeup&) = delete;
    VncWakeup& operator=(const VncWakeup&) = delete;

    // One write to the eventfd, safe in a signal handler.
    void notify() const noexcept;
    // Readable while a notice is waiting; -1 when the system gave no eventfd, in which case waits
    // end every 10 ms so that nothing is missed for long.
    int descriptor() const { return descriptor_; }
    // Sleeps until notified, until `other` (unless -1) is readable or closed, or until `until` (none:
    // no limit); takes the notice. Answers whether `other` was ready.
    bool wait(std::optional<Clock::time_point> until, int other = -1);
    // Takes a waiting notice without sleeping, for a caller that waits on the descriptor itself.
    void take();

private:
    int descriptor_ = -1;
};
