// kq-vnc-hostile-server SCENARIO: a VNC server on libvncserver's server side, on a loopback port of
// its own, that serves one viewer a good 64 x 48 frame and then breaks the rules the way the
// scenario says:
//   edges         a rectangle reaching past the right and bottom edges
//   huge-desktop  a desktop size of 65535 x 65535
//   big-desktop   a desktop size of 10000 x 10000, within the device's limit but not the memory budget
//   cursor-short  a cursor shape of 200 x 200 pixels followed by far fewer bytes, then it closes
//   close-mid     the start of a full-frame rectangle, then it closes
//   stall-mid     the start of a full-frame rectangle, then silence
//   alpha-cursor  no break: a 4 x 4 cursor with alpha, half-transparent red with its hotspot at
//                 (1, 2), and the pointer at (20, 10)
//   alpha-huge    a cursor with alpha of 2000 x 2000 pixels, data and all
//   cursor-until-click  no break: the cursor of alpha-cursor, taken away (an empty cursor) once a
//                 pointer button is pressed
// It writes "listening PORT" once it accepts connections and ends by itself after 20 seconds.

#include "VncLoopbackServer.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <rfb/rfb.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

void put16(std::vector<char>& out, uint16_t v) {
    out.push_back(char(v >> 8));
    out.push_back(char(v & 0xff));
}

void put32(std::vector<char>& out, uint32_t v) {
    put16(out, uint16_t(v >> 16));
    put16(out, uint16_t(v & 0xffff));
}

// A framebuffer update header and one rectangle header.
std::vector<char> update(int x, int y, int w, int h, uint32_t encoding) {
    std::vector<char> out{char(rfbFramebufferUpdate), 0};
    put16(out, 1);
    put16(out, uint16_t(x));
    put16(out, uint16_t(y));
    put16(out, uint16_t(w));
    put16(out, uint16_t(h));
    put32(out, encoding);
    return out;
}

// Set by the pointer events of the viewer: a button went down.
bool buttonPressed = false;

} // namespace

int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "";
    rfbLogEnable(getenv("KQ_HOSTILE_LOG") != nullptr);
    std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 4);
    // B, G, R, unused: the frame the viewer must keep showing.
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = frame.data() + (size_t(y) * kWidth + x) * 4;
            p[0] = uint8_t(x * 4);
            p[1] = uint8_t(y * 5);
            p[2] = uint8_t((x ^ y) * 3);
            p[3] = 0;
        }
    }
    rfbScreenInfoPtr screen = VncLoopbackScreen(kWidth, kHeight, frame.data());
    if (screen == nullptr) {
        std::fprintf(stderr, "kq-vnc-hostile-server: no memory for the screen\n");
        return 1;
    }
    screen->alwaysShared = TRUE;
    screen->ptrAddEvent = [](int buttonMask, int, int, rfbClientPtr) {
        buttonPressed |= buttonMask != 0;
    };
    const int port = VncListenOnFreeLoopbackPort(screen);
    if (port == 0) {
        std::fprintf(stderr, "kq-vnc-hostile-server: cannot listen on a free loopback port\n");
        return 1;
    }
    std::printf("listening %d\n", port);
    std::fflush(stdout);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    Clock::time_point normalSince{};
    bool done = false;
    while (Clock::now() - start < std::chrono::seconds(20)) {
        rfbProcessEvents(screen, 10000);
        rfbClientIteratorPtr clients = rfbGetClientIterator(screen);
        rfbClientPtr client = rfbClientIteratorNext(clients);
        rfbReleaseClientIterator(clients);
        if (client == nullptr || client->state != rfbClientRec::RFB_NORMAL) {
            continue;
        }
        if (done) {
            if (scenario == "cursor-until-click" && buttonPressed) {
                buttonPressed = false;
                std::vector<char> none = update(0, 0, 0, 0, uint32_t(-314));
                put32(none, rfbEncodingRaw);
                rfbWriteExact(client, none.data(), int(none.size()));
            }
            continue;
        }
        // The good frame goes out first, and is shown, before anything goes wrong.
        if (normalSince == Clock::time_point{}) {
            normalSince = Clock::now();
        }
        if (Clock::now() - normalSince < std::chrono::milliseconds(700)) {
            continue;
        }
        done = true;
        std::vector<char> message;
        bool closeAfter = false;
        if (scenario == "edges") {
            message = update(kWidth - 8, kHeight - 8, 32, 32, rfbEncodingRaw);
            message.resize(message.size() + 32 * 32 * 4, char(0x7f));
        } else if (scenario == "huge-desktop") {
            message = update(0, 0, 65535, 65535, rfbEncodingNewFBSize);
        } else if (scenario == "big-desktop") {
            message = update(0, 0, 10000, 10000, rfbEncodingNewFBSize);
        } else if (scenario == "cursor-short") {
            message = update(0, 0, 200, 200, rfbEncodingRichCursor);
            message.resize(message.size() + 1000, char(0x55));
            closeAfter = true;
        } else if (scenario == "alpha-cursor" || scenario == "cursor-until-click") {
            message = update(1, 2, 4, 4, uint32_t(-314));
            put32(message, rfbEncodingRaw);
            for (int i = 0; i < 16; ++i) { // premultiplied: red 255 at alpha 128 is 128
                message.insert(message.end(), {char(128), 0, 0, char(128)});
            }
            const std::vector<char> pointer = update(20, 10, 0, 0, rfbEncodingPointerPos);
            message.insert(message.end(), pointer.begin(), pointer.end());
        } else if (scenario == "alpha-huge") {
            message = update(0, 0, 2000, 2000, uint32_t(-314));
            put32(message, rfbEncodingRaw);
            message.resize(message.size() + size_t(2000) * 2000 * 4, char(0x40));
        } else if (scenario == "close-mid" || scenario == "stall-mid") {
            message = update(0, 0, kWidth, kHeight, rfbEncodingRaw);
            message.resize(message.size() + kWidth * kHeight * 2, char(0x33));
            closeAfter = scenario == "close-mid";
        }
        rfbWriteExact(client, message.data(), int(message.size()));
        if (closeAfter) {
            // Only our direction closes, and what the viewer still sends is read until it hangs
            // up: a socket closed with unread bytes resets the connection, and the viewer could
            // then see a failed write instead of the end of the stream it is asked about.
            shutdown(client->sock, SHUT_WR);
            const auto until = Clock::now() + std::chrono::seconds(3);
            char sink[4096];
            while (Clock::now() < until) {
                pollfd wait{client->sock, POLLIN, 0};
                if (poll(&wait, 1, 100) > 0 && read(client->sock, sink, sizeof sink) <= 0) {
                    break;
                }
            }
            rfbCloseClient(client);
            rfbProcessEvents(screen, 0);
            break;
        }
    }
    rfbShutdownServer(screen, TRUE);
    screen->frameBuffer = nullptr;
    rfbScreenCleanup(screen);
    return 0;
}
