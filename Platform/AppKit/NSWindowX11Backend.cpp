#include "Platform/AppKit/NSWindowX11Backend.h"

#include "Platform/Metal/MTLTexture.h"
#if KQ_DEVICE_VULKAN
#include "Platform/Metal/Vulkan/MTLDeviceVulkan.h"
#include "Platform/Metal/Vulkan/VulkanSwapchain.h"
#endif

#include "Platform/AppKit/NSWindow.h"
#include "Platform/AppKit/NSWindowX11Connection.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <poll.h>
#include <sstream>
#include <thread>
#include <utility>
#include <xcb/xcb.h>

namespace {

NSWindowImageRect unite(NSWindowImageRect a, NSWindowImageRect b) {
    if (a.width == 0 || a.height == 0) {
        return b;
    }
    if (b.width == 0 || b.height == 0) {
        return a;
    }
    const NSUInteger x = std::min(a.x, b.x), y = std::min(a.y, b.y);
    return {x, y, std::max(a.x + a.width, b.x + b.width) - x, std::max(a.y + a.height, b.y + b.height) - y};
}

} // namespace

NSWindowX11Backend::NSWindowX11Backend(std::unique_ptr<NSWindowX11Connection> connection)
    : connection_(std::move(connection)) {}

NSWindowX11Backend::~NSWindowX11Backend() {
    // Before the connection closes the window the swapchain presents to.
    std::lock_guard lock(mutex_);
    swapchain_.reset();
    shownTexture_.reset();
}

std::shared_ptr<NSWindowX11Backend> NSWindowX11Backend::create(const Options& options) {
    auto connection = NSWindowX11Connection::open(options.displayName, options.allowSharedMemory);
    if (!connection) {
        return nullptr;
    }
    connection->createWindow(1, 1, options.title);
    return std::shared_ptr<NSWindowX11Backend>(new NSWindowX11Backend(std::move(connection)));
}

CGFloat NSWindowX11Backend::backingScaleFactorForResources(const std::string& resources) {
    std::istringstream lines(resources);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, colon);
        key.erase(std::remove_if(key.begin(), key.end(), [](unsigned char c) { return std::isspace(c); }),
                  key.end());
        if (key != "Xft.dpi") {
            continue;
        }
        const std::string value = line.substr(colon + 1);
        char* end = nullptr;
        const double dpi = std::strtod(value.c_str(), &end);
        if (end == value.c_str() || !std::isfinite(dpi) || dpi <= 0) {
            return 1.0;
        }
        // Displays announce densities like 120 or 144 dpi; a quarter step keeps the factor one a
        // window manager would pick and keeps the image's pixel grid stable.
        return std::clamp(std::round(dpi / 96.0 * 4.0) / 4.0, 0.25, 8.0);
    }
    return 1.0;
}

CGFloat NSWindowX11Backend::displayBackingScaleFactor() const {
    return backingScaleFactorForResources(connection_->resourceDatabase());
}

void NSWindowX11Backend::attachWindow(const std::shared_ptr<NSWindow>& window, bool followsDisplayFactor) {
    window_ = window;
    followsDisplayFactor_ = followsDisplayFactor;
    if (followsDisplayFactor) {
        connection_->watchResources();
    }
    // Read in place: a copy of a large image could fail for want of memory and leave the backend
    // without the window's size.
    window->readWindowImage([&](const NSWindowImage& image) {
        std::lock_guard lock(mutex_);
        if (width_ != image.width || height_ != image.height) {
            width_ = image.width;
            height_ = image.height;
            connection_->resizeBuffer(uint32_t(width_), uint32_t(height_));
        }
        if (width_ > 0 && height_ > 0 && connection_->buffer() != nullptr) {
            for (NSUInteger row = 0; row < height_; ++row) {
                std::memcpy(connection_->buffer() + row * width_ * 4, image.pixelAt(0, row), width_ * 4);
            }
        }
        connection_->resizeWindow(uint32_t(std::max<NSUInteger>(width_, 1)),
                                  uint32_t(std::max<NSUInteger>(height_, 1)));
        configuredWidth_ = width_;
        configuredHeight_ = height_;
    });
    connection_->mapWindow();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!mapped_ && !closed_ && std::chrono::steady_clock::now() < deadline) {
        processEvents();
        if (!mapped_) {
            waitForEvents(0.01);
        }
    }
}

