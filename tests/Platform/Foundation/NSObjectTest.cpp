/*
 * Checks key-value observation, mostly along a three-link path from a controller through its view
 * to a window's scale factor. Setters wrap each store in willChangeValueForKey and
 * didChangeValueForKey, valueForKey hands out the current link, and the recorder keeps the
 * reported old and new values until take collects them. The tests replace links, remove or destroy
 * observers and observed objects, change values from inside a handler, and finally do much of this
 * from two threads at once.
 */
#include "Platform/Foundation/NSObject.h"

#include "Platform/Foundation/NSNumber.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

// A window, a view that may sit in one, and a controller that holds a view: the shape of the path
// "metalView.window.backingScaleFactor".
class Window : public NSObject {
public:
    explicit Window(double factor) : factor_(factor) {}
    void setBackingScaleFactor(double factor) {
        // The two calls must enclose the store: at the first the old value can still be read, at
        // the second the new one.
        willChangeValueForKey("backingScaleFactor");
        factor_ = factor;
        didChangeValueForKey("backingScaleFactor");
    }
    std::shared_ptr<NSObject> valueForKey(const std::string& key) const override {
        return key == "backingScaleFactor" ? NSNumber::numberWithDouble(factor_) : nullptr;
    }

private:
    // Atomic because the threaded test changes the factor on one thread while the other registers
    // observers whose path ends here.
    std::atomic<double> factor_;
};

class View : public NSObject {
public:
    void setWindow(std::shared_ptr<Window> window) {
        willChangeValueForKey("window");
        // The pointer is shared between threads, so each access uses the atomic free functions; a
        // plain read beside this store would be a data race. A null window is allowed and leaves
        // the path without a value.
        std::atomic_store(&window_, std::move(window));
        didChangeValueForKey("window");
    }
    std::shared_ptr<NSObject> valueForKey(const std::string& key) const override {
        return key == "window" ? std::atomic_load(&window_) : nullptr;
    }

private:
    std::shared_ptr<Window> window_;
};

// Root of the observed path. Its view pointer follows the same atomic access rule as the view's
// window.
class Controller : public NSObject {
public:
    void setMetalView(std::shared_ptr<View> view) {
        willChangeValueForKey("metalView");
        std::atomic_store(&view_, std::move(view));
        didChangeValueForKey("metalView");
    }
    std::shared_ptr<NSObject> valueForKey(const std::string& key) const override {
        return key == "metalView" ? std::atomic_load(&view_) : nullptr;
    }

private:
    std::shared_ptr<View> view_;
};

constexpr const char* kScalePath = "metalView.window.backingScaleFactor";
constexpr NSUInteger kNewAndOld = NSKeyValueObservingOptionNew | NSKeyValueObservingOptionOld;

// The cast gives null both for a null pointer and for an object that is not a number, so either
// comes out as nullopt.
std::optional<double> numberValue(const std::shared_ptr<NSObject>& value) {
    auto number = std::dynamic_pointer_cast<NSNumber>(value);
    return number ? std::optional(number->doubleValue()) : std::nullopt;
}

struct Notice {
    std::string keyPath;
    // Kept for comparing identity only; it does not keep the object alive and may dangle once the
    // object is gone.
    NSObject* object;
    std::optional<double> oldValue;
    std::optional<double> newValue;
    void* context;

    bool operator==(const Notice&) const = default;
};

class Recorder : public NSObject {
public:
    void observeValueForKeyPath(const std::string& keyPath, const std::shared_ptr<NSObject>& object,
                                const NSKeyValueChange& change, void* context) override {
        {
            // The lock covers only the append and is released before onNotice runs. A handler may
            // change the value again, which enters this method a second time on the same thread,
            // and std::mutex cannot be locked twice by one thread.
            std::lock_guard lock(mutex_);
            notices_.push_back(Notice{keyPath, object.get(), numberValue(change.keyValueChangeOld()),
                                      numberValue(change.keyValueChangeNew()), context});
        }
        if (onNotice) {
            onNotice(change);
        }
    }
    // Empties the list as it returns it, so each check sees just the notices since the previous
    // take.
    std::vector<Notice> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(notices_, {});
    }

    // Not guarded by the mutex, so it has to be set before changes start on another thread.
    std::function<void(const NSKeyValueChange&)> onNotice;

