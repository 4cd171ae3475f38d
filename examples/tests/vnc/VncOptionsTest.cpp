#include "examples/kqdrawing-vnc/VncOptions.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(VncServerAddressTest, ReadsDisplaysPortsAndBareHosts) {
    struct Case {
        const char* text;
        const char* host;
        int port;
    };
    for (const Case& c :
         {Case{"example:1", "example", 5901}, Case{"example::5999", "example", 5999},
          Case{"example", "example", 5900}, Case{":2", "localhost", 5902},
          Case{"127.0.0.1::6050", "127.0.0.1", 6050}, Case{"[::1]:3", "::1", 5903},
          Case{"[::1]::6050", "::1", 6050}, Case{"[::1]", "::1", 5900},
          Case{"[fe80::2:1]::5901", "fe80::2:1", 5901}, Case{"[fe80::1%lo]:1", "fe80::1%lo", 5901},
          Case{"[::ffff:127.0.0.1]:0", "::ffff:127.0.0.1", 5900}}) {
        const auto address = VncServerAddress::parse(c.text);
        ASSERT_TRUE(address) << c.text;
        EXPECT_EQ(c.host, address->host) << c.text;
        EXPECT_EQ(c.port, address->port) << c.text;
    }
    for (const char* bad : {"", "host:", "host:x", "host::0", "host::65536", "host:99999", "a::1::2", "[::1",
                            "[]:1", "[::1]:", "[::1]::", "[::1]x", "[::1]:1:2", "[::1]::5901:", "[host]:1",
                            "[127.0.0.1]:1", "[::1]]:1", "[[::1]]:1", "[::g]:1"}) {
        EXPECT_FALSE(VncServerAddress::parse(bad)) << bad;
    }
    // Said back as it can be given again.
    EXPECT_EQ("[::1]::5903", VncServerAddress::parse("[::1]:3")->description());
    EXPECT_EQ("example::5903", VncServerAddress::parse("example:3")->description());
}

TEST(VncOptionsTest, ReadsEveryOption) {
    std::string error;
    const auto options = VncOptions::parse(
        {"host:3",     "--view",     "integer", "--scale",    "1.5",   "--window",        "640x400",
         "--headless", "--seconds",  "2",       "--snapshot", "a.png", "--view-only",     "--encodings",
         "zrle raw",   "--compress", "9",       "--quality",  "0",     "--password-file", "pw"},
        error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(5903, options->server.port);
    EXPECT_EQ(VncViewMode::Integer, options->view);
    EXPECT_EQ(1.5, options->scale);
    EXPECT_EQ(640, options->window.width);
    EXPECT_TRUE(options->headless);
    EXPECT_EQ(2, options->seconds);
    EXPECT_EQ("a.png", options->snapshot);
    EXPECT_TRUE(options->viewOnly);
    EXPECT_EQ("zrle raw", options->encodings);
    EXPECT_EQ(9, options->compressLevel);
    EXPECT_EQ(0, options->qualityLevel);
    EXPECT_EQ("pw", options->passwordFile);

    const auto defaults = VncOptions::parse({"host"}, error);
    ASSERT_TRUE(defaults) << error;
    EXPECT_EQ(VncViewMode::Fit, defaults->view);
    EXPECT_EQ(-1, defaults->qualityLevel) << "lossless unless asked";
}

TEST(VncOptionsTest, RefusesBadLinesInPlainWordsAndNeverRepeatsAPassword) {
    struct Case {
        std::vector<std::string> arguments;
        const char* words;
    };
    for (const Case& c :
         {Case{{}, "which server"}, Case{{"a", "b"}, "one server only"},
          Case{{"host", "--view", "stretch"}, "--view wants fit, 1:1 or integer"},
          Case{{"host", "--quality", "10"}, "from 0 to 9"},
          Case{{"host", "--scale", "0"}, "--scale wants a number above 0"},
          Case{{"host", "--window", "big"}, "--window wants WIDTHxHEIGHT"},
          Case{{"host:x"}, "is not a server"}, Case{{"[::1:1"}, "an IPv6 address in brackets like [::1]:1"},
          Case{{"host", "--frobnicate"}, "unknown option"},
          Case{{"host", "--password", "sesame"}, "never taken on the command line"},
          Case{{"host", "--password=sesame"}, "never taken on the command line"}}) {
        std::string error;
        EXPECT_FALSE(VncOptions::parse(c.arguments, error));
        EXPECT_NE(std::string::npos, error.find(c.words)) << error;
        EXPECT_EQ(std::string::npos, error.find("sesame")) << error;
    }
}

TEST(VncOptionsTest, PasswordComesFromTheFileFirstThenTheEnvironment) {
    const std::string file =
        std::filesystem::temp_directory_path() / ("kq-vnc-pw-" + std::to_string(getpid()));
    std::ofstream(file) << "from-file\nsecond line\n";
    setenv("KQ_VNC_PASSWORD", "from-environment", 1);
    std::optional<std::string> password;
    std::string error;
    ASSERT_TRUE(VncReadPassword(file, password, error)) << error;
    EXPECT_EQ("from-file", password.value_or(""));
    ASSERT_TRUE(VncReadPassword("", password, error)) << error;
    EXPECT_EQ("from-environment", password.value_or(""));
    unsetenv("KQ_VNC_PASSWORD");
    ASSERT_TRUE(VncReadPassword("", password, error)) << error;
    EXPECT_FALSE(password);

    EXPECT_FALSE(VncReadPassword(file + "-missing", password, error));
    EXPECT_NE(std::string::npos, error.find("cannot read the password file")) << error;
    std::ofstream(file) << "\n";
    EXPECT_FALSE(VncReadPassword(file, password, error));
    EXPECT_NE(std::string::npos, error.find("holds no password")) << error;
    std::filesystem::remove(file);
}

} // namespace
