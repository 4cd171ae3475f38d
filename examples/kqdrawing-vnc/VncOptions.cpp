/*
 * Turns command-line text into checked values and finds the password. VncOptions::parse walks the
 * arguments once, converts each option's value, and hands whatever is not an option to
 * VncServerAddress::parse; the first argument that fails ends the walk. Both parsers answer
 * nothing on failure and leave a message for the user in `error`. VncReadPassword stands apart: it
 * takes the file name the options hold and may succeed without finding any password.
 */
#include "examples/kqdrawing-vnc/VncOptions.h"

#include "examples/Support/DemoArgumentReader.h"
#include "examples/Support/DemoOptionParsing.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netdb.h>

namespace {

// Digits only, so a sign, a space or a trailing letter is refused, while leading zeros pass ("007"
// is 7). At most six digits reach atoi, which keeps the value far inside an int: "999999" converts
// and is then refused by the range.
std::optional<int> wholeNumber(const std::string& text, int low, int high) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int value = std::atoi(text.c_str());
    if (value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

} // namespace

namespace {

// Numeric only, a zone ("fe80::1%eth0") allowed: nothing is looked up here.
bool isIPv6Literal(const std::string& text) {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    // The flag makes getaddrinfo fail on a host name instead of asking a resolver. The result list
    // exists only on success, so only that path frees it.
    if (text.empty() || getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0) {
        return false;
    }
    freeaddrinfo(found);
    return true;
}

} // namespace

// Cuts the text from the right: the port or display is read and removed from `rest`, and what is
// left is the host. "[::1]:1" gives host "::1" and rest ":1", so display 1 and port 5901; ":1"
// leaves no host and becomes localhost on 5901.
std::optional<VncServerAddress> VncServerAddress::parse(const std::string& text, std::string& error) {
    VncServerAddress address;
    if (text.empty()) {
        error = "it is empty";
        return std::nullopt;
    }
    // An IPv6 address holds colons of its own: alone it may stand bare, and with a display or a
    // port it comes in brackets, after which the rest is read as after any other host.
    if (text[0] != '[' && text.find(':') != text.rfind(':') && isIPv6Literal(text)) {
        // The port keeps its default of 5900. Even "::5901" ends here, since it is a valid IPv6
        // address by itself: a host, not a port.
        address.host = text;
        return address;
    }
    std::string host, rest = text;
    if (text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) {
            error = "the '[' before an IPv6 address has no ']' after it";
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        if (!isIPv6Literal(host)) {
            error = host.empty() ? "there is no address in the brackets"
                                 : "'" + host + "' in the brackets is not an IPv6 address";
            return std::nullopt;
        }
        rest = text.substr(close + 1);
        // Catches text stuck to the bracket, such as "[::1]5901", which would otherwise be left in
        // `rest` and dropped in favour of the bracketed host.
        if (!rest.empty() && rest[0] != ':') {
            error = "after ']' comes :DISPLAY or ::PORT, not '" + rest + "'";
            return std::nullopt;
        }
    }
    const size_t doubleColon = rest.find("::");
    const size_t colon = rest.find(':');
    // The double colon is tried first because a single colon is found in it too: "host::5901"
    // would otherwise be read as the display ":5901" and refused.
    if (doubleColon != std::string::npos) {
        const std::string portText = rest.substr(doubleColon + 2);
        const auto port = wholeNumber(portText, 1, 65535);
        if (!port) {
            error = "the port after '::' is a whole number from 1 to 65535, not '" + portText + "'";
            return std::nullopt;
        }
        address.port = *port;
        rest = rest.substr(0, doubleColon);
    } else if (colon != std::string::npos) {
        const std::string displayText = rest.substr(colon + 1);
        // The upper bound keeps the sum below within a port number: display 59635 gives exactly
        // 65535.
        const auto display = wholeNumber(displayText, 0, 65535 - 5900);
        if (!display) {
            error = "the display after ':' is a whole number from 0 to " + std::to_string(65535 - 5900) +
                    ", not '" + displayText + "'";
            return std::nullopt;
        }
        address.port = 5900 + *display;
        rest = rest.substr(0, colon);
    }
    // Reached with a colon left when the tail was a good port but the host before it has colons,
    // as in "1:2:3:4:5:6:7:8::5901".
    if (rest.find(':') != std::string::npos) {
        error = "an IPv6 address before a display or a port goes in brackets, like [::1]:1";
        return std::nullopt;
    }
    address.host = !host.empty() ? host : !rest.empty() ? rest : "localhost";
    return address;
}

// Brackets go on only where the host holds a colon, and the port is always written, so host "::1"
// with port 5901 reads "[::1]::5901", a form parse accepts again.
std::string VncServerAddress::description() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + "::" + std::to_string(port);
}