private:
    std::mutex mutex_;
    std::vector<Notice> notices_;
};

// The old and new values of the scale path carried by each notice, absent as nullopt.
using Values = std::vector<std::pair<std::optional<double>, std::optional<double>>>;
Values values(const std::vector<Notice>& notices) {
    Values result;
    for (const auto& notice : notices) {
        result.emplace_back(notice.oldValue, notice.newValue);
    }
    return result;
}

constexpr std::nullopt_t absent = std::nullopt;

TEST(NSObjectObservation, KeyPathFollowsEveryLinkAndReattachesWhenOneIsReplaced) {
    auto controller = std::make_shared<Controller>();
    auto recorder = std::make_shared<Recorder>();
    int context = 0;
    // Registration happens while the path has no view yet, and brings no notice by itself.
    controller->addObserver(recorder, kScalePath, kNewAndOld, &context);

    auto view = std::make_shared<View>();
    controller->setMetalView(view);
    auto window = std::make_shared<Window>(1.0);
    view->setWindow(window);
    window->setBackingScaleFactor(2.0);
    EXPECT_EQ(numberValue(controller->valueForKeyPath(kScalePath)), 2.0);

    auto notices = recorder->take();
    // Attaching a view without a window is reported although the value stays absent; the window
    // then brings 1.0, and the factor change goes from 1.0 to 2.0.
    EXPECT_EQ(values(notices), (Values{{absent, absent}, {absent, 1.0}, {1.0, 2.0}}));
    // The values were checked above and are copied from the notice, leaving path, object and
    // context to compare. The object is the controller at the root, even when it was the window
    // that changed.
    for (const auto& notice : notices) {
        EXPECT_EQ(notice, (Notice{kScalePath, controller.get(), notice.oldValue, notice.newValue, &context}));
    }

    // A new view in another window: the path now runs through the new pair only.
    auto otherView = std::make_shared<View>();
    // The window goes in before the view joins the path, so the switch gives one notice, from 2.0
    // to 3.0.
    otherView->setWindow(std::make_shared<Window>(3.0));
    controller->setMetalView(otherView);
    EXPECT_EQ(values(recorder->take()), (Values{{2.0, 3.0}}));
    window->setBackingScaleFactor(4.0);
    view->setWindow(nullptr);
    EXPECT_TRUE(recorder->take().empty()) << "the replaced view and its window are no longer watched";

    // The view joins another window, which is then watched instead of its first one.
    auto firstWindow = std::static_pointer_cast<Window>(otherView->valueForKey("window"));
    auto secondWindow = std::make_shared<Window>(1.5);
    otherView->setWindow(secondWindow);
    firstWindow->setBackingScaleFactor(9.0);
    secondWindow->setBackingScaleFactor(2.5);
    // The 9.0 set on the first window must not appear: the values run 3.0 to 1.5 at the switch,
    // then 1.5 to 2.5.
    EXPECT_EQ(values(recorder->take()), (Values{{3.0, 1.5}, {1.5, 2.5}}));

    // Taking the window away loses the value, 2.5 to absent; removing the view that is now without
    // a window reports absent to absent.
    otherView->setWindow(nullptr);
    controller->setMetalView(nullptr);
    EXPECT_EQ(values(recorder->take()), (Values{{2.5, absent}, {absent, absent}}));
    EXPECT_EQ(controller->valueForKeyPath(kScalePath), nullptr);
}

