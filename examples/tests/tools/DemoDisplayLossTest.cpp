// The X server killed under the running demo, as a crashed or closed display session would: the
// demo ends at once with one plain line and exit code 1, and still writes the snapshot it was asked
// for from its last good frame. In the tsan build a thread left running or a race on the way out
// changes the exit code, so the same test holds the teardown to that.

#include "Support/KQTestFiles.h"
#include "Support/X11ThrowawayDisplay.h"
#include "examples/Support/DemoPNG.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

} // namespace

TEST(DemoDisplayLoss, TheDemoEndsWithinASecondSaysSoPlainlyAndWritesItsSnapshot) {
    X11ThrowawayDisplay display;
    if (display.name().empty()) {
        GTEST_SKIP() << "no Xvfb to start on :170 to :179";
    }
    const fs::path directory = fs::temp_directory_path() / ("kq-display-loss-" + std::to_string(getpid()));
    fs::create_directories(directory);
    const fs::path out = directory / "stdout";
    const fs::path err = directory / "stderr";
    const fs::path snapshot = directory / "last.png";

    const std::string tool = KQ_TOOLS_DIR "/kqdrawing-demo";
    const std::string displayVariable = "DISPLAY=" + display.name();
    std::vector<std::string> arguments{
        tool,        "--size", "320x200",    "--scale",        "1", "--fps", "30",
        "--seconds", "60",     "--snapshot", snapshot.string()};
    std::vector<char*> argv;
    for (auto& a : arguments) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment{displayVariable};
    for (char** e = environ; *e; ++e) {
        if (std::string(*e).rfind("DISPLAY=", 0) != 0) {
            environment.emplace_back(*e);
        }
    }
    std::vector<char*> envp;
    for (auto& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t demo = -1;
    ASSERT_EQ(0, posix_spawn(&demo, tool.c_str(), &files, nullptr, argv.data(), envp.data()));
    posix_spawn_file_actions_destroy(&files);

    // Up and drawing: its first progress line comes a second after it starts.
    const auto upBy = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < upBy && KQTestReadFile(out).find("frames") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(KQTestReadFile(out).find("on the X display"), std::string::npos)
        << KQTestReadFile(out) << KQTestReadFile(err);

    display.kill();
    const auto killed = Clock::now();
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(demo, &status, WNOHANG)) == 0 &&
           Clock::now() - killed < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto took = Clock::now() - killed;
    if (ended == 0) {
        ::kill(demo, SIGKILL);
        waitpid(demo, &status, 0);
        FAIL() << "the demo did not end after its display was killed";
    }
    EXPECT_LT(took, kX11ClientEndsWithin) << std::chrono::duration<double>(took).count() << " s";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << KQTestReadFile(err);
    EXPECT_EQ(WEXITSTATUS(status), 1) << KQTestReadFile(err);
    EXPECT_EQ(KQTestReadFile(err), "kqdrawing-demo: the X display closed\n");

    DemoImage image;
    std::string error;
    ASSERT_TRUE(DemoPNG::read(snapshot.string(), image, error)) << error << "\n" << KQTestReadFile(out);
    EXPECT_EQ(image.width, 320);
    EXPECT_EQ(image.height, 200);
    std::size_t lit = 0;
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        lit += image.pixels[i] | image.pixels[i + 1] | image.pixels[i + 2] ? 1 : 0;
    }
    EXPECT_GT(lit, image.pixels.size() / 8) << "the snapshot holds no frame";
    fs::remove_all(directory);
}
