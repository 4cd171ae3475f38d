/*
 * Settles the display once per process and gives every caller the same string. When DISPLAY is
 * unset or empty it forks an Xvfb, learns the display number through a pipe and exports the name,
 * so that X clients opened later find it.
 */
#include "Support/X11TestDisplay.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class PrivateServer {
public:
    PrivateServer() {
        int fds[2];
        if (access("/usr/bin/Xvfb", X_OK) != 0 || pipe(fds) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "2560x1600x24",
                  "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        // With the parent's write end closed, a server that exits early ends the read loop instead
        // of leaving it blocked. Reading "99" and a newline gives ":99".
        close(fds[1]);
        // Xvfb writes its display number once it accepts connections.
        std::string number;
        char c;
        while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        close(fds[0]);
        if (!number.empty()) {
            name_ = ":" + number;
        }
    }
    ~PrivateServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

} // namespace

const std::string& X11TestDisplay::name() {
    static const std::string display = [] {
        const char* set = std::getenv("DISPLAY");
        if (set != nullptr && *set != '\0') {
            return std::string(set);
        }
        // Static, so that the server outlives this lambda and is stopped and reaped at process
        // exit.
        static PrivateServer server;
        if (!server.name().empty()) {
            setenv("DISPLAY", server.name().c_str(), 1);
        }
        return server.name();
    }();
    return display;
}