void NSWindowX11Backend::windowImageDidResize(const NSWindowImage& image) {
    std::lock_guard lock(mutex_);
    failure_.clear();
    unsent_ = {};
    shownTexture_.reset();
    width_ = image.width;
    height_ = image.height;
    if (checkConnection()) {
        return;
    }
    connection_->resizeBuffer(uint32_t(width_), uint32_t(height_));
    if (width_ > 0 && height_ > 0) {
        // The window changed size: a new frame or factor on our side, which the X window follows,
        // or the X window's own new size coming back.
        connection_->resizeWindow(uint32_t(width_), uint32_t(height_));
    }
    if (width_ > 0 && height_ > 0 && connection_->buffer() == nullptr) {
        bufferFailedLocked(); // the next change tries again
        return;
    }
    showLocked({0, 0, width_, height_});
}

void NSWindowX11Backend::windowImageDidChange(const NSWindowImage& image, NSWindowImageRect changed) {
    std::lock_guard lock(mutex_);
    failure_.clear();
    shownTexture_.reset();
    if (image.width != width_ || image.height != height_ || checkConnection() || !ensureBufferLocked(image)) {
        return;
    }
    const NSUInteger x = std::min(changed.x, width_), y = std::min(changed.y, height_);
    const NSUInteger w = std::min(changed.width, width_ - x), h = std::min(changed.height, height_ - y);
    if (w == 0 || h == 0) {
        return;
    }
    for (NSUInteger row = y; row < y + h; ++row) {
        std::memcpy(connection_->buffer() + (row * width_ + x) * 4, image.pixelAt(x, row), w * 4);
    }
    showLocked({x, y, w, h});
}

bool NSWindowX11Backend::ensureBufferLocked(const NSWindowImage& image) {
    if (width_ == 0 || height_ == 0) {
        return false;
    }
    if (connection_->buffer() != nullptr) {
        return true;
    }
    if (connection_->resizeBuffer(uint32_t(width_), uint32_t(height_)) == nullptr) {
        bufferFailedLocked();
        return false;
    }
    // A buffer made after the image had its pixels: all of them go to the display.
    for (NSUInteger row = 0; row < height_; ++row) {
        std::memcpy(connection_->buffer() + row * width_ * 4, image.pixelAt(0, row), width_ * 4);
    }
    unsent_ = {0, 0, width_, height_};
    return true;
}

void NSWindowX11Backend::bufferFailedLocked() {
    try {
        failure_ = "the window could not be shown on the display at " + std::to_string(width_) + "x" +
                   std::to_string(height_) + " pixels: no memory for its " +
                   std::to_string(width_ * height_ * 4) +
                   "-byte buffer; it is shown again once the memory is there";
    } catch (const std::bad_alloc&) {
        failure_.clear(); // too little memory even for the words; the next change tries again all the same
    }
}

std::string NSWindowX11Backend::takeFailure() {
    std::lock_guard lock(mutex_);
    return std::exchange(failure_, {});
}

