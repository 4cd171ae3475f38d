/*
 * Simulates a moving desktop and repaints only the parts that changed. advance builds the Scene
 * for a moment, compares it with painted_, collects dirty rectangles, stores the new scene and
 * then paints the whole stack, back to front, clipped to each rectangle. The paint methods take
 * their state from painted_, so it has to be stored before they run. Painting, dirty tracking and
 * cursor hit testing share the same geometry helpers, which keeps them in agreement. The cursor
 * gets a position and a shape but is not drawn into image_.
 */
#include "examples/Support/DemoDesktop.h"

#include "examples/Support/DemoBitmapFont.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr uint32_t kTitleText = 0xff202020;
constexpr uint32_t kBorder = 0xff3a3a40;
constexpr uint32_t kTitleBar = 0xffe6e6ea;
constexpr uint32_t kTerminalBackground = 0xff12161c;
// Heights and offsets here are in layout units and are multiplied by uiScale_ where they are used.
constexpr int kTitleHeight = 14;
constexpr int kShadow = 3;
// The session has been going for a while: the terminal is full from the first frame.
constexpr long kFirstLine = 400;

// Mixes the bits with wrapping unsigned arithmetic. The result depends on the input alone, so a
// terminal line or photo tile repainted later looks the same as before.
uint32_t hash(uint32_t value) {
    value ^= value >> 16;
    value *= 0x7feb352d;
    value ^= value >> 15;
    value *= 0x846ca68b;
    value ^= value >> 16;
    return value;
}

std::string clockText(int clockSeconds) {
    // The second modulo brings negative times into the day: -1 becomes 86399, shown as 23:59:59.
    const int s = ((clockSeconds % 86400) + 86400) % 86400;
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
    return text;
}

} // namespace

DemoDesktop::DemoDesktop(int width, int height) {
    resize(width, height);
}

// Sizes below one pixel become one. The scale is the smaller of a height and a width estimate:
// 1920 x 1080 gives min(2, 2) = 2, and 3840 x 2160 gives min(4, 5) = 4. The new image stays zeroed
// until the next advance, which clearing paintedOnce_ forces to paint everything.
void DemoDesktop::resize(int width, int height) {
    image_ = DemoImage(std::max(1, width), std::max(1, height));
    uiScale_ = std::max(1, std::min((image_.height + 300) / 600, (image_.width + 400) / 800));
    paintedOnce_ = false;
}

// Picks one of six formats and its figures from the hash of the line number, so no scrollback has
// to be kept. paintTerminal colours a line by its first character, so the leading '$' and "ok"
// matter beyond their wording.
std::string DemoDesktop::terminalLine(long number) {
    if (number < 0) {
        return {};
    }
    const uint32_t h = hash(uint32_t(number));
    char text[128];
    switch (h % 6) {
    case 0:
        std::snprintf(text, sizeof text, "$ tail -n %u /srv/screen/session-%04ld.log", h % 90 + 10,
                      number % 9973);
        break;
    case 1:
        std::snprintf(text, sizeof text, "[%9.3f] encoder: frame %ld, %u rects, %u KiB", number * 0.125,
                      number, h % 17 + 1, h % 900 + 24);
        break;
    case 2:
        std::snprintf(text, sizeof text, "[%9.3f] cursor: shape %u changed, %ux%u", number * 0.125, h % 3,
                      32u << (h % 2), 32u << (h % 2));
        break;
    case 3:
        std::snprintf(text, sizeof text, "drwxr-xr-x  %u remote staff %6u Dec %2u %02u:%02u capture_%ld",
                      h % 9 + 1, h % 65536, h % 28 + 1, h % 24, h % 60, number);
        break;
    case 4:
        // The precision cuts the bar to one mark per five percent while the field stays 20 wide:
        // 57% prints 11 marks and 9 spaces.
        std::snprintf(text, sizeof text, "  %3u%% [%-20.*s] %u/%u tiles", h % 101, int(h % 101 / 5),
                      "####################", h % 512, 512u);
        break;
    default:
        std::snprintf(text, sizeof text, "ok: link %u.%u ms, loss %u.%02u%%, jitter %u us", h % 40, h % 10,
                      h % 2, h % 100, h % 800);
        break;
    }
    return text;
}

