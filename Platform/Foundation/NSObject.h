#pragma once
// The base of every platform object that can be compared or observed, and key-value observation.
//
// Objects are held by std::shared_ptr. Observers register with a shared_ptr and are held weakly: one
// that is destroyed without removing itself is simply never called again. An observed object need not
// be owned by a shared_ptr, but then notices carry a null object. Notices are delivered at once, on
// the thread that made the change, with no internal lock held, so an observer may add or remove
// observations and change values from inside its handler. Every operation here may be called from any
// thread; two threads changing links of the same key path at the same moment each get their notice,
// and the observation follows whichever chain the last of them left.

#include "Platform/Foundation/NSObjCRuntime.h"

#include <memory>
#include <string>

class NSObject;
class NSKeyValueObservationRegistry;

enum NSKeyValueObservingOptions : NSUInteger {
    NSKeyValueObservingOptionNew = 1,
    NSKeyValueObservingOptionOld = 2,
};

// The record handed to an observer with each notice. Old and new are the values at the end of the
// observed key path before and after the change; each is null when the path ended in no value then,
// or when the registration did not ask for it.
class KQ_EXPORT NSKeyValueChange {
public:
    NSKeyValueChange(std::shared_ptr<NSObject> oldValue, std::shared_ptr<NSObject> newValue)
        : old_(std::move(oldValue)), new_(std::move(newValue)) {}

    const std::shared_ptr<NSObject>& keyValueChangeOld() const { return old_; }
    const std::shared_ptr<NSObject>& keyValueChangeNew() const { return new_; }

private:
    std::shared_ptr<NSObject> old_;
    std::shared_ptr<NSObject> new_;
};

class KQ_EXPORT NSObject : public std::enable_shared_from_this<NSObject> {
public:
    NSObject();
    NSObject(const NSObject&) = delete;
    NSObject& operator=(const NSObject&) = delete;
    virtual ~NSObject();

    // Identity by default; value classes compare their contents. Never equal to null.
    virtual bool isEqualTo(const std::shared_ptr<NSObject>& other) const;

    // Key-value coding: the value of one key of this object, null when the key has no value or is
    // unknown. Observable classes override it for the keys they announce with will/didChange. It is
    // called with no lock of the observation machinery held.
    virtual std::shared_ptr<NSObject> valueForKey(const std::string& key) const;
    // Follows a dotted path ("metalView.window.backingScaleFactor"); null when any link is null.
    std::shared_ptr<NSObject> valueForKeyPath(const std::string& keyPath) const;

    // Reports later changes of the value at the end of the key path to the observer's
    // observeValueForKeyPath. A path of several links follows every link: replacing an object in the
    // middle re-attaches the observation to the new one and reports the change of the path's value.
    // The same observer may register for the same path more than once; each registration reports.
    void addObserver(const std::shared_ptr<NSObject>& observer, const std::string& keyPath,
                     NSUInteger options, void* context);
    // Removes the latest registration of the observer for the key path; nothing when there is none.
    // Takes a plain pointer so that an observer can remove itself in its destructor.
    void removeObserver(const NSObject* observer, const std::string& keyPath);

    // Called for each change of an observed path. The default does nothing.
    virtual void observeValueForKeyPath(const std::string& keyPath, const std::shared_ptr<NSObject>& object,
                                        const NSKeyValueChange& change, void* context);

    // Bracket every change of an observable key of this object, on the thread that makes it:
    // willChange records the old values, didChange re-attaches paths through the key and delivers the
    // notices. Pairs may nest; a didChange without its willChange reports no old value. A setter reads
    //     willChangeValueForKey("window"); window_ = window; didChangeValueForKey("window");
    // and valueForKey("window") answers window_. Handlers and valueForKey run inside these calls on
    // the same thread, so a lock held around a change must be recursive or one they never take.
    void willChangeValueForKey(const std::string& key);
    void didChangeValueForKey(const std::string& key);

private:
    friend class NSKeyValueObservationRegistry;
    std::unique_ptr<NSKeyValueObservationRegistry> registry_;
};
