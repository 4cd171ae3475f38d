#pragma once
// What libvncclient says, kept rather than printed, and the sentences of ours made from it.
// libvncclient reports through two process-wide functions and says little more than that something
// failed; the viewer tells a failure in one sentence of its own with the library's reason in it,
// read from the lines it kept.
//
// Process-wide, like the hooks it installs: every function may be called from any thread (the
// kept lines are behind one lock). The sentences are pure functions of the lines given.

#include <string>
#include <vector>

struct VncServerAddress;

class VncClientLog {
public:
    // Points libvncclient's two report functions here and forgets what was kept before. With `echo`
    // every line also goes to standard error, for finding out why a server misbehaves.
    static void install(bool echo);
    // The lines kept since the last take, the latest few, each one line without control characters.
    static std::vector<std::string> take();

    // libvncclient's last word, without the ones that only say that something failed; empty when
    // it said nothing more.
    static std::string reasonIn(const std::vector<std::string>& lines);
    // Why a connection did not come up, from what libvncclient said while trying and how long it
    // tried: it says only that connect failed, and a refusal is what fails at once.
    static std::string connectFailure(const VncServerAddress& server, const std::vector<std::string>& lines,
                                      double seconds, unsigned timeoutSeconds, bool hadPassword);
    // How the server ended a session in the middle of its messages: the words that follow "the
    // server at HOST::PORT".
    static std::string messageFailure(const std::vector<std::string>& lines);

    VncClientLog() = delete;
};
