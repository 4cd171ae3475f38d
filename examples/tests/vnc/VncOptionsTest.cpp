/*
 * Checks how the viewer's command line becomes a server address, a set of options and a password.
 * The address tests feed text to VncServerAddress::parse and compare the host and port it yields,
 * or look for a fragment of the message it leaves in `error`. The option tests do the same one
 * level up, where a server argument that does not parse comes back as a message quoting the
 * argument with the reason after it. The password test covers VncReadPassword, which takes a file
 * path and falls back on an environment variable when that path is empty.
 */
#include "examples/kqdrawing-vnc/VncOptions.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(VncServerAddressTest, ReadsEveryFormAUserWrites) {
    struct Case {
        const char* text;
        const char* host;
        int port;
    };
    for (const Case& c : {
             // One colon gives a display, counted from port 5900, so "example:1" is 5901; two
             // colons give the port itself, so "example::5999" stays 5999. With nothing before the
             // colon, as in ":2", the host is localhost.
             Case{"example", "example", 5900},
             Case{"example:1", "example", 5901},
             Case{"example::5999", "example", 5999},
             Case{":2", "localhost", 5902},
             Case{"127.0.0.1::6050", "127.0.0.1", 6050},
             Case{"[::1]", "::1", 5900},
             Case{"[::1]:3", "::1", 5903},
             Case{"[::1]::6050", "::1", 6050},
             Case{"[fe80::2:1]::5901", "fe80::2:1", 5901},
             Case{"[fe80::1%lo]:1", "fe80::1%lo", 5901},
             Case{"[::ffff:127.0.0.1]:0", "::ffff:127.0.0.1", 5900},
             // Bare, an IPv6 address is the host: its last group is no display and no port.
             Case{"::1", "::1", 5900},
             Case{"fe80::1", "fe80::1", 5900},
             Case{"fe80::1%lo", "fe80::1%lo", 5900},
             Case{"2001:db8::5901", "2001:db8::5901", 5900},
             Case{"::ffff:127.0.0.1", "::ffff:127.0.0.1", 5900},
             Case{"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 5900},
         }) {
        std::string error;
        const auto address = VncServerAddress::parse(c.text, error);
        // An assertion rather than an expectation, since the lines below dereference the result;
        // the first form that fails to parse ends the test.
        ASSERT_TRUE(address) << c.text << ": " << error;
        EXPECT_EQ(c.host, address->host) << c.text;
        EXPECT_EQ(c.port, address->port) << c.text;
    }
    // Said back as it can be given again.
    std::string error;
    // Display 3 comes back as "::5903", with two colons: after a single one, 5903 would be read as
    // a display and give port 11803.
    EXPECT_EQ("[::1]::5903", VncServerAddress::parse("[::1]:3", error)->description());
    EXPECT_EQ("[fe80::1]::5900", VncServerAddress::parse("fe80::1", error)->description());
    EXPECT_EQ("example::5903", VncServerAddress::parse("example:3", error)->description());
}

TEST(VncServerAddressTest, RefusesMalformedFormsSayingWhatIsWrong) {
    struct Case {
        const char* text;
        const char* words;
    };
    for (const Case& c : {
             // The highest display is 59635 because 5900 + 59635 = 65535, the last port. Text with
             // a second "::" is no IPv6 address, so it is cut at the first: "fe80::1::5901" leaves
             // '1::5901' as the port, and that is what the message quotes.
             Case{"", "empty"},
             Case{"host:", "display after ':' is a whole number from 0 to 59635, not ''"},
             Case{"host:x", "not 'x'"},
             Case{"host:99999", "from 0 to 59635, not '99999'"},
             Case{"host::0", "port after '::' is a whole number from 1 to 65535, not '0'"},
             Case{"host::65536", "from 1 to 65535, not '65536'"},
             Case{"a::1::2", "not '1::2'"},
             Case{"x:y::5901", "an IPv6 address before a display or a port goes in brackets"},
             Case{"fe80::1::5901", "not '1::5901'"},
             Case{"[::1", "the '[' before an IPv6 address has no ']'"},
             Case{"[::1:1", "has no ']'"},
             Case{"[]:1", "no address in the brackets"},
             Case{"[host]:1", "'host' in the brackets is not an IPv6 address"},
             Case{"[127.0.0.1]:1", "not an IPv6 address"},
             Case{"[::g]:1", "not an IPv6 address"},
             Case{"[[::1]]:1", "not an IPv6 address"},
             Case{"[::1]x", "after ']' comes :DISPLAY or ::PORT, not 'x'"},
             Case{"[::1]]:1", "not ']:1'"},
             Case{"[::1]:", "not ''"},
             Case{"[::1]::", "not ''"},
             Case{"[::1]:1:2", "not '1:2'"},
             Case{"[::1]::5901:", "not '5901:'"},
             Case{"[::1]::70000", "from 1 to 65535, not '70000'"},
         }) {
        // A new string for each case, so that words left by an earlier refusal cannot satisfy the
        // search below.
        std::string error;
        EXPECT_FALSE(VncServerAddress::parse(c.text, error)) << c.text;
        EXPECT_NE(std::string::npos, error.find(c.words)) << c.text << ": " << error;
    }
}