// The defaults and ranges in this text are written out by hand. A change to a member of
// VncOptions, to kDefaultHeadlessSeconds or to a range checked in parse has to be made here as
// well.
const char* VncOptions::usage() {
    return "usage: kqdrawing-vnc HOST[:DISPLAY] | HOST::PORT [options]\n"
           "  (an IPv6 address in brackets as the HOST: [::1]:1, [fe80::2]::5901; alone it may stand\n"
           "  bare, ::1 or fe80::2, for port 5900)\n"
           "  --password-file F   VNC password from the first line of F (else from $KQ_VNC_PASSWORD)\n"
           "  --view fit|1:1|integer  scaled to the window (default), one pixel per point (clipped\n"
           "                      where the window is smaller), or the largest whole ratio that fits\n"
           "  --scale F           backing scale factor of the window (default: the display's)\n"
           "  --window WxH        window size in points (default: the remote screen's, where it fits)\n"
           "  --headless          draw into an off-screen window even when a display is there\n"
           "  --seconds N         run for N seconds (default: until the window closes; 5 headless)\n"
           "  --snapshot FILE.png write the window image at the end (also after an error)\n"
           "  --view-only         send no pointer or key events\n"
           "  --encodings LIST    encodings to ask for, best first (default \"tight zrle hextile copyrect "
           "raw\")\n"
           "  --compress N        compression level 0-9 for Tight and ZRLE\n"
           "  --quality N         allow lossy JPEG in Tight at quality 0-9 (default: lossless)\n"
           "  --fps N             frames per second the window draws at most (default 60)\n"
           "  --timeout N         seconds a server may keep a connection or a message waiting (default 10)\n"
           "  --protocol-log      echo libvncclient's own messages to standard error\n";
}

