/*
 * Gathers the lines libvncclient reports through its two hooks in one short list behind a lock,
 * and turns a list taken from it into the sentence the user reads. The hooks write to the list on
 * the thread that reports, and take swaps it out whole. The sentence makers touch none of that
 * shared state: they look for lower-case phrases in the lines they are given, and the first test
 * that matches decides, so the order of the tests is part of the result.
 */
#include "examples/kqdrawing-vnc/VncClientLog.h"

#include "examples/kqdrawing-vnc/VncOptions.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <rfb/rfbclient.h>

namespace {

std::mutex logLock;
std::vector<std::string> logLines; // since the last take, the latest few
// Atomic because install writes it without taking logLock.
std::atomic<bool> echoLog{false};

// Text past 511 characters is cut off, since vsnprintf never writes beyond the array.
void keepLogLine(const char* format, ...) {
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    std::string text(line);
    // One line per report, whatever the server's words held.
    for (char& c : text) {
        // The cast matters: iscntrl is undefined for a negative char, which bytes above 127 may
        // be.
        c = std::iscntrl(static_cast<unsigned char>(c)) ? ' ' : c;
    }
    // A final newline is already a space here, so "failed\n" has become "failed " and is trimmed
    // to "failed".
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    if (text.empty()) {
        return;
    }
    std::lock_guard lock(logLock);
    if (echoLog) {
        std::fprintf(stderr, "libvncclient: %s\n", text.c_str());
    }
    // At 64 lines the oldest goes first, because the last lines explain a failure best.
    if (logLines.size() >= 64) {
        logLines.erase(logLines.begin());
    }
    logLines.push_back(text);
}

std::string lower(const std::string& text) {
    std::string lowered = text;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return lowered;
}

// `words` must be in lower case, since only `text` is lowered.
bool contains(const std::string& text, const char* words) {
    return lower(text).find(words) != std::string::npos;
}

bool anyContains(const std::vector<std::string>& lines, const char* words) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return contains(line, words); });
}

} // namespace

void VncClientLog::install(bool echo) {
    echoLog = echo;
    rfbClientLog = keepLogLine;
    rfbClientErr = keepLogLine;
    take();
}

std::vector<std::string> VncClientLog::take() {
    std::lock_guard lock(logLock);
    std::vector<std::string> lines;
    lines.swap(logLines);
    return lines;
}

std::string VncClientLog::reasonIn(const std::vector<std::string>& lines) {
    // Walks backwards, so the latest line that says something specific wins.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (!contains(*line, "unable to connect") && !contains(*line, "connect to vnc server")) {
            return *line;
        }
    }
    return "";
}

std::string VncClientLog::connectFailure(const VncServerAddress& server, const std::vector<std::string>& said,
                                         double seconds, unsigned timeoutSeconds, bool hadPassword) {
    const std::string where = server.description();
    const std::string reason = reasonIn(said);
    if (anyContains(said, "getaddrinfo") || anyContains(said, "couldn't convert")) {
        return "cannot find the host '" + server.host + "'" +
               (reason.empty() ? std::string() : " (" + reason + ")");
    }
    if (anyContains(said, "connectclienttotcpaddr") && !anyContains(said, "protocol version")) {
        // Half a second of slack: with a limit of 5 s, a failure after 4.4 s reads as refused and
        // one after 4.6 s as no answer.
        return seconds + 0.5 < double(timeoutSeconds)
                   ? "cannot connect to " + where +
                         ": the connection was refused (is a VNC server listening there?)"
                   : "cannot connect to " + where + ": no answer in " + std::to_string(timeoutSeconds) + " s";
    }
    // Must come before the plain authentication test below, which would otherwise claim that a
    // password never given was refused.
    if (anyContains(said, "reading password failed") ||
        (!hadPassword && anyContains(said, "authentication fail"))) {
        return "the server at " + where + " wants a password: give --password-file or set KQ_VNC_PASSWORD";
    }
    if (anyContains(said, "authentication fail")) {
        return "the server at " + where + " refused the password";
    }
    if (anyContains(said, "timed out") || anyContains(said, "timeout")) {
        return "the server at " + where + " stopped answering during the handshake";
    }
    // Takes the case without a reason too, so the last sentence always has words to quote.
    if (anyContains(said, "closed connection") || reason.empty()) {
        return "the server at " + where + " closed the connection during the handshake";
    }
    return "the server at " + where + " broke the protocol during the handshake (" + reason + ")";
}

std::string VncClientLog::messageFailure(const std::vector<std::string>& lines) {
    const std::string said = reasonIn(lines);
    if (anyContains(lines, "timeout") || anyContains(lines, "timed out")) {
        return "stopped in the middle of a message";
    }
    // Looks only at the last telling line, whereas the timeout test above searches them all.
    if (said.empty() || contains(said, "read") || contains(said, "eof") || contains(said, "closed")) {
        return "closed the connection";
    }
    return "broke the protocol (" + said + ")";
}
