#pragma once
// An Xvfb of a test's own, on the first free display of a range (:170 to :179 unless told), for
// tests that kill the X server under a client to see what the client does. Stopped (if still
// running) when it goes.

#include <chrono>
#include <string>
#include <sys/types.h>

// How long a client may take to end once its display has gone: a second, as a user would see it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers slow the teardown's frames and joins several times over.
constexpr auto kX11ClientEndsWithin = std::chrono::seconds(3);
#else
constexpr auto kX11ClientEndsWithin = std::chrono::seconds(1);
#endif

class X11ThrowawayDisplay {
public:
    // Starts the server and waits until it accepts connections; name() is empty when none could
    // be started.
    X11ThrowawayDisplay(int firstDisplay = 170, int lastDisplay = 179);
    ~X11ThrowawayDisplay();
    X11ThrowawayDisplay(const X11ThrowawayDisplay&) = delete;
    X11ThrowawayDisplay& operator=(const X11ThrowawayDisplay&) = delete;

    const std::string& name() const { return name_; }
    // Kills the server at once (SIGKILL), as a crash would, and waits until it has gone.
    void kill();

private:
    pid_t pid_ = -1;
    std::string name_;
};
