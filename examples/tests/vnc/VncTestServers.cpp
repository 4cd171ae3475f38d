/*
 * Starts and stops the helper programs the VNC tests need, and reads a display back as pixels.
 * VncTestProcess forks the child and owns its pid and the read end of its output pipe; the Xvnc
 * and Xvfb owners build on it, and destroying them ends the child. An Xvnc display is first
 * claimed through a lock file, then checked for other users, then started and polled until its
 * port answers. The fake server instead runs a thread in this process, ended by a byte on a pipe.
 * VncTestGrabRoot runs xwd through VncTestRun, checks the header and converts the pixels.
 */
#include "VncTestServers.h"

#include "Support/KQTestFiles.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

bool portAnswers(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool answered = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return answered;
}

// A server killed outright leaves its lock file and socket behind. Such a display is free: the
// lock names a process that is gone, and the next X server clears both. Without this a display
// would stay taken for good after one crash.
bool lockIsStale(const std::string& lockFile) {
    std::ifstream in(lockFile);
    long pid = 0;
    // A file that does not start with a positive number counts as not stale. The sign matters for
    // the probe below too, since kill() takes zero and negative values as process groups.
    if (!(in >> pid) || pid <= 0) {
        return false; // being written, or not an X server's: leave it alone
    }
    // Signal 0 delivers nothing and only checks that the process exists. ESRCH alone proves it
    // gone; EPERM means it lives under another user, so the lock still counts.
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// A display needs both its X side and its VNC port unused: for display 150 the port is 5900 + 150
// = 6050. With a lock file, the lock decides and the leftover socket is ignored; without one, the
// socket file alone marks the display as taken.
bool displayFree(int n) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    if (fs::exists(lock, ignored)) {
        return lockIsStale(lock) && !portAnswers(5900 + n);
    }
    return !fs::exists("/tmp/.X11-unix/X" + std::to_string(n), ignored) && !portAnswers(5900 + n);
}

// The casts come before the shifts because a uint8_t would be promoted to a signed int, which a
// top byte of 0x80 or more would overflow. Bytes 00 00 01 40 give 320.
uint32_t bigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Counts the zero bits below the mask: 0xff00 gives 8. A zero mask gives 0, and the test for it
// keeps the loop from running forever.
int shiftOf(uint32_t mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

} // namespace

// With no arguments, or when the pipe or the fork fails, pid_ stays at or below zero and started()
// is false. A failed exec shows differently: started() is true, and running() turns false once the
// child has exited with 127.
VncTestProcess::VncTestProcess(const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment, const std::string& errorFile) {
    int fds[2];
    if (arguments.empty() || pipe(fds) != 0) {
        return;
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // Ends with the test program, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may die between fork() and prctl(), and then no death signal would ever come.
        // A changed parent pid reveals that case.
        if (getppid() != parent) {
            _exit(127);
        }
        dup2(fds[1], 1);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        const int errors =
            errorFile.empty() ? null : open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(errors >= 0 ? errors : null, 2);
        close(fds[0]);
        close(fds[1]);
        // putenv() keeps the pointer it is given instead of copying. The strings belong to the
        // child's copy of the caller's vector, which stays alive until exec replaces the process.
        for (const std::string& setting : environment) {
            putenv(const_cast<char*>(setting.c_str()));
        }
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // The parent must drop its write end, or read() would never report end of file after the child
    // has gone.
    close(fds[1]);
    output_ = fds[0];
    if (pid_ < 0) {
        close(output_);
        output_ = -1;
    }
}

VncTestProcess::~VncTestProcess() {
    kill();
    if (output_ >= 0) {
        close(output_);
    }
}

// Returns the line without its newline. Text after the newline, or a part of a line at the
// deadline, stays in buffered_ for the next call. Timeout, end of output and a blank line all come
// back as an empty string.
std::string VncTestProcess::readLine(double seconds) {
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (true) {
        const size_t newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || output_ < 0) {
            return "";
        }
        pollfd p{output_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the remaining time is
        // worked out again, so interruptions do not extend the wait.
        if (poll(&p, 1, int(left)) <= 0) {
            continue;
        }
        char chunk[256];
        const ssize_t got = read(output_, chunk, sizeof chunk);
        if (got <= 0) {
            return "";
        }
        buffered_.append(chunk, size_t(got));
    }
}

bool VncTestProcess::running() {
    if (pid_ <= 0 || exited_) {
        return false;
    }
    // A successful waitpid() also reaps the child, after which its pid may be reused. exited_
    // records this so that no later call waits for or signals that number.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        exited_ = true;
    }
    return !exited_;
}

// Asks with SIGTERM, looks every 20 ms for up to 3 seconds, then uses SIGKILL and waits for the
// end. The child is reaped on either path, and a second call returns at once.
void VncTestProcess::kill() {
    if (pid_ <= 0 || exited_) {
        return;
    }
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < deadline) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            exited_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    exited_ = true;
}