bool NSWindowX11Backend::windowShowsTexture(const std::shared_ptr<MTLTexture>& texture,
                                            const std::vector<NSWindowImageRect>* changed) {
#if KQ_DEVICE_VULKAN
    std::lock_guard lock(mutex_);
    auto device = std::dynamic_pointer_cast<MTLDeviceVulkan>(texture ? texture->device() : nullptr);
    if (!device || !mapped_ || checkConnection() || texture->width() != width_ ||
        texture->height() != height_) {
        return false;
    }
    if (swapchainDevice_ != device) {
        // One try a device: a device that cannot present here leaves every frame to the image.
        swapchainDevice_ = device;
        swapchain_ = VulkanSwapchain::create(device, connection_->xcb(), connection_->window());
    }
    auto* swapchain = static_cast<VulkanSwapchain*>(swapchain_.get());
    // The change builds on what the X window shows only while that is the texture shown last.
    std::vector<VkRect2D> rectangles;
    const bool follows = changed && shownTexture_;
    if (follows) {
        for (const NSWindowImageRect& rect : *changed) {
            rectangles.push_back({{int32_t(std::min<NSUInteger>(rect.x, INT32_MAX)),
                                   int32_t(std::min<NSUInteger>(rect.y, INT32_MAX))},
                                  {uint32_t(std::min<NSUInteger>(rect.width, UINT32_MAX)),
                                   uint32_t(std::min<NSUInteger>(rect.height, UINT32_MAX))}});
        }
    }
    if (!swapchain ||
        !swapchain->present(*texture, uint32_t(width_), uint32_t(height_), follows ? &rectangles : nullptr)) {
        // The window copies the frame into its image and tells us of it; a device lost meanwhile
        // lets it copy nothing, so the frame shown last stays ours to show again from the image.
        if (!device->showsNothingMore()) {
            shownTexture_.reset();
        }
        return false;
    }
    shownTexture_ = texture;
    ++texturesShown_;
    return true;
#else
    (void)texture;
    (void)changed;
    return false;
#endif
}

void NSWindowX11Backend::showLocked(NSWindowImageRect rect) {
    if (!mapped_ || checkConnection()) {
        return; // the first expose shows everything once the window is on screen
    }
    rect = unite(rect, unsent_);
    if (rect.width == 0 || rect.height == 0) {
        return;
    }
    unsent_ = {};
    if (!connection_->put(uint32_t(rect.x), uint32_t(rect.y), uint32_t(rect.width), uint32_t(rect.height))) {
        unsent_ = rect;
        try {
            failure_ = "part of the window could not be sent to the display: no memory for the pixels of a "
                       "request; it is sent with the next change";
        } catch (const std::bad_alloc&) {
            failure_.clear();
        }
    }
    if (!checkConnection()) {
        ++imagesShown_;
        pixelsShown_ += uint64_t(rect.width) * rect.height;
    }
}

bool NSWindowX11Backend::checkConnection() {
    if (displayLost_.load(std::memory_order_acquire)) {
        return true;
    }
    const std::string reason = connection_->failure();
    if (reason.empty()) {
        return false;
    }
    {
        std::lock_guard lock(lostLock_);
        if (displayLostReason_.empty()) {
            displayLostReason_ = reason;
        }
    }
    closed_ = true;
    displayLost_.store(true, std::memory_order_release);
    return true;
}

std::string NSWindowX11Backend::displayLostReason() const {
    std::lock_guard lock(lostLock_);
    return displayLostReason_;
}

void NSWindowX11Backend::setDisplayLostCallback(std::function<void(const std::string&)> callback) {
    std::lock_guard lock(callbackLock_);
    displayLostCallback_ = std::move(callback);
}

