#pragma once
// The command line of kqdrawing-vnc, and where its password comes from. Parsing answers the options
// or a message saying in plain words what was wrong. A password is never taken on the command line
// (other users of the machine can read it there): it comes from a file or from KQ_VNC_PASSWORD.
// Plain values and pure functions, apart from reading the password file.

#include "Platform/AppKit/NSGeometry.h"
#include "examples/kqdrawing-vnc/VncViewTransform.h"

#include <optional>
#include <string>
#include <vector>

struct VncServerAddress {
    std::string host = "localhost";
    int port = 5900;

    // "HOST", "HOST:DISPLAY" (port 5900 + DISPLAY), "HOST::PORT", ":DISPLAY" for this machine; an
    // IPv6 address as the host in brackets, "[::1]", "[::1]:1" or "[::1]::5901" (held without
    // them), or bare when nothing follows it: "fe80::1" and "::1" are hosts on port 5900, not a
    // host and a port, which is why a display or a port after an IPv6 address needs the brackets.
    // Nothing, with what is wrong in `error`, for anything else.
    static std::optional<VncServerAddress> parse(const std::string& text, std::string& error);
    std::string description() const; // "HOST::PORT", "[IPV6]::PORT"
};

struct VncOptions {
    VncServerAddress server;
    std::string passwordFile;
    double scale = 0; // backing scale factor; 0 takes the display's
    VncViewMode view = VncViewMode::Fit;
    NSSize window = NSZeroSize; // points; zero: follow the remote screen
    bool headless = false;
    double seconds = 0; // 0: until the window is closed or the server ends; kDefaultHeadlessSeconds headless
    std::string snapshot;
    bool viewOnly = false;
    bool protocolLog = false;
    std::string encodings = "tight zrle hextile copyrect raw";
    int compressLevel = -1; // 0..9; -1 leaves it to the server
    int qualityLevel = -1;  // 0..9 allows lossy JPEG at that quality; -1 keeps every pixel exact
    double fps = 60;
    unsigned timeoutSeconds = 10; // a silent server counts as stalled after this long
    bool help = false;

    static constexpr double kDefaultHeadlessSeconds = 5;

    static std::optional<VncOptions> parse(const std::vector<std::string>& arguments, std::string& error);
    static const char* usage();
};

// The password for VNC authentication: the first line of the password file when one was given,
// else KQ_VNC_PASSWORD when it is set, else none. False, with the reason, when the file cannot be
// read or is empty. The reason never holds the password.
bool VncReadPassword(const std::string& passwordFile, std::optional<std::string>& password,
                     std::string& error);
