#pragma once
// What the viewer's tests start around it: a private TigerVNC Xvnc on a free display of its own,
// X clients on that display, and the commands that read the server's side back (xwd, xdotool,
// xrandr). Every process started here is killed when its owner goes, also when a test fails or the
// test program dies (they are started with a parent-death signal), and every wait is bounded.
//
// Owned by one test; not thread-safe.

#include "examples/Support/DemoImage.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// A process started with arguments, its standard output readable line by line.
class VncTestProcess {
public:
    // Standard error goes to the file when one is named, else nowhere.
    VncTestProcess(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment = {}, const std::string& errorFile = "");
    ~VncTestProcess();
    VncTestProcess(const VncTestProcess&) = delete;
    VncTestProcess& operator=(const VncTestProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // The next line of its standard output within the time; empty when none came.
    std::string readLine(double seconds);
    // True while it has not exited.
    bool running();
    void kill();

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffered_;
    bool exited_ = false;
};

class VncTestXvnc {
public:
    struct Options {
        int width = 320;
        int height = 240;
        // "None" or "VncAuth" (then passwordFile is the vncpasswd file).
        std::string securityTypes = "None";
        std::string passwordFile;
    };
    // Starts Xvnc on the first free display of 150..159 and waits until its VNC port answers.
    explicit VncTestXvnc(const Options& options);
    VncTestXvnc() : VncTestXvnc(Options{}) {}

    // Empty when no server could be started (then `why` says why).
    bool started() const { return !display_.empty(); }
    const std::string& why() const { return why_; }
    const std::string& display() const { return display_; } // ":150"
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1::" + std::to_string(port_); }
    // Ends the server now, as a machine going away would.
    void kill() {
        if (process_) {
            process_->kill();
        }
    }

private:
    std::unique_ptr<VncTestProcess> process_;
    std::string display_;
    int port_ = 0;
    std::string why_;
    // Held while the server runs, so that tests running at once never pick the same display.
    int claim_ = -1;

public:
    ~VncTestXvnc();
    VncTestXvnc(const VncTestXvnc&) = delete;
    VncTestXvnc& operator=(const VncTestXvnc&) = delete;
};

// A private Xvfb for the viewer's own window, so that pointer tests move no one else's pointer.
class VncTestXvfb {
public:
    explicit VncTestXvfb(const std::string& screen = "2560x1600x24");
    bool started() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<VncTestProcess> process_;
    std::string display_;
};

// A server on a loopback port of its own that answers the first connection badly, on a thread of
// its own, for a minute at most.
class VncTestFakeServer {
public:
    enum class Behaviour {
        CloseAtOnce,
        SayNothing,  // accepts, then stays silent until it is destroyed
        SendGarbage, // answers the version handshake with words that are no protocol
    };
    explicit VncTestFakeServer(Behaviour behaviour);
    ~VncTestFakeServer();
    std::string address() const { return "127.0.0.1::" + std::to_string(port_); }

private:
    int listener_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

struct VncTestCommandResult {
    int status = -1;
    std::string out;
    std::string err;
};
// Runs a shell command line, killed after the time; the status is -1 when it did not exit by itself.
VncTestCommandResult VncTestRun(const std::string& command, double seconds = 30);

// The root window of a display as xwd writes it, as BGRA pixels with alpha 255; false with the
// reason when xwd fails or writes what this does not read (only 24- and 32-bit ZPixmap TrueColor).
bool VncTestGrabRoot(const std::string& display, DemoImage& image, std::string& error);
