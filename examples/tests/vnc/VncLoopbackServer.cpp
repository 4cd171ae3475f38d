#include "VncLoopbackServer.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

rfbScreenInfoPtr VncLoopbackScreen(int width, int height, uint8_t* pixels) {
    int noArguments = 0;
    rfbScreenInfoPtr screen = rfbGetScreen(&noArguments, nullptr, width, height, 8, 3, 4);
    if (screen == nullptr) {
        return nullptr;
    }
    screen->serverFormat.redShift = 16;
    screen->serverFormat.greenShift = 8;
    screen->serverFormat.blueShift = 0;
    screen->frameBuffer = reinterpret_cast<char*>(pixels);
    screen->autoPort = FALSE;
    screen->ipv6port = 0;
    screen->listenInterface = htonl(INADDR_LOOPBACK);
    screen->cursor = nullptr; // so that the frame is all a snapshot shows
    return screen;
}

int VncListenOnFreeLoopbackPort(rfbScreenInfoPtr screen) {
    // The port is asked for with a socket of our own, which lets go of it just before the server
    // takes it; another process may take it in between, so it is tried a few times.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof bound;
        const bool found = probe >= 0 &&
                           bind(probe, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 &&
                           getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
        if (probe >= 0) {
            close(probe);
        }
        if (!found) {
            return 0;
        }
        screen->port = ntohs(bound.sin_port);
        rfbInitServer(screen);
        if (screen->listenSock != RFB_INVALID_SOCKET) {
            return screen->port;
        }
        rfbShutdownServer(screen, TRUE);
    }
    return 0;
}
