#pragma once
// The "remote computer" of the demo: a desktop with a menu bar and clock, a terminal whose text
// scrolls, two windows that drift about, and a mouse cursor whose shape follows what it is over.
// It paints into its own BGRA buffer and tells which rectangles changed since the last call, the
// way a remote-screen server sends updates. What is on screen is a function of the time alone, so
// painting only the changed rectangles gives exactly the picture a full repaint would.
//
// Owned by the thread that plays the server; not thread-safe. Readers of image() must hold the
// owner's buffer lock.

#include "examples/Support/DemoCursorShapes.h"
#include "examples/Support/DemoImage.h"

#include <optional>
#include <string>
#include <vector>

class DemoDesktop {
public:
    DemoDesktop(int width, int height);

    int width() const { return image_.width; }
    int height() const { return image_.height; }
    const DemoImage& image() const { return image_; }

    // Brings the screen to the given moment: `seconds` since the session began drives the motion,
    // `clockSeconds` (seconds since midnight) the clock. Answers the rectangles painted, none
    // overlapping, all inside the screen; everything after a resize.
    std::vector<DemoRect> advance(double seconds, int clockSeconds);
    // The remote screen changes resolution; the next advance repaints it all.
    void resize(int width, int height);

    // Where the user's pointer is, in screen pixels; without one the cursor wanders by itself.
    void setPointer(std::optional<std::pair<double, double>> pointer) { pointer_ = pointer; }
    // The cursor's hot spot in screen pixels (top-left origin) and its shape, as of the last advance.
    double cursorX() const { return cursorX_; }
    double cursorY() const { return cursorY_; }
    DemoCursorShape cursorShape() const { return cursorShape_; }

    // Pixels per unit of the desktop's own layout, so that a 4K screen is not full of tiny text.
    int uiScale() const { return uiScale_; }
    // The text of one terminal line; a new line scrolls in every kLineSeconds.
    static std::string terminalLine(long number);
    static constexpr double kLineSeconds = 0.125;

private:
    enum class Kind { Terminal, Photos, Notes };
    struct Window {
        Kind kind;
        const char* title;
        DemoRect frame;
    };
    struct Scene {
        std::vector<Window> windows;
        long lastLine = -1;
        bool caretOn = false;
        int clockSeconds = -1;
    };

    Scene sceneAt(double seconds, int clockSeconds) const;
    void paint(const DemoRect& clip);
    void paintWallpaper(const DemoRect& clip);
    void paintMenuBar(const DemoRect& clip);
    void paintClockWidget(const DemoRect& clip);
    void paintWindow(const Window& window, const DemoRect& clip);
    void paintTerminal(const DemoRect& content, const DemoRect& clip);
    void paintPhotos(const DemoRect& content, const DemoRect& clip);
    void paintNotes(const DemoRect& content, const DemoRect& clip);
    DemoRect footprint(const Window& window) const;
    DemoRect titleBar(const Window& window) const;
    DemoRect contentOf(const Window& window) const;
    DemoRect menuBar() const { return {0, 0, width(), 16 * uiScale_}; }
    DemoRect menuClock() const;
    DemoRect clockWidget() const;
    DemoRect terminalCaret(const DemoRect& content) const;
    std::vector<DemoRect> notesButtons(const DemoRect& content) const;
    void placeCursor(double seconds);

    DemoImage image_;
    int uiScale_ = 1;
    bool paintedOnce_ = false;
    Scene painted_;
    Scene next_;
    std::optional<std::pair<double, double>> pointer_;
    double cursorX_ = 0;
    double cursorY_ = 0;
    DemoCursorShape cursorShape_ = DemoCursorShape::Arrow;
};