bool NSWindowX11Backend::processEvents() {
    std::vector<NSWindowX11KeyEvent> keys;
    std::vector<NSWindowX11PointerEvent> pointers;
    if (!checkConnection()) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_->xcb())) {
            handleEvent(event, keys, pointers);
            std::free(event);
        }
    }
    if (checkConnection()) {
        // Nothing more is asked of the display, and what it sent last is not acted on: its size or
        // factor may be half-read. The host hears of it once.
        if (!displayLostAnnounced_) {
            displayLostAnnounced_ = true;
            std::function<void(const std::string&)> lost;
            {
                std::lock_guard lock(callbackLock_);
                lost = displayLostCallback_;
            }
            if (lost) {
                lost(displayLostReason());
            }
        }
        return false;
    }
    auto window = window_.lock();

    // A new X window size becomes the NSWindow's, in points, outside every lock of ours: the window
    // calls back with its resized image.
    std::function<void(NSSize)> resized;
    NSSize newSize{};
    if (window && resizePending_) {
        resizePending_ = false;
        const CGFloat factor = window->backingScaleFactor();
        NSRect frame = window->frame();
        frame.size = {double(configuredWidth_) / factor, double(configuredHeight_) / factor};
        window->setFrame(frame);
        newSize = frame.size;
        std::lock_guard lock(callbackLock_);
        resized = resizeCallback_;
    }
    if (resized) {
        resized(newSize);
    }
    if (window && resourcesChanged_) {
        resourcesChanged_ = false;
        // The window keeps its size in points; its image, and so the X window, change their pixels.
        const CGFloat factor = displayBackingScaleFactor();
        if (factor != window->backingScaleFactor()) {
            window->setBackingScaleFactor(factor);
        }
    }
    if (exposed_.width > 0 && exposed_.height > 0) {
        bool fromWindow = false;
        {
            std::lock_guard lock(mutex_);
            const NSUInteger x = std::min(exposed_.x, width_), y = std::min(exposed_.y, height_);
            bool presented = false;
#if KQ_DEVICE_VULKAN
            // What the swapchain showed is not in the image's copy here: it is shown again.
            if (shownTexture_ && swapchain_) {
                // The same frame again, all of it: the X window lost what it showed there.
                const std::vector<VkRect2D> unchanged;
                presented =
                    static_cast<VulkanSwapchain*>(swapchain_.get())
                        ->present(*shownTexture_, uint32_t(width_), uint32_t(height_), &unchanged, true);
                // A swapchain that cannot show it again (its device lost, say) leaves the frame to
                // the window's image, which has it.
                fromWindow = !presented;
                if (fromWindow) {
                    shownTexture_.reset();
                }
            }
#endif
            if (!presented && !fromWindow) {
                showLocked(
                    {x, y, std::min(exposed_.width, width_ - x), std::min(exposed_.height, height_ - y)});
            }
        }
        if (fromWindow && window) {
            // The window's lock comes before ours, as when the window tells us of a change.
            window->readWindowImage([&](const NSWindowImage& image) {
                std::lock_guard lock(mutex_);
                if (image.width == width_ && image.height == height_ && !checkConnection() &&
                    ensureBufferLocked(image)) {
                    for (NSUInteger row = 0; row < height_; ++row) {
                        std::memcpy(connection_->buffer() + row * width_ * 4, image.pixelAt(0, row),
                                    width_ * 4);
                    }
                    showLocked({0, 0, width_, height_});
                }
            });
        }
        exposed_ = {};
    }

    if (!keys.empty() || !pointers.empty()) {
        std::function<void(const NSWindowX11KeyEvent&)> keyCallback;
        std::function<void(const NSWindowX11PointerEvent&)> pointerCallback;
        {
            std::lock_guard lock(callbackLock_);
            keyCallback = keyCallback_;
            pointerCallback = pointerCallback_;
        }
        // X counts pixels down from the top-left; the host gets window points up from the bottom.
        const CGFloat factor = window ? window->backingScaleFactor() : 1.0;
        const CGFloat height = double(configuredHeight_);
        for (auto& pointer : pointers) {
            pointer.location = {pointer.location.x / factor, (height - pointer.location.y) / factor};
            if (pointerCallback) {
                pointerCallback(pointer);
            }
        }
        for (const auto& key : keys) {
            if (keyCallback) {
                keyCallback(key);
            }
        }
    }
    connection_->flush();
    return !closed_ && !checkConnection();
}