VncTestXvnc::VncTestXvnc(const Options& options) {
    if (access("/usr/bin/Xvnc", X_OK) != 0) {
        why_ = "Xvnc is not installed (tigervnc-standalone-server)";
        return;
    }
    // Under a parallel ctest every display of the range may be taken for a while: the test waits
    // its turn, bounded, rather than skipping. The deadline stays well inside the test's timeout.
    const auto giveUp = Clock::now() + std::chrono::seconds(kFreeDisplayWaitSeconds);
    // The first round runs whatever the clock says; later ones start only before the deadline.
    for (int round = 0; round == 0 || Clock::now() < giveUp; ++round) {
        if (round > 0) {
            // Spread over the waiters so they do not all try again at the same moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + (getpid() * 37 + round * 13) % 200));
        }
        if (startOnAFreeDisplay(options)) {
            return;
        }
    }
    why_ = "no display among :150 to :159 came free for Xvnc within " +
           std::to_string(kFreeDisplayWaitSeconds) + " s";
}

bool VncTestXvnc::startOnAFreeDisplay(const Options& options) {
    for (int n = 150; n <= 159; ++n) {
        // The lock belongs to the open descriptor, so closing it is what releases the claim; the
        // file itself stays. O_CLOEXEC keeps Xvnc from inheriting the descriptor and holding the
        // lock after this process has closed it.
        const int claim = open(("/tmp/kq-vnc-test-display-" + std::to_string(n) + ".lock").c_str(),
                               O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (claim < 0 || flock(claim, LOCK_EX | LOCK_NB) != 0) {
            if (claim >= 0) {
                close(claim);
            }
            continue;
        }
        // Checked only under the claim, so two tests cannot both find the same display free and go
        // on to start a server there.
        if (!displayFree(n)) {
            close(claim);
            continue;
        }
        const int port = 5900 + n;
        // Appended rather than ":" + ...: GCC 12 warns falsely (-Wrestrict) on that operator here.
        std::string display(":");
        display += std::to_string(n);
        std::vector<std::string> arguments{"/usr/bin/Xvnc",
                                           display,
                                           "-geometry",
                                           std::to_string(options.width) + "x" +
                                               std::to_string(options.height),
                                           "-depth",
                                           "24",
                                           "-localhost",
                                           "-rfbport",
                                           std::to_string(port),
                                           "-nolisten",
                                           "tcp",
                                           "-SecurityTypes",
                                           options.securityTypes,
                                           "-AlwaysShared",
                                           "-noreset"};
        if (!options.passwordFile.empty()) {
            arguments.insert(arguments.end(), {"-PasswordFile", options.passwordFile});
        }
        process_ = std::make_unique<VncTestProcess>(arguments, std::vector<std::string>{}, options.logFile);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline && process_->running() && !portAnswers(port)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Both conditions count: a port that answers after our process has exited belongs to some
        // other server. display_ is set only here, which is what makes started() true.
        if (process_->running() && portAnswers(port)) {
            display_ = display;
            port_ = port;
            claim_ = claim;
            return true;
        }
        process_.reset(); // lost a race for this display, or it did not come up: try the next
        // Closed after the process is gone, so that the next claimant does not meet our failed
        // server still on the display.
        close(claim);
    }
    return false;
}

VncTestXvfb::VncTestXvfb(const std::string& screen) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
        return;
    }
    // Xvfb picks a free display itself and names it on the descriptor given.
    process_ = std::make_unique<VncTestProcess>(std::vector<std::string>{
        "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
    // Xvfb writes only the number, so "3" becomes ":3". Without a line within 10 seconds display_
    // stays empty and started() is false.
    const std::string number = process_->readLine(10);
    if (!number.empty()) {
        display_ = ":" + number;
    }
}

// The port is left at 0 in the address, so the kernel picks a free one and getsockname() reads it
// back. If any step fails, no thread starts and port_ stays 0.
VncTestFakeServer::VncTestFakeServer(Behaviour behaviour) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || pipe(wake_) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, behaviour] {
        // Waiting on the pipe as well lets the destructor end the thread when no client ever
        // connects.
        pollfd waiting[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(waiting, 2, 60000) <= 0 || (waiting[0].revents & POLLIN) == 0) {
            return;
        }
        const int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0) {
            return;
        }
        if (behaviour == Behaviour::SendGarbage) {
            const char words[] = "HELLO, THIS IS NOT VNC\n";
            (void)!write(connection, words, sizeof words - 1);
        }
        if (behaviour != Behaviour::CloseAtOnce) {
            // The wake byte is never read, so it stays visible to this poll even if it arrived
            // during the first one. Each of the two waits has its own limit of 60 seconds.
            pollfd wake{wake_[0], POLLIN, 0};
            poll(&wake, 1, 60000);
        }
        close(connection);
    });
}