// Computes the scene from its arguments and the screen size without touching painted_, so advance
// can compare old and new.
DemoDesktop::Scene DemoDesktop::sceneAt(double seconds, int clockSeconds) const {
    const int w = width(), h = height(), s = uiScale_;
    const int top = 16 * s;
    // Enforces a minimum size, then keeps the frame on the screen and below the menu bar. If the
    // window is larger than the space left, the upper limit falls back to the lower one, because
    // std::clamp needs them in order; the frame then sticks out and painting clips it.
    auto placed = [&](double x, double y, double fw, double fh) {
        const int frameWidth = std::max(int(fw), 40 * s);
        const int frameHeight = std::max(int(fh), (kTitleHeight + 20) * s);
        const int maxX = std::max(0, w - frameWidth);
        const int maxY = std::max(top, h - frameHeight);
        return DemoRect{std::clamp(int(std::lround(x)), 0, maxX), std::clamp(int(std::lround(y)), top, maxY),
                        frameWidth, frameHeight};
    };
    Scene scene;
    // The order is the stacking order, bottom first. The terminal has to stay at index 0, where
    // advance looks for it; its place does not depend on the time, so it does not drift.
    scene.windows.push_back(
        {Kind::Terminal, "Terminal: tail -f session.log", placed(w * 0.04, h * 0.10, w * 0.52, h * 0.58)});
    scene.windows.push_back({Kind::Photos, "Screens",
                             placed(w * (0.55 + 0.15 * std::sin(seconds * 0.9)),
                                    h * (0.30 + 0.16 * std::sin(seconds * 0.7 + 1.0)), w * 0.30, h * 0.32)});
    scene.windows.push_back({Kind::Notes, "Notes",
                             placed(w * (0.30 + 0.24 * std::sin(seconds * 0.5 + 2.0)),
                                    h * (0.55 + 0.12 * std::cos(seconds * 0.8)), w * 0.26, h * 0.30)});
    scene.lastLine = kFirstLine + long(std::floor(std::max(0.0, seconds) / kLineSeconds));
    scene.caretOn = std::fmod(std::max(0.0, seconds), 1.0) < 0.5;
    scene.clockSeconds = clockSeconds;
    return scene;
}

std::vector<DemoRect> DemoDesktop::advance(double seconds, int clockSeconds) {
    const Scene next = sceneAt(seconds, clockSeconds);
    std::vector<DemoRect> dirty;
    if (!paintedOnce_) {
        dirty.push_back(image_.bounds());
    } else {
        for (size_t i = 0; i < next.windows.size(); ++i) {
            // A moved window dirties its old footprint, to uncover what lay beneath, and its new
            // one. The old one can be computed with the current uiScale_ because a resize goes
            // through the full repaint instead.
            if (next.windows[i].frame != painted_.windows[i].frame) {
                DemoAddDirtyRect(dirty, footprint(painted_.windows[i]).intersection(image_.bounds()));
                DemoAddDirtyRect(dirty, footprint(next.windows[i]).intersection(image_.bounds()));
            }
        }
        const DemoRect terminal = contentOf(next.windows[0]);
        if (next.lastLine != painted_.lastLine) {
            DemoAddDirtyRect(dirty, terminal.intersection(image_.bounds()));
        }
        if (next.caretOn != painted_.caretOn) {
            // The caret sits after the last line; when the lines moved the whole terminal is dirty.
            DemoAddDirtyRect(dirty, terminalCaret(terminal).intersection(image_.bounds()));
        }
        // Comparing the texts rather than the numbers ignores differences that don't show, such as
        // times exactly a day apart.
        if (clockText(next.clockSeconds) != clockText(painted_.clockSeconds)) {
            DemoAddDirtyRect(dirty, menuClock().intersection(image_.bounds()));
            DemoAddDirtyRect(dirty, clockWidget().intersection(image_.bounds()));
        }
    }
    // From here on painted_ describes the new scene; the comparisons above needed the old one, and
    // paint and placeCursor need this one.
    painted_ = next;
    paintedOnce_ = true;
    for (const DemoRect& rect : dirty) {
        paint(rect);
    }
    placeCursor(seconds);
    return dirty;
}

// Goes from back to front. The wallpaper must come first because it overwrites the clip with
// opaque pixels: shadows and the clock panel are blended, and would darken further if laid over
// their own earlier result.
void DemoDesktop::paint(const DemoRect& clip) {
    paintWallpaper(clip);
    paintClockWidget(clip);
    for (const Window& window : painted_.windows) {
        paintWindow(window, clip);
    }
    paintMenuBar(clip);
}