std::optional<VncOptions> VncOptions::parse(const std::vector<std::string>& arguments, std::string& error) {
    VncOptions options;
    bool haveServer = false;
    DemoArgumentReader in(arguments, error);
    // Shared by --compress and --quality. A minus sign is refused, so the -1 that means "not
    // given" cannot be typed.
    const auto level = [](const std::string& text) {
        return wholeNumber(text, 0, 9);
    };
    const auto points = [](const std::string& text) -> std::optional<NSSize> {
        const auto size = DemoParseSize(text);
        return size ? std::optional(NSSize{double(size->width), double(size->height)}) : std::nullopt;
    };
    while (in.next()) {
        const std::string& option = in.argument();
        bool ok = true;
        if (option == "--help" || option == "-h") {
            // Reading goes on after --help, so a bad argument behind it still fails the parse.
            options.help = true;
        } else if (option == "--headless") {
            options.headless = true;
        } else if (option == "--view-only") {
            options.viewOnly = true;
        } else if (option == "--protocol-log") {
            // The password test that follows has to stay ahead of the branch for unknown options,
            // which quotes its argument: "--password=abc" would be printed there.
            // "--password-file" does not match the prefix, having '-' where '=' is looked for.
            options.protocolLog = true;
        } else if (option == "--password" || option.rfind("--password=", 0) == 0 || option == "--passwd") {
            // Said without repeating what follows, which may be the password itself.
            error = "a password is never taken on the command line; use --password-file or KQ_VNC_PASSWORD";
            ok = false;
        } else if (option == "--password-file") {
            ok = in.text(options.passwordFile, "a file name");
        } else if (option == "--snapshot") {
            ok = in.text(options.snapshot, "a file name");
        } else if (option == "--encodings") {
            ok = in.text(options.encodings, "a list of encodings");
        } else if (option == "--view") {
            ok = in.value(options.view, VncViewModeNamed, "fit, 1:1 or integer");
        } else if (option == "--window") {
            ok = in.value(options.window, points, "WIDTHxHEIGHT in points, like 1280x800");
        } else if (option == "--timeout") {
            const auto seconds = [](const std::string& text) {
                // Zero is refused, so the command line cannot ask for a timeout of no seconds.
                return wholeNumber(text, 1, 3600);
            };
            ok = in.value(options.timeoutSeconds, seconds, "whole seconds from 1 to 3600");
        } else if (option == "--compress") {
            ok = in.value(options.compressLevel, level, "a whole number from 0 to 9");
        } else if (option == "--quality") {
            ok = in.value(options.qualityLevel, level, "a whole number from 0 to 9");
        } else if (option == "--scale") {
            ok = in.value(options.scale, DemoPositiveNumberAtMost(8), "a number above 0 and at most 8");
        } else if (option == "--seconds") {
            ok = in.value(options.seconds, DemoParsePositiveNumber, "a number above 0");
        } else if (option == "--fps") {
            ok = in.value(options.fps, DemoPositiveNumberAtMost(1000), "a number above 0 and at most 1000");
        } else if (!option.empty() && option[0] == '-') {
            error = "unknown option '" + option + "'";
            ok = false;
        } else if (haveServer) {
            error = "one server only, not both '" + options.server.host + "' and '" + option + "'";
            ok = false;
        } else {
            std::string why;
            const auto server = VncServerAddress::parse(option, why);
            if (server) {
                options.server = *server;
                haveServer = true;
            } else {
                // More colons than HOST::PORT holds: an IPv6 address, meant with a display or a port.
                const bool v6 = option.find('[') != std::string::npos ||
                                std::count(option.begin(), option.end(), ':') > 2;
                // The bracket hint depends on the colon count: "fe80::1::5901" has four and gets
                // it, "host:1:2" has two and does not.
                error = "'" + option + "' is not a server (" + why +
                        "): give HOST, HOST:DISPLAY or HOST::PORT" +
                        (v6 ? std::string(", with an IPv6 address in brackets like [::1]:1") : std::string());
                ok = false;
            }
        }
        if (!ok) {
            return std::nullopt;
        }
    }
    // Help alone needs no server; the address then keeps its defaults.
    if (!haveServer && !options.help) {
        error = "which server? give HOST:DISPLAY or HOST::PORT";
        return std::nullopt;
    }
    return options;
}

// A named file decides alone: when it fails, the environment is not tried. The password is reset
// first, so a false answer never leaves an earlier one in place.
bool VncReadPassword(const std::string& passwordFile, std::optional<std::string>& password,
                     std::string& error) {
    password.reset();
    if (!passwordFile.empty()) {
        std::ifstream in(passwordFile);
        if (!in) {
            error = "cannot read the password file '" + passwordFile + "': " + std::strerror(errno);
            return false;
        }
        std::string line;
        std::getline(in, line);
        // getline removes only the '\n', so a file with CRLF line ends would leave a '\r' in the
        // password. It goes before the empty test, so a first line of just "\r\n" counts as empty.
        // Spaces are kept as part of the password.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            error = "the password file '" + passwordFile + "' holds no password on its first line";
            return false;
        }
        password = line;
        return true;
    }
    // A variable that is set but empty gives an empty password rather than none;
    // VncSession::getPassword treats the two alike.
    if (const char* fromEnvironment = std::getenv("KQ_VNC_PASSWORD"); fromEnvironment != nullptr) {
        password = std::string(fromEnvironment);
    }
    return true;
}