VncTestFakeServer::~VncTestFakeServer() {
    if (wake_[1] >= 0) {
        (void)!write(wake_[1], "x", 1);
    }
    // The join comes before the descriptors are closed, because the thread still polls them.
    // Destroying a joinable std::thread would also terminate the program.
    if (thread_.joinable()) {
        thread_.join();
    }
    for (const int fd : {listener_, wake_[0], wake_[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

VncTestXvnc::~VncTestXvnc() {
    // The server ends before the claim is released; member destruction alone would come too late,
    // after the close below.
    process_.reset();
    if (claim_ >= 0) {
        close(claim_);
    }
}

// The command is placed inside single quotes, so it must not contain one itself. The temporary
// files are closed at once because the shell reopens them by name.
VncTestCommandResult VncTestRun(const std::string& command, double seconds) {
    char outName[] = "/tmp/kq-vnc-run-XXXXXX";
    char errName[] = "/tmp/kq-vnc-run-XXXXXX";
    const int out = mkstemp(outName), err = mkstemp(errName);
    close(out);
    close(err);
    char limit[32];
    std::snprintf(limit, sizeof limit, "%.1f", seconds);
    const std::string line = std::string("timeout -k 2 ") + limit + " sh -c '" + command + "' >" + outName +
                             " 2>" + errName + " </dev/null";
    const int raw = std::system(line.c_str());
    VncTestCommandResult result;
    // timeout reports an expired limit with exit code 124, which becomes -1 here; a command that
    // itself exits with 124 reads the same.
    result.status = WIFEXITED(raw) && WEXITSTATUS(raw) != 124 ? WEXITSTATUS(raw) : -1;
    result.out = KQTestReadFile(outName);
    result.err = KQTestReadFile(errName);
    unlink(outName);
    unlink(errName);
    return result;
}

bool VncTestGrabRoot(const std::string& display, DemoImage& image, std::string& error) {
    char name[] = "/tmp/kq-vnc-xwd-XXXXXX";
    close(mkstemp(name));
    const VncTestCommandResult run =
        VncTestRun("xwd -silent -root -display " + display + " -out " + name, 30);
    std::ifstream in(name, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Removed before the checks, so that no early return leaves the file behind.
    unlink(name);
    if (run.status != 0) {
        error = "xwd failed: " + run.err;
        return false;
    }
    // The fixed XWD header is 25 words of 4 bytes, so 100 bytes cover the offsets read below.
    if (data.size() < 100) {
        error = "xwd wrote no image";
        return false;
    }
    const uint8_t* h = data.data();
    const uint32_t headerSize = bigEndian32(h), format = bigEndian32(h + 8), width = bigEndian32(h + 16),
                   height = bigEndian32(h + 20), byteOrder = bigEndian32(h + 28),
                   bitsPerPixel = bigEndian32(h + 44), bytesPerLine = bigEndian32(h + 48),
                   redMask = bigEndian32(h + 56), greenMask = bigEndian32(h + 60),
                   blueMask = bigEndian32(h + 64), colours = bigEndian32(h + 76);
    // Pixels follow the header and a colour table of 12 bytes an entry: a header of 107 bytes with
    // 256 colours puts them at 107 + 3072 = 3179.
    const uint64_t start = uint64_t(headerSize) + uint64_t(colours) * 12;
    // The limits on width and height come before width * 4 is formed, which could otherwise wrap
    // in 32 bits. The size check uses 64 bits and keeps the reads below inside data. The caller's
    // image is untouched until all of this passes.
    if (format != 2 || bitsPerPixel != 32 || width == 0 || height == 0 || width > 16384 || height > 16384 ||
        start + uint64_t(bytesPerLine) * height > data.size() || bytesPerLine < width * 4) {
        error = "xwd wrote an image this test does not read";
        return false;
    }
    image = DemoImage(int(width), int(height));
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = data.data() + start + uint64_t(y) * bytesPerLine + uint64_t(x) * 4;
            // The header words are big-endian, but the pixels follow the header's byte order
            // field, where 0 means least significant byte first.
            const uint32_t v = byteOrder == 0 ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                                    uint32_t(p[3]) << 24
                                              : bigEndian32(p);
            uint8_t* out = image.pixel(int(x), int(y));
            // Stored blue first: with the usual masks, 0x102030 gives 0x30, 0x20, 0x10.
            out[0] = uint8_t((v & blueMask) >> shiftOf(blueMask));
            out[1] = uint8_t((v & greenMask) >> shiftOf(greenMask));
            out[2] = uint8_t((v & redMask) >> shiftOf(redMask));
            out[3] = 255;
        }
    }
    return true;
}
