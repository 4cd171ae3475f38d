#include "Support/X11ThrowawayDisplay.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kFirstDisplay = 170;
constexpr int kLastDisplay = 179;

bool displayIsFree(int number) {
    const std::string n = std::to_string(number);
    return access(("/tmp/.X" + n + "-lock").c_str(), F_OK) != 0 &&
           access(("/tmp/.X11-unix/X" + n).c_str(), F_OK) != 0;
}

} // namespace

X11ThrowawayDisplay::X11ThrowawayDisplay() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
        return;
    }
    for (int number = kFirstDisplay; number <= kLastDisplay && name_.empty(); ++number) {
        int fds[2];
        if (!displayIsFree(number) || pipe2(fds, O_CLOEXEC) != 0) {
            continue;
        }
        // Made before the fork: the child only execs. Appended rather than added, which GCC 12 at -O3
        // takes for an overlapping copy.
        std::string display(1, ':');
        display.append(std::to_string(number));
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 3); // the only descriptor the server is given besides the standard three
            const int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execl("/usr/bin/Xvfb", "Xvfb", display.c_str(), "-displayfd", "3", "-screen", "0", "1280x800x24",
                  "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // Xvfb writes its display number once it accepts connections; one that lost the race for
        // the number exits, and the pipe ends empty.
        std::string written;
        char c;
        pollfd ready{fds[0], POLLIN, 0};
        while (pid_ > 0 && poll(&ready, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') {
            written += c;
        }
        close(fds[0]);
        if (written == std::to_string(number)) {
            name_ = display;
        } else if (pid_ > 0) {
            kill();
        }
    }
}

X11ThrowawayDisplay::~X11ThrowawayDisplay() {
    kill();
}

void X11ThrowawayDisplay::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        // A killed server leaves its lock and socket behind; the next test may want the number.
        const std::string n = name_.empty() ? "" : name_.substr(1);
        if (!n.empty()) {
            unlink(("/tmp/.X" + n + "-lock").c_str());
            unlink(("/tmp/.X11-unix/X" + n).c_str());
        }
    }
}
