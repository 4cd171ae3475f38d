// The tools' files as a user's shell hands them over: pipes in and out, standard output, links and
// files of the user's beside the output, which the tools must never replace or touch.

#include "Support/KQTestFolder.h"
#include "examples/Support/DemoPNG.h"
#include "examples/tests/KQTestPNGFiles.h"
#include "examples/tests/tools/KQToolProcess.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;

class KQDrawingToolsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        DemoImage input(12, 9);
        for (size_t i = 0; i < input.pixels.size(); ++i) {
            input.pixels[i] = (i % 4 == 3) ? 255 : uint8_t(i * 29 + 7);
        }
        input_ = input;
        std::string error;
        ASSERT_TRUE(DemoPNG::write(path("in.png"), input_, error)) << error;
    }
    std::string path(const std::string& name) const { return folder_.path(name); }
    KQToolRun render(const std::string& input, const std::string& output,
                     const KQToolRunOptions& options = {}) {
        return KQRunTool(KQ_TOOLS_DIR "/kqdrawing-render", {input, "-o", output}, folder_.folder().string(),
                         options);
    }
    // The PNG is the input drawn 1:1.
    void expectTheInput(const std::string& file) const {
        DemoImage out;
        std::string error;
        ASSERT_TRUE(DemoPNG::read(file, out, error)) << error;
        EXPECT_EQ(input_.pixels, out.pixels);
    }
    // Every name in the folder, to see that nothing was left or added beside what the test made.
    std::set<std::string> names() const {
        std::set<std::string> all;
        for (const auto& entry : fs::directory_iterator(folder_.folder())) {
            if (entry.path().filename() != "stdout" && entry.path().filename() != "stderr") {
                all.insert(entry.path().filename().string());
            }
        }
        return all;
    }

    KQTestFolder folder_{"kq-files"};
    DemoImage input_;
};

// Feeds a file into a FIFO from a thread once a reader has opened it, giving up after a while so that
// a tool that never opens it cannot hang the test.
std::thread feed(const std::string& fifo, const std::string& bytes) {
    std::signal(SIGPIPE, SIG_IGN); // a reader that stops early is the tool's failure, not the test's end
    return std::thread([fifo, bytes] {
        for (int tries = 0; tries < 2000; ++tries) {
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                size_t done = 0;
                while (done < bytes.size()) {
                    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
                    if (n <= 0) {
                        break;
                    }
                    done += size_t(n);
                }
                close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

TEST_F(KQDrawingToolsFiles, InputIsReadAsAStreamFromAFIFO) {
    ASSERT_EQ(0, mkfifo(path("in.fifo").c_str(), 0600));
    std::thread writer = feed(path("in.fifo"), KQTestReadFile(path("in.png")));
    const KQToolRun r = render(path("in.fifo"), path("out.png"));
    writer.join();
    ASSERT_EQ(0, r.status) << r.err;
    expectTheInput(path("out.png"));
}

TEST_F(KQDrawingToolsFiles, OutputGoesStraightIntoAFIFOAndStandardOutput) {
    ASSERT_EQ(0, mkfifo(path("out.fifo").c_str(), 0600));
    // Opened without waiting, so that a tool that replaces the FIFO instead of writing it cannot
    // leave the reader waiting for ever; it reads until the tool has ended and the pipe is empty.
    const int fd = open(path("out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::atomic<bool> ended{false};
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 20);
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                received.append(buffer, size_t(n));
            } else if (ended) {
                break;
            }
        }
        close(fd);
    });
    const KQToolRun toFifo = render(path("in.png"), path("out.fifo"));
    ended = true;
    reader.join();
    ASSERT_EQ(0, toFifo.status) << toFifo.err;
    struct stat status {};
    ASSERT_EQ(0, lstat(path("out.fifo").c_str(), &status));
    EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "the FIFO was replaced";
    KQTestPNG::save(path("from-fifo.png"), received);
    expectTheInput(path("from-fifo.png"));

    const KQToolRun toStdout = render(path("in.png"), "-");
    ASSERT_EQ(0, toStdout.status) << toStdout.err;
    EXPECT_FALSE(fs::exists(path("-")));
    KQTestPNG::save(path("from-stdout.png"), toStdout.out);
    expectTheInput(path("from-stdout.png"));

    // /dev/stdout on a pipe leads through links to a name no file has: it is written straight.
    const std::string piped = "bash -c 'set -o pipefail; " KQ_TOOLS_DIR "/kqdrawing-render " +
                              path("in.png") + " -o /dev/stdout | cat >" + path("piped.png") + "'";
    EXPECT_EQ(0, std::system(piped.c_str()));
    expectTheInput(path("piped.png"));
}

// A link is followed to its target, which is written in its place; a link to a character device
// writes into the device. The link stays a link.
TEST_F(KQDrawingToolsFiles, SymbolicLinksAreFollowedToTheirTargets) {
    KQTestPNG::save(path("target.png"), "an old picture");
    fs::create_symlink(path("target.png"), path("link.png"));
    fs::create_symlink("/dev/null", path("null.png"));
    fs::create_symlink("later.png", path("dangling.png"));
    for (const char* link : {"link.png", "null.png", "dangling.png"}) {
        const KQToolRun r = render(path("in.png"), path(link));
        EXPECT_EQ(0, r.status) << link << ": " << r.err;
        EXPECT_TRUE(fs::is_symlink(path(link))) << link << " was replaced";
    }
    expectTheInput(path("target.png"));
    expectTheInput(path("later.png"));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_EQ(
        (std::set<std::string>{"in.png", "target.png", "link.png", "null.png", "dangling.png", "later.png"}),
        names());
}

// A regular file is replaced whole, keeping its permissions; files of the user's beside it, even one
// named like a temporary file, are not touched, and nothing is left behind.
TEST_F(KQDrawingToolsFiles, RegularFilesAreReplacedWholeAndNothingElseIsTouched) {
    KQTestPNG::save(path("out.png"), "an old picture");
    fs::permissions(path("out.png"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    KQTestPNG::save(path("out.png.partial"), "the user's own notes");
    const KQToolRun r = render(path("in.png"), path("out.png"));
    ASSERT_EQ(0, r.status) << r.err;
    expectTheInput(path("out.png"));
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
              fs::status(path("out.png")).permissions() & fs::perms::mask);
    EXPECT_EQ("the user's own notes", KQTestReadFile(path("out.png.partial")));

    // A failed write (the input is no PNG) leaves the old file as it was.
    KQTestPNG::save(path("text.png"), "no image");
    const std::string before = KQTestReadFile(path("out.png"));
    EXPECT_EQ(1, render(path("text.png"), path("out.png")).status);
    EXPECT_EQ(before, KQTestReadFile(path("out.png")));
    EXPECT_EQ((std::set<std::string>{"in.png", "out.png", "out.png.partial", "text.png"}), names());

    fs::create_directory(path("folder.png"));
    const KQToolRun folder = render(path("in.png"), path("folder.png"));
    EXPECT_EQ(1, folder.status);
    EXPECT_NE(std::string::npos, folder.err.find("it is a folder")) << folder.err;
}

} // namespace