void DemoDesktop::paintWallpaper(const DemoRect& clip) {
    const DemoRect area = clip.intersection(image_.bounds());
    const int band = 40 * uiScale_;
    for (int y = area.y; y < area.maxY(); ++y) {
        // A vertical gradient from night blue to teal, crossed by faint diagonal bands.
        const int t = y * 256 / std::max(1, height());
        const int r = 18 + (8 - 18) * t / 256, g = 36 + (104 - 36) * t / 256, b = 92 + (118 - 92) * t / 256;
        uint8_t* p = image_.pixel(area.x, y);
        for (int x = area.x; x < area.maxX(); ++x, p += 4) {
            // The bands follow absolute screen coordinates, not the clip's corner, so a partial
            // repaint joins its surroundings without a seam.
            const int lift = ((x + y) / band) % 2 == 0 ? 0 : 7;
            p[0] = uint8_t(b + lift);
            p[1] = uint8_t(g + lift);
            p[2] = uint8_t(r + lift);
            p[3] = 255;
        }
    }
}

void DemoDesktop::paintMenuBar(const DemoRect& clip) {
    const int s = uiScale_;
    const DemoRect bar = menuBar();
    if (!bar.intersects(clip)) {
        return;
    }
    image_.fillRect(bar, 0xff1d1e24, clip);
    DemoBitmapFont::drawText(image_, 8 * s, 2 * s, "Remote   File   Edit   View   Window   Help", 0xffececec,
                             s, clip);
    const DemoRect clock = menuClock();
    DemoBitmapFont::drawText(image_, clock.x, clock.y, clockText(painted_.clockSeconds), 0xffffffff, s, clip);
}

// Measured on a sample text of eight characters, the length clockText gives for every time.
// advance marks this same rectangle dirty, so the text drawn must not outgrow it.
DemoRect DemoDesktop::menuClock() const {
    const int s = uiScale_;
    const int textWidth = DemoBitmapFont::textWidth("00:00:00", s);
    return {width() - textWidth - 8 * s, 2 * s, textWidth, DemoBitmapFont::kCellHeight * s};
}

// Anchored to the bottom right corner with text at four times the normal scale. On a small screen
// it can reach past the left or top edge, so advance intersects it with the image bounds.
DemoRect DemoDesktop::clockWidget() const {
    const int s = uiScale_, big = 4 * s;
    const int w = DemoBitmapFont::textWidth("00:00:00", big) + 16 * s;
    const int h = DemoBitmapFont::kCellHeight * big + 12 * s;
    return {width() - w - 16 * s, height() - h - 16 * s, w, h};
}

void DemoDesktop::paintClockWidget(const DemoRect& clip) {
    const DemoRect panel = clockWidget();
    if (!panel.intersects(clip)) {
        return;
    }
    const int s = uiScale_;
    image_.blendRect(panel, 0x70000000, clip);
    DemoBitmapFont::drawText(image_, panel.x + 8 * s, panel.y + 6 * s, clockText(painted_.clockSeconds),
                             0xfff4f4f4, 4 * s, clip);
}

// Must cover every pixel paintWindow can touch, shadow included; anything outside it would be left
// behind as a trail when the window moves.
DemoRect DemoDesktop::footprint(const Window& window) const {
    const DemoRect& f = window.frame;
    return {f.x, f.y, f.width + kShadow * uiScale_, f.height + kShadow * uiScale_};
}

DemoRect DemoDesktop::titleBar(const Window& window) const {
    const DemoRect& f = window.frame;
    return {f.x + 1, f.y + 1, f.width - 2, kTitleHeight * uiScale_};
}

// What remains inside the border, which is one pixel at any scale, and below the title bar. At
// scale 2 a frame 200 high has a 28 pixel title and 200 - 2 - 28 = 170 pixels of content.
DemoRect DemoDesktop::contentOf(const Window& window) const {
    const DemoRect& f = window.frame;
    const int title = kTitleHeight * uiScale_;
    return {f.x + 1, f.y + 1 + title, f.width - 2, f.height - 2 - title};
}