TEST(NSObjectObservation, OptionsChooseTheValuesTheChangeCarries) {
    struct Case {
        NSUInteger options;
        std::optional<double> oldValue;
        std::optional<double> newValue;
    };
    // Options decide what a notice carries, not whether it is sent: with 0 there is still one
    // notice, without either value.
    for (const Case& c : {Case{0, absent, absent}, Case{NSKeyValueObservingOptionNew, absent, 2.0},
                          Case{NSKeyValueObservingOptionOld, 1.0, absent}, Case{kNewAndOld, 1.0, 2.0}}) {
        SCOPED_TRACE(c.options);
        auto window = std::make_shared<Window>(1.0);
        auto recorder = std::make_shared<Recorder>();
        window->addObserver(recorder, "backingScaleFactor", c.options, nullptr);
        window->setBackingScaleFactor(2.0);
        EXPECT_EQ(values(recorder->take()), (Values{{c.oldValue, c.newValue}}));
    }
}

TEST(NSObjectObservation, RemovalStopsReportsOneRegistrationAtATime) {
    auto window = std::make_shared<Window>(1.0);
    auto recorder = std::make_shared<Recorder>();
    auto bystander = std::make_shared<Recorder>();

    window->removeObserver(recorder.get(), "backingScaleFactor"); // never added: nothing happens
    window->removeObserver(nullptr, "backingScaleFactor");
    // Adding the same observer twice makes two registrations. Each reports separately and each
    // removal ends one, so the three changes below give the recorder 2, 1 and 0 notices while the
    // bystander gets one for each.
    window->addObserver(recorder, "backingScaleFactor", NSKeyValueObservingOptionNew, nullptr);
    window->addObserver(recorder, "backingScaleFactor", NSKeyValueObservingOptionNew, nullptr);
    window->addObserver(bystander, "backingScaleFactor", NSKeyValueObservingOptionNew, nullptr);
    // A removal under another key leaves both registrations in place.
    window->removeObserver(recorder.get(), "other");

    window->setBackingScaleFactor(2.0);
    EXPECT_EQ(recorder->take().size(), 2u);
    window->removeObserver(recorder.get(), "backingScaleFactor");
    window->setBackingScaleFactor(3.0);
    EXPECT_EQ(recorder->take().size(), 1u);
    window->removeObserver(recorder.get(), "backingScaleFactor");
    window->setBackingScaleFactor(4.0);
    EXPECT_TRUE(recorder->take().empty());
    EXPECT_EQ(bystander->take().size(), 3u);
}

TEST(NSObjectObservation, RemovalOfAPathDetachesEveryLink) {
    auto controller = std::make_shared<Controller>();
    auto view = std::make_shared<View>();
    auto window = std::make_shared<Window>(1.0);
    view->setWindow(window);
    controller->setMetalView(view);
    auto recorder = std::make_shared<Recorder>();
    controller->addObserver(recorder, kScalePath, kNewAndOld, nullptr);
    controller->removeObserver(recorder.get(), kScalePath);

    // Changes at all three levels, from the last link up to the root, since a listener left on any
    // of them would report here.
    window->setBackingScaleFactor(2.0);
    view->setWindow(nullptr);
    controller->setMetalView(nullptr);
    EXPECT_TRUE(recorder->take().empty());
}

TEST(NSObjectObservation, ObserverGoneWithoutRemovingItselfIsNeverCalled) {
    auto controller = std::make_shared<Controller>();
    auto view = std::make_shared<View>();
    auto window = std::make_shared<Window>(1.0);
    view->setWindow(window);
    controller->setMetalView(view);
    auto survivor = std::make_shared<Recorder>();
    {
        // Registration must not own its observer: the recorder is meant to die at the closing
        // brace while two registrations, one along the path and one directly on the window, still
        // refer to it.
        auto recorder = std::make_shared<Recorder>();
        controller->addObserver(recorder, kScalePath, kNewAndOld, nullptr);
        window->addObserver(recorder, "backingScaleFactor", kNewAndOld, nullptr);
    }
    // Shows that the dead entries do not stop reports to a live observer on the same objects.
    controller->addObserver(survivor, kScalePath, kNewAndOld, nullptr);

    // A call into the freed recorder would fail under the address sanitizer.
    window->setBackingScaleFactor(2.0);
    window->setBackingScaleFactor(3.0);
    EXPECT_EQ(values(survivor->take()), (Values{{1.0, 2.0}, {2.0, 3.0}}));
}

