#pragma once
// An Xvfb of a test's own, on the first free display from :170 to :179, for tests that kill the X
// server under a client to see what the client does. Stopped (if still running) when it goes.

#include <string>
#include <sys/types.h>

class X11ThrowawayDisplay {
public:
    // Starts the server and waits until it accepts connections; name() is empty when none could
    // be started.
    X11ThrowawayDisplay();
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