void DemoDesktop::paintWindow(const Window& window, const DemoRect& clip) {
    if (!footprint(window).intersects(clip)) {
        return;
    }
    const int s = uiScale_;
    const DemoRect& f = window.frame;
    // The shadow falls right and below; the frame covers the rest of it.
    image_.blendRect({f.x + kShadow * s, f.maxY(), f.width, kShadow * s}, 0x48000000, clip);
    // This strip ends where the bottom one starts, so the corner they share is darkened only once.
    image_.blendRect({f.maxX(), f.y + kShadow * s, kShadow * s, f.height - kShadow * s}, 0x48000000, clip);
    // Fills the whole frame; the title bar and the content painted over it leave one pixel showing
    // as the border.
    image_.fillRect(f, kBorder, clip);
    const DemoRect bar = titleBar(window);
    image_.fillRect(bar, kTitleBar, clip);
    const uint32_t buttons[3] = {0xffe5534b, 0xfff0b429, 0xff3fb950};
    for (int i = 0; i < 3; ++i) {
        image_.fillRect({bar.x + 5 * s + i * 12 * s, bar.y + 3 * s, 8 * s, 8 * s}, buttons[i], clip);
    }
    const int titleWidth = DemoBitmapFont::textWidth(window.title, s);
    // Centred, but starting no less than 44 units in, to clear the buttons, whose last one ends at
    // 5 + 24 + 8 = 37. Clipping to the bar keeps a long title off the content.
    DemoBitmapFont::drawText(image_, bar.x + std::max(44 * s, (bar.width - titleWidth) / 2), bar.y + 1 * s,
                             window.title, kTitleText, s, clip.intersection(bar));
    const DemoRect content = contentOf(window);
    const DemoRect inside = clip.intersection(content);
    switch (window.kind) {
    case Kind::Terminal:
        paintTerminal(content, inside);
        break;
    case Kind::Photos:
        paintPhotos(content, inside);
        break;
    case Kind::Notes:
        paintNotes(content, inside);
        break;
    }
}

// Repeats the row and column arithmetic of paintTerminal, and the two must change together or the
// caret leaves the end of the text. It reads painted_.lastLine, so during the comparison in
// advance it still refers to the previous scene.
DemoRect DemoDesktop::terminalCaret(const DemoRect& content) const {
    const int s = uiScale_, line = DemoBitmapFont::kCellHeight * s, margin = 4 * s;
    const int rows = std::max(1, (content.height - 2 * margin) / line);
    const int columns = std::max(1, (content.width - 2 * margin) / (DemoBitmapFont::kCellWidth * s));
    // Long lines are cut one column short, which leaves the last column for the caret.
    const int length = std::min(int(terminalLine(painted_.lastLine).size()), columns - 1);
    return DemoRect{content.x + margin + length * DemoBitmapFont::kCellWidth * s,
                    content.y + margin + (rows - 1) * line + s, 5 * s, 9 * s}
        .intersection(content);
}

void DemoDesktop::paintTerminal(const DemoRect& content, const DemoRect& clip) {
    if (clip.isEmpty()) {
        return;
    }
    const int s = uiScale_, line = DemoBitmapFont::kCellHeight * s, margin = 4 * s;
    image_.fillRect(content, kTerminalBackground, clip);
    const int rows = std::max(1, (content.height - 2 * margin) / line);
    const size_t columns =
        size_t(std::max(1, (content.width - 2 * margin) / (DemoBitmapFont::kCellWidth * s)));
    for (int row = 0; row < rows; ++row) {
        // The last line sits on the bottom row: with 20 rows and lastLine 408, row 0 shows 389 and
        // row 19 shows 408.
        const long number = painted_.lastLine - (rows - 1) + row;
        const int y = content.y + margin + row * line;
        if (number < 0 || !clip.intersects({content.x, y, content.width, line})) {
            continue;
        }
        std::string text = terminalLine(number);
        const uint32_t colour = text[0] == '$' ? 0xff7ee787 : text[0] == 'o' ? 0xff79c0ff : 0xffc9d1d9;
        // columns is at least 1, so the unsigned subtraction cannot wrap.
        if (text.size() > columns - 1) {
            text.resize(columns - 1);
        }
        DemoBitmapFont::drawText(image_, content.x + margin, y, text, colour, s, clip);
    }
    if (painted_.caretOn) {
        image_.fillRect(terminalCaret(content), 0xffd0d0d0, clip);
    }
}

void DemoDesktop::paintPhotos(const DemoRect& content, const DemoRect& clip) {
    if (clip.isEmpty()) {
        return;
    }
    const int s = uiScale_, tile = 22 * s, gap = 3 * s;
    image_.fillRect(content, 0xff2b2d33, clip);
    // The loops run while a tile still starts inside the content, so the last row and column may
    // be cut off by the clip. The 22 unit pitch includes the 3 unit gap, leaving tiles of 19.
    for (int row = 0; content.y + gap + row * tile < content.maxY(); ++row) {
        for (int column = 0; content.x + gap + column * tile < content.maxX(); ++column) {
            const uint32_t h = hash(uint32_t(row * 131 + column));
            // Each channel runs from 0x40 to 0x40 + 0x9f = 0xdf, so it cannot carry into the next
            // one. The hash takes the tile's row and column, so the colours travel with the
            // window.
            const uint32_t colour = 0xff000000 | (0x40 + h % 0xa0) << 16 | (0x40 + (h >> 8) % 0xa0) << 8 |
                                    (0x40 + (h >> 16) % 0xa0);
            const DemoRect cell{content.x + gap + column * tile, content.y + gap + row * tile, tile - gap,
                                tile - gap};
            image_.fillRect(cell, colour, clip.intersection(content));
        }
    }
}