TEST(NSObjectObservation, ObjectsOnThePathMayBeDestroyedWhileObserved) {
    auto recorder = std::make_shared<Recorder>();
    auto view = std::make_shared<View>();
    auto window = std::make_shared<Window>(1.0);
    view->setWindow(window);
    {
        // Only the root dies at the end of this block; the view and window live on and are changed
        // afterwards.
        auto controller = std::make_shared<Controller>();
        controller->setMetalView(view);
        controller->addObserver(recorder, kScalePath, kNewAndOld, nullptr);
    }
    window->setBackingScaleFactor(2.0);
    view->setWindow(nullptr);
    EXPECT_TRUE(recorder->take().empty()) << "the observation ended with its root";

    auto controller = std::make_shared<Controller>();
    controller->setMetalView(view);
    controller->addObserver(recorder, kScalePath, kNewAndOld, nullptr);
    // The factor is still 2.0 from above, so joining the window reports absent to 2.0.
    view->setWindow(window);
    window.reset(); // the view still holds it
    view.reset();   // the controller still holds the view
    // Drops the last owner of the view, and with it the window, in the middle of the change; the
    // old value 2.0 must still be reported.
    controller->setMetalView(nullptr);
    EXPECT_EQ(values(recorder->take()), (Values{{absent, 2.0}, {2.0, absent}}));
}

// Observes its own path and removes the observation in its destructor, as the renderer controller
// does.
class SelfObservingController : public Controller {
public:
    // Registration needs a shared_ptr to the controller, which does not exist while the
    // constructor runs, so it follows here as a second step.
    static std::shared_ptr<SelfObservingController> create(std::vector<Notice>* log) {
        auto controller = std::make_shared<SelfObservingController>(log);
        controller->addObserver(controller, kScalePath, kNewAndOld, nullptr);
        return controller;
    }
    explicit SelfObservingController(std::vector<Notice>* log) : log_(log) {}
    // No shared_ptr to the object can be obtained any more at this point, so removal has to work
    // from the plain pointer.
    ~SelfObservingController() override { removeObserver(this, kScalePath); }

    void observeValueForKeyPath(const std::string& keyPath, const std::shared_ptr<NSObject>& object,
                                const NSKeyValueChange& change, void* context) override {
        log_->push_back(Notice{keyPath, object.get(), numberValue(change.keyValueChangeOld()),
                               numberValue(change.keyValueChangeNew()), context});
    }

private:
    // Owned by the test and must outlive the controller, so that it can be read after the
    // controller is destroyed.
    std::vector<Notice>* log_;
};

TEST(NSObjectObservation, AnObjectObservesItselfAndRemovesTheObservationInItsDestructor) {
    std::vector<Notice> log;
    auto view = std::make_shared<View>();
    auto window = std::make_shared<Window>(2.0);
    view->setWindow(window);
    auto controller = SelfObservingController::create(&log);
    controller->setMetalView(view);
    // An assertion that stops the test, since the next line indexes the first entry.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], (Notice{kScalePath, controller.get(), absent, 2.0, nullptr}));

    // Releases the only owner and so runs the destructor; the changes to the surviving window and
    // view must then add nothing to the log.
    controller.reset();
    window->setBackingScaleFactor(1.0);
    view->setWindow(std::make_shared<Window>(3.0));
    EXPECT_EQ(log.size(), 1u);
}

