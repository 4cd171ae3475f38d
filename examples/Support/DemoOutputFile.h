#pragma once
// A file the example tools write, opened so that writing it touches nothing but the file named:
// "-" is standard output; a FIFO or a character device is written straight; a symbolic link is
// followed to its target, which is written in its place; a regular file (or a new one) is written
// to a temporary file created exclusively, under a unique name, in the same folder, and renamed
// over the target only when everything is written, so that a failed write leaves the old file as it
// was and no new file behind. A replaced file keeps its permissions.
//
// Owned by whoever opened it; one thread at a time. Dropped without commit, it removes its
// temporary file.

#include <cstdio>
#include <memory>
#include <string>

class DemoOutputFile {
public:
    // Null with the reason in words when the path cannot be written.
    static std::unique_ptr<DemoOutputFile> open(const std::string& path, std::string& error);
    ~DemoOutputFile();
    DemoOutputFile(const DemoOutputFile&) = delete;
    DemoOutputFile& operator=(const DemoOutputFile&) = delete;

    FILE* stream() const { return stream_; }
    // Flushes what was written and puts it in place; false with the reason in words.
    bool commit(std::string& error);

private:
    DemoOutputFile() = default;
    bool fail(std::string& error, const std::string& what) const;

    std::string path_;      // as the user named it, for messages
    std::string target_;    // the file written, symbolic links followed
    std::string temporary_; // empty when written straight
    FILE* stream_ = nullptr;
    bool ownsStream_ = true; // false for standard output
};
