#pragma once
// Runs one of the example tools as a child process the way a user's shell would, with what the
// tests need to see: its exit code or signal, its words, its peak memory, optionally under an
// address-space limit or on an X display, and optionally with something done to it (SIGTERM, or
// its display killed) once its standard output shows a given text, timing how long it then takes
// to end. Header-only test support; one call at a time per directory.

#include "Support/KQTestFiles.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Address-space limits and the sanitizers' shadow memory do not mix: such runs are left out there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kToolsAreSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kToolsAreSanitized = true;
#else
inline constexpr bool kToolsAreSanitized = false;
#endif
#else
inline constexpr bool kToolsAreSanitized = false;
#endif

struct KQToolRun {
    int status = -1; // the exit code; -1 when a signal ended it
    int signal = 0;  // the signal that ended it, 0 when it exited
    std::string out;
    std::string err;
    long peakKilobytes = 0;
    double secondsAfterTerminate = -1; // from SIGTERM, or the action in its place, to its end
};

struct KQToolRunOptions {
    uint64_t addressSpaceBytes = 0; // 0: no limit
    std::string input = "/dev/null";
    // The X display the tool sees; none by default, so that it runs headless as on a build machine.
    std::string display;
    // Variables of the test's environment the tool does not see, besides DISPLAY.
    std::vector<std::string> hiddenVariables;
    // When set, SIGTERM goes out as soon as standard output holds this text, or `instead` is done.
    std::string terminateOnOutput;
    std::function<void()> instead;
    double giveUpSeconds = 60; // then SIGKILL, and the run counts as a failure of the tool
};

inline KQToolRun KQRunTool(const std::string& tool, const std::vector<std::string>& arguments,
                           const std::string& directory, const KQToolRunOptions& options = {}) {
    const std::string outPath = directory + "/stdout", errPath = directory + "/stderr";
    std::vector<std::string> words{tool};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    if (!options.display.empty()) {
        environment.push_back("DISPLAY=" + options.display);
    }
    for (char** e = environ; *e; ++e) {
        const std::string variable(*e);
        const auto named = [&](const std::string& name) {
            return variable.rfind(name + "=", 0) == 0;
        };
        if (!named("DISPLAY") &&
            std::none_of(options.hiddenVariables.begin(), options.hiddenVariables.end(), named)) {
            environment.push_back(variable);
        }
    }
    std::vector<char*> envp;
    for (auto& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (options.addressSpaceBytes > 0) {
            const rlimit limit{options.addressSpaceBytes, options.addressSpaceBytes};
            setrlimit(RLIMIT_AS, &limit);
        }
        const int in = open(options.input.c_str(), O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) {
            _exit(127);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    KQToolRun run;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    Clock::time_point terminated{};
    bool sent = false;
    int raw = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(pid, &raw, WNOHANG, &usage);
        if (done == pid) {
            break;
        }
        if (!sent && !options.terminateOnOutput.empty() &&
            KQTestReadFile(outPath).find(options.terminateOnOutput) != std::string::npos) {
            if (options.instead) {
                options.instead();
            } else {
                kill(pid, SIGTERM);
            }
            terminated = Clock::now();
            sent = true;
        }
        if (std::chrono::duration<double>(Clock::now() - start).count() > options.giveUpSeconds) {
            kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (sent) {
        run.secondsAfterTerminate = std::chrono::duration<double>(Clock::now() - terminated).count();
    }
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    run.peakKilobytes = usage.ru_maxrss;
    run.out = KQTestReadFile(outPath);
    run.err = KQTestReadFile(errPath);
    return run;
}