TEST(NSObjectObservation, HandlersMayChangeValuesAndRegistrations) {
    auto window = std::make_shared<Window>(1.0);
    auto recorder = std::make_shared<Recorder>();
    auto bystander = std::make_shared<Recorder>();
    auto latecomer = std::make_shared<Recorder>();
    window->addObserver(recorder, "backingScaleFactor", kNewAndOld, nullptr);
    window->addObserver(bystander, "backingScaleFactor", kNewAndOld, nullptr);

    // The first notice removes the observer due after it, then changes the value again from inside
    // the handler, which is reported at once, nested; the nested notice ends the handler's own
    // registration and brings in another observer.
    recorder->onNotice = [&](const NSKeyValueChange& change) {
        // A missing value becomes 0, which matches neither branch.
        double value = numberValue(change.keyValueChangeNew()).value_or(0);
        if (value == 2.0) {
            window->removeObserver(bystander.get(), "backingScaleFactor");
            window->setBackingScaleFactor(5.0);
        } else if (value == 5.0) {
            window->removeObserver(recorder.get(), "backingScaleFactor");
            window->addObserver(latecomer, "backingScaleFactor", NSKeyValueObservingOptionNew, nullptr);
        }
    };
    window->setBackingScaleFactor(2.0);
    // The recorder stores a notice before calling the handler, so the outer 1.0 to 2.0 comes ahead
    // of the nested 2.0 to 5.0. The bystander was removed before its turn and gets neither.
    EXPECT_EQ(values(recorder->take()), (Values{{1.0, 2.0}, {2.0, 5.0}}));
    EXPECT_TRUE(bystander->take().empty());

    window->setBackingScaleFactor(6.0);
    EXPECT_TRUE(recorder->take().empty());
    // The latecomer joined during the change to 5.0 and hears only of the next one. It asked for
    // new values alone, so the old 5.0 is absent.
    EXPECT_EQ(values(latecomer->take()), (Values{{absent, 6.0}}));
}

TEST(NSObjectObservation, NoticesArriveOnTheChangingThreadWhileOthersRegister) {
    auto controller = std::make_shared<Controller>();
    auto view = std::make_shared<View>();
    auto window = std::make_shared<Window>(1.0);
    view->setWindow(window);
    controller->setMetalView(view);

    std::atomic<bool> stop{false};
    std::atomic<int> wrongThread{0};
    std::thread::id changer;
    auto watcher = std::make_shared<Recorder>();
    watcher->onNotice = [&](const NSKeyValueChange&) {
        if (std::this_thread::get_id() != changer) {
            ++wrongThread;
        }
    };
    controller->addObserver(watcher, kScalePath, kNewAndOld, nullptr);

    std::thread changes([&] {
        // Set before the first change, so the handler has the right thread to compare with.
        changer = std::this_thread::get_id();
        for (int i = 0; i < 2000; ++i) {
            window->setBackingScaleFactor(1.0 + i % 3);
            auto replacement = std::make_shared<View>();
            // Odd rounds put the window in the new view and even rounds leave it out. This happens
            // before the view joins the controller, so only the next line reports to the watcher.
            replacement->setWindow(i % 2 ? window : nullptr);
            controller->setMetalView(replacement);
        }
        stop = true;
    });
    // Meanwhile: observers come and go, some without removing themselves, and so do roots whose
    // path runs through the window being changed.
    for (int round = 0; !stop || round < 200; ++round) {
        auto recorder = std::make_shared<Recorder>();
        controller->addObserver(recorder, kScalePath, kNewAndOld, nullptr);
        window->addObserver(recorder, "backingScaleFactor", NSKeyValueObservingOptionNew, nullptr);
        // Dies at the end of the round with its observation still registered. It uses the first
        // view, which keeps its window after the controller has moved on to other views.
        auto transient = std::make_shared<Controller>();
        transient->setMetalView(view);
        transient->addObserver(recorder, kScalePath, kNewAndOld, nullptr);
        // Only this registration is removed; the one on the window is left behind when the
        // recorder dies.
        controller->removeObserver(recorder.get(), kScalePath);
    }
    // The count below is final only once the changing thread has ended.
    changes.join();

    // Every view change reports, and so does every factor change made while the view is in the
    // window: those of the even rounds.
    EXPECT_EQ(wrongThread, 0);
    // 2000 view changes plus 1000 factor changes. Round 0 starts with the first view, which has
    // the window, and each later even round follows an odd one that put it back.
    EXPECT_EQ(watcher->take().size(), 3000u);
}

} // namespace