// Used for both painting and hit testing, so the hand cursor appears exactly over the drawn
// buttons. They start at 4, 40, 76 and 112 units.
std::vector<DemoRect> DemoDesktop::notesButtons(const DemoRect& content) const {
    const int s = uiScale_;
    std::vector<DemoRect> buttons;
    for (int i = 0; i < 4; ++i) {
        buttons.push_back({content.x + 4 * s + i * 36 * s, content.y + 3 * s, 32 * s, 13 * s});
    }
    return buttons;
}

void DemoDesktop::paintNotes(const DemoRect& content, const DemoRect& clip) {
    if (clip.isEmpty()) {
        return;
    }
    const int s = uiScale_;
    image_.fillRect(content, 0xfffbfbf8, clip);
    image_.fillRect({content.x, content.y, content.width, 19 * s}, 0xffeceef1, clip);
    // Indexed by the buttons from notesButtons, so there must be a label for each of them.
    const char* labels[4] = {"Bold", "Link", "Send", "Undo"};
    const std::vector<DemoRect> buttons = notesButtons(content);
    for (size_t i = 0; i < buttons.size(); ++i) {
        image_.fillRect(buttons[i], 0xffc8d3e0, clip);
        DemoBitmapFont::drawText(image_, buttons[i].x + 4 * s, buttons[i].y + 1 * s, labels[i], 0xff1f2328, s,
                                 clip.intersection(buttons[i]));
    }
    const char* lines[] = {"Viewer checklist:",         "- screen scales sharply",
                           "- only changed tiles sent", "- cursor keeps its alpha",
                           "- resolution changes live", "- clock ticks every second"};
    for (size_t i = 0; i < std::size(lines); ++i) {
        DemoBitmapFont::drawText(image_, content.x + 6 * s, content.y + (23 + int(i) * 12) * s, lines[i],
                                 i == 0 ? 0xff0b3d91 : 0xff333333, s, clip);
    }
}

// Needs the new scene in painted_, since the shape comes from the window under the hot spot. A
// pointer set by the caller is clamped to the last pixel; without one the cursor swings between 4%
// and 96% of the width and 6% and 94% of the height.
void DemoDesktop::placeCursor(double seconds) {
    if (pointer_) {
        cursorX_ = std::clamp(pointer_->first, 0.0, double(width() - 1));
        cursorY_ = std::clamp(pointer_->second, 0.0, double(height() - 1));
    } else {
        cursorX_ = std::floor(width() * (0.5 + 0.46 * std::sin(seconds * 0.61)));
        cursorY_ = std::floor(height() * (0.5 + 0.44 * std::sin(seconds * 0.83 + 0.5)));
    }
    const int x = int(cursorX_), y = int(cursorY_);
    cursorShape_ = DemoCursorShape::Arrow;
    // Searches from the top window down and stops at the first frame hit, so covered windows have
    // no say. Its border and the title bar right of the buttons keep the arrow.
    for (auto it = painted_.windows.rbegin(); it != painted_.windows.rend(); ++it) {
        if (!it->frame.contains(x, y)) {
            continue;
        }
        const DemoRect bar = titleBar(*it);
        const DemoRect content = contentOf(*it);
        if (DemoRect{bar.x, bar.y, 41 * uiScale_, bar.height}.contains(x, y)) {
            cursorShape_ = DemoCursorShape::Hand;
        } else if (content.contains(x, y)) {
            if (it->kind == Kind::Terminal) {
                cursorShape_ = DemoCursorShape::TextBeam;
            } else if (it->kind == Kind::Photos) {
                cursorShape_ = DemoCursorShape::Hand;
            } else {
                const auto buttons = notesButtons(content);
                const bool onButton = std::any_of(buttons.begin(), buttons.end(),
                                                  [&](const DemoRect& b) { return b.contains(x, y); });
                cursorShape_ = onButton ? DemoCursorShape::Hand : DemoCursorShape::TextBeam;
            }
        }
        break;
    }
}