TEST(VncOptionsTest, ReadsEveryOption) {
    std::string error;
    // The arguments come without a program name. --headless and --view-only take no value, while
    // "zrle raw" is one argument with a space in it.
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
    // -1 lies outside the 0 to 9 that --quality accepts, so it cannot be confused with a level
    // asked for, such as the 0 above.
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
          Case{{"host::65536"}, "'host::65536' is not a server (the port after '::' is a whole number"},
          Case{{"x:y::1"}, "with an IPv6 address in brackets like [::1]:1"},
          Case{{"host", "--frobnicate"}, "unknown option"},
          Case{{"host", "--password", "sesame"}, "never taken on the command line"},
          Case{{"host", "--password=sesame"}, "never taken on the command line"}}) {
        std::string error;
        EXPECT_FALSE(VncOptions::parse(c.arguments, error));
        EXPECT_NE(std::string::npos, error.find(c.words)) << error;
        // Checked on every case, though it matters for the last two: a password given as its own
        // argument or after '=' must not be echoed in the refusal.
        EXPECT_EQ(std::string::npos, error.find("sesame")) << error;
    }
    // The hint about brackets comes where an IPv6 address was meant, not after HOST::PORT.
    std::string error;
    EXPECT_FALSE(VncOptions::parse({"host::70000"}, error));
    EXPECT_EQ(std::string::npos, error.find("IPv6")) << error;
}

TEST(VncOptionsTest, PasswordComesFromTheFileFirstThenTheEnvironment) {
    // The process id in the name keeps test runs going on at the same time from sharing a file.
    const std::string file =
        std::filesystem::temp_directory_path() / ("kq-vnc-pw-" + std::to_string(getpid()));
    // The stream is a temporary, closed at the end of the statement, so the text is in the file
    // before it is read. Only the first line counts as the password.
    std::ofstream(file) << "from-file\nsecond line\n";
    // Set before the file is read, so that both sources hold a password and the file is seen to
    // win.
    setenv("KQ_VNC_PASSWORD", "from-environment", 1);
    std::optional<std::string> password;
    std::string error;
    ASSERT_TRUE(VncReadPassword(file, password, error)) << error;
    EXPECT_EQ("from-file", password.value_or(""));
    ASSERT_TRUE(VncReadPassword("", password, error)) << error;
    EXPECT_EQ("from-environment", password.value_or(""));
    unsetenv("KQ_VNC_PASSWORD");
    ASSERT_TRUE(VncReadPassword("", password, error)) << error;
    // No password from either source is a success with an empty optional. The variable still held
    // "from-environment" from the call before, so this also shows that the old value is cleared.
    EXPECT_FALSE(password);

    // A file that was named but cannot be read is a failure, unlike the empty path above.
    EXPECT_FALSE(VncReadPassword(file + "-missing", password, error));
    EXPECT_NE(std::string::npos, error.find("cannot read the password file")) << error;
    // Opening the file again truncates it, leaving an empty first line, which is refused rather
    // than taken as an empty password.
    std::ofstream(file) << "\n";
    EXPECT_FALSE(VncReadPassword(file, password, error));
    EXPECT_NE(std::string::npos, error.find("holds no password")) << error;
    std::filesystem::remove(file);
}

} // namespace
