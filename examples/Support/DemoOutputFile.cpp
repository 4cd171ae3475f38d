#include "examples/Support/DemoOutputFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".")
           : slash == 0               ? std::string("/")
                                      : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links one at a time (a dangling one names the file to create). Answers false with
// errno set when a link cannot be read or they go round in a loop.
bool followLinks(std::string& path, struct stat& status, bool& exists) {
    for (int hops = 0; hops <= 40; ++hops) {
        if (lstat(path.c_str(), &status) != 0) {
            exists = false;
            return errno == ENOENT;
        }
        if (!S_ISLNK(status.st_mode)) {
            exists = true;
            return true;
        }
        char target[PATH_MAX];
        const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length < 0) {
            return false;
        }
        target[length] = '\0';
        path = target[0] == '/' ? std::string(target) : folderOf(path) + "/" + target;
    }
    errno = ELOOP;
    return false;
}

mode_t permissionsForNewFile() {
    // The umask can only be read by setting it; the tools are single-threaded when they write.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

std::unique_ptr<DemoOutputFile> DemoOutputFile::open(const std::string& path, std::string& error) {
    std::unique_ptr<DemoOutputFile> file(new DemoOutputFile());
    file->path_ = path;
    if (path == "-") {
        file->stream_ = stdout;
        file->ownsStream_ = false;
        return file;
    }
    if (path.empty()) {
        error = "no output file named";
        return nullptr;
    }
    // A pipe or a device is opened by the name given, through whatever links lead to it: a name
    // like /dev/stdout may resolve to no path that could be opened on its own.
    struct stat status {};
    if (stat(path.c_str(), &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode))) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 || !(file->stream_ = fdopen(fd, "wb"))) {
            error = "cannot write '" + path + "': " + std::strerror(errno);
            if (fd >= 0) {
                close(fd);
            }
            return nullptr;
        }
        return file;
    }
    std::string target = path;
    bool exists = false;
    if (!followLinks(target, status, exists)) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        return nullptr;
    }
    file->target_ = target;
    if (exists && S_ISDIR(status.st_mode)) {
        error = "cannot write '" + path + "': it is a folder";
        return nullptr;
    }
    if (exists && !S_ISREG(status.st_mode)) {
        error = "cannot write '" + path + "': it is neither a regular file, a FIFO nor a character device";
        return nullptr;
    }
    // mkstemps creates the file exclusively under a name nobody else has, so no file of the user's
    // is ever opened but the target.
    std::string pattern = folderOf(target) + "/." + nameOf(target) + ".XXXXXX.partial";
    const int fd = mkostemps(pattern.data(), int(std::strlen(".partial")), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        return nullptr;
    }
    file->temporary_ = pattern;
    const mode_t mode = exists ? (status.st_mode & 07777) : permissionsForNewFile();
    if (fchmod(fd, mode) != 0 || !(file->stream_ = fdopen(fd, "wb"))) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        close(fd);
        return nullptr; // the destructor removes the temporary file
    }
    return file;
}

DemoOutputFile::~DemoOutputFile() {
    if (stream_ && ownsStream_) {
        std::fclose(stream_);
    }
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
    }
}

bool DemoOutputFile::fail(std::string& error, const std::string& what) const {
    error = "cannot write '" + path_ + "': " + what;
    return false;
}

bool DemoOutputFile::commit(std::string& error) {
    if (!stream_) {
        return fail(error, "it is not open");
    }
    const bool flushed = std::fflush(stream_) == 0 && !std::ferror(stream_);
    const int flushError = errno;
    if (ownsStream_) {
        const bool closed = std::fclose(stream_) == 0;
        stream_ = nullptr;
        if (!flushed || !closed) {
            return fail(error, std::strerror(flushed ? errno : flushError));
        }
    } else if (!flushed) {
        return fail(error, std::strerror(flushError));
    }
    if (!temporary_.empty()) {
        if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
            return fail(error, std::strerror(errno));
        }
        temporary_.clear();
    }
    return true;
}