void NSWindowX11Backend::handleEvent(void* rawEvent, std::vector<NSWindowX11KeyEvent>& keys,
                                     std::vector<NSWindowX11PointerEvent>& pointers) {
    auto* event = static_cast<xcb_generic_event_t*>(rawEvent);
    switch (event->response_type & 0x7f) {
    case XCB_EXPOSE: {
        const auto* e = reinterpret_cast<xcb_expose_event_t*>(event);
        exposed_ = unite(exposed_, {e->x, e->y, e->width, e->height});
        break;
    }
    case XCB_MAP_NOTIFY:
        mapped_ = true;
        exposed_ = unite(exposed_, {0, 0, configuredWidth_, configuredHeight_});
        break;
    case XCB_UNMAP_NOTIFY:
        mapped_ = false;
        break;
    case XCB_CONFIGURE_NOTIFY: {
        const auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(event);
        if (e->window == connection_->window() && e->width > 0 && e->height > 0) {
            configuredWidth_ = e->width;
            configuredHeight_ = e->height;
            // A size the image already has is our own request coming back, or a move.
            std::lock_guard lock(mutex_);
            resizePending_ = e->width != width_ || e->height != height_;
        }
        break;
    }
    case XCB_CLIENT_MESSAGE: {
        const auto* e = reinterpret_cast<xcb_client_message_event_t*>(event);
        if (e->type == connection_->protocolsAtom() && e->data.data32[0] == connection_->deleteWindowAtom()) {
            closed_ = true;
        }
        break;
    }
    case XCB_PROPERTY_NOTIFY: {
        const auto* e = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (followsDisplayFactor_ && e->window == connection_->root() &&
            e->atom == XCB_ATOM_RESOURCE_MANAGER) {
            resourcesChanged_ = true;
        }
        break;
    }
    case XCB_DESTROY_NOTIFY:
        closed_ = true;
        break;
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: {
        const auto* e = reinterpret_cast<xcb_key_press_event_t*>(event);
        keys.push_back({(event->response_type & 0x7f) == XCB_KEY_PRESS, e->detail,
                        connection_->keysym(e->detail, e->state), e->state});
        break;
    }
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: {
        const auto* e = reinterpret_cast<xcb_button_press_event_t*>(event);
        const bool pressed = (event->response_type & 0x7f) == XCB_BUTTON_PRESS;
        pointers.push_back(
            {pressed ? NSWindowX11PointerEvent::Kind::Pressed : NSWindowX11PointerEvent::Kind::Released,
             {double(e->event_x), double(e->event_y)},
             e->detail,
             e->state});
        break;
    }
    case XCB_MOTION_NOTIFY: {
        const auto* e = reinterpret_cast<xcb_motion_notify_event_t*>(event);
        pointers.push_back(
            {NSWindowX11PointerEvent::Kind::Moved, {double(e->event_x), double(e->event_y)}, 0, e->state});
        break;
    }
    case XCB_ENTER_NOTIFY:
    case XCB_LEAVE_NOTIFY: {
        const auto* e = reinterpret_cast<xcb_enter_notify_event_t*>(event);
        const bool entered = (event->response_type & 0x7f) == XCB_ENTER_NOTIFY;
        pointers.push_back(
            {entered ? NSWindowX11PointerEvent::Kind::Entered : NSWindowX11PointerEvent::Kind::Exited,
             {double(e->event_x), double(e->event_y)},
             0,
             e->state});
        break;
    }
    default:
        break;
    }
}

void NSWindowX11Backend::waitForEvents(double seconds) {
    waitForEvents(std::min(seconds, 60.0), -1);
}

void NSWindowX11Backend::waitForEvents(double seconds, int alsoWakeOn) {
    const bool display = !closed_ && !checkConnection();
    pollfd descriptors[2] = {{display ? connection_->fileDescriptor() : -1, POLLIN, 0},
                             {alsoWakeOn, POLLIN, 0}};
    const int timeout = std::isfinite(seconds) ? int(std::clamp(seconds * 1000.0, 0.0, 86400000.0)) : -1;
    if (!display && alsoWakeOn < 0) {
        if (timeout >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
        }
        return; // nothing to wait on: an endless sleep would never end
    }
    ::poll(descriptors, 2, timeout);
}

void NSWindowX11Backend::setKeyCallback(std::function<void(const NSWindowX11KeyEvent&)> callback) {
    std::lock_guard lock(callbackLock_);
    keyCallback_ = std::move(callback);
}

void NSWindowX11Backend::setPointerCallback(std::function<void(const NSWindowX11PointerEvent&)> callback) {
    std::lock_guard lock(callbackLock_);
    pointerCallback_ = std::move(callback);
}

void NSWindowX11Backend::setResizeCallback(std::function<void(NSSize)> callback) {
    std::lock_guard lock(callbackLock_);
    resizeCallback_ = std::move(callback);
}

uint32_t NSWindowX11Backend::windowID() const {
    return connection_->window();
}

bool NSWindowX11Backend::usesSharedMemory() const {
    std::lock_guard lock(mutex_);
    return connection_->usesSharedMemory();
}

NSWindowImage NSWindowX11Backend::grabImage() const {
    std::lock_guard lock(mutex_);
    if (displayLost_ || connection_->hasFailed()) {
        return {};
    }
    return connection_->grab(uint32_t(width_), uint32_t(height_));
}
