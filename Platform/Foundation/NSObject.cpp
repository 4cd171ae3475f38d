#include "Platform/Foundation/NSObject.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

// How observation works. One registration (an Observation) watches a key path of n keys from its root
// object. links[i] is the object at which keys[i] is watched: links[0] is the root, links[i + 1] is
// the value of keys[i] at links[i]. Each linked object's registry holds an entry (key, observation,
// i). When an object announces a change of a key, every entry for that key re-attaches its
// observation from that link onward (the objects after it may have been replaced) and reports the
// value at the end of the path.
//
// Locks: an observation's mutex guards its links; a registry's mutex guards its entries. A thread may
// take a registry's mutex while it holds an observation's, never the other way round, and holds
// neither while it calls valueForKey or an observer. Strong references taken under a lock are dropped
// after it, since dropping the last one runs a destructor that takes these locks itself.

namespace {

struct Observation {
    std::string keyPath;
    std::vector<std::string> keys;
    NSUInteger options = 0;
    void* context = nullptr;
    std::weak_ptr<NSObject> observer;
    const NSObject* observerIdentity = nullptr;
    // The root's identity is compared only; the root is reached through rootRef, which is empty when
    // the root is not owned by a shared_ptr.
    const NSObject* root = nullptr;
    std::weak_ptr<NSObject> rootRef;

    std::atomic<bool> active{true};
    std::mutex mutex;
    std::vector<const NSObject*> linkIdentities;
    std::vector<std::weak_ptr<NSObject>> links;

    bool wants(NSUInteger option) const { return (options & option) != 0; }
};

std::vector<std::string> splitKeyPath(const std::string& keyPath) {
    std::vector<std::string> keys;
    std::string::size_type start = 0;
    while (true) {
        auto dot = keyPath.find('.', start);
        keys.push_back(keyPath.substr(start, dot - start));
        if (dot == std::string::npos) {
            return keys;
        }
        start = dot + 1;
    }
}

// The value at the end of keys[first...] read from object.
std::shared_ptr<NSObject> valueAlong(const NSObject& object, const std::vector<std::string>& keys,
                                     std::size_t first) {
    std::shared_ptr<NSObject> value = object.valueForKey(keys[first]);
    for (std::size_t i = first + 1; i < keys.size() && value; ++i) {
        value = value->valueForKey(keys[i]);
    }
    return value;
}

bool sameOwner(const std::weak_ptr<const NSObject>& a, const std::weak_ptr<const NSObject>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// One observation to report from a change in progress, with the old value taken before it.
struct PendingNotice {
    std::shared_ptr<Observation> observation;
    std::size_t link;
    std::shared_ptr<NSObject> oldValue;
};

struct PendingChange {
    const NSObject* object;
    std::string key;
    std::vector<PendingNotice> notices;
};

// Changes between willChange and didChange, per thread, so that pairs nest and threads never share
// one another's old values.
thread_local std::vector<PendingChange> pendingChanges;

} // namespace

class NSKeyValueObservationRegistry {
public:
    struct Entry {
        std::string key;
        std::shared_ptr<Observation> observation;
        std::size_t link;
    };

    static void addEntry(NSObject& object, const std::shared_ptr<Observation>& observation,
                         std::size_t link) {
        auto& registry = *object.registry_;
        std::lock_guard lock(registry.mutex_);
        registry.entries_.push_back(Entry{observation->keys[link], observation, link});
    }

    static void removeEntry(NSObject& object, const Observation* observation, std::size_t link) {
        auto& registry = *object.registry_;
        std::lock_guard lock(registry.mutex_);
        std::erase_if(registry.entries_, [&](const Entry& entry) {
            return entry.observation.get() == observation && entry.link == link;
        });
    }

    // The live entries of the object for the key, in registration order. Entries of registrations
    // that ended elsewhere are dropped on the way.
    static std::vector<PendingNotice> entriesForKey(NSObject& object, const std::string& key) {
        std::vector<PendingNotice> notices;
        auto& registry = *object.registry_;
        std::lock_guard lock(registry.mutex_);
        std::erase_if(registry.entries_, [](const Entry& entry) { return !entry.observation->active; });
        for (const auto& entry : registry.entries_) {
            if (entry.key == key) {
                notices.push_back(PendingNotice{entry.observation, entry.link, nullptr});
            }
        }
        return notices;
    }

    // Points the observation's links after `link` at the objects the path now passes through, with
    // entries in their registries. Answers false when `from` is no longer the observation's object at
    // `link` (another change re-attached it meanwhile) or the observation has ended.
    static bool reattach(const std::shared_ptr<Observation>& observation, std::size_t link, NSObject& from) {
        const std::size_t count = observation->keys.size();
        std::vector<std::shared_ptr<NSObject>> chain(count);
        NSObject* current = &from;
        for (std::size_t i = link + 1; i < count && current; ++i) {
            chain[i] = current->valueForKey(observation->keys[i - 1]);
            current = chain[i].get();
        }

        std::vector<std::shared_ptr<NSObject>> previous(count);
        std::lock_guard lock(observation->mutex);
        if (!observation->active || observation->linkIdentities[link] != &from) {
            return false;
        }
        for (std::size_t i = link + 1; i < count; ++i) {
            previous[i] = observation->links[i].lock();
            if (previous[i] != chain[i]) {
                if (previous[i]) {
                    removeEntry(*previous[i], observation.get(), i);
                }
                if (chain[i]) {
                    addEntry(*chain[i], observation, i);
                }
            }
            observation->links[i] = chain[i];
            observation->linkIdentities[i] = chain[i].get();
        }
        return true;
    }

    // Ends the observation: no more notices, and no entry left in the objects after the root. The
    // root's entry is its owner's to drop.
    static void end(const std::shared_ptr<Observation>& observation) {
        std::vector<std::shared_ptr<NSObject>> links;
        std::lock_guard lock(observation->mutex);
        observation->active = false;
        for (std::size_t i = 1; i < observation->links.size(); ++i) {
            if (auto object = observation->links[i].lock()) {
                removeEntry(*object, observation.get(), i);
                links.push_back(std::move(object));
            }
            observation->links[i].reset();
            observation->linkIdentities[i] = nullptr;
        }
    }

    static void addObserver(NSObject& root, const std::shared_ptr<NSObject>& observer,
                            const std::string& keyPath, NSUInteger options, void* context) {
        auto observation = std::make_shared<Observation>();
        observation->keyPath = keyPath;
        observation->keys = splitKeyPath(keyPath);
        observation->options = options;
        observation->context = context;
        observation->observer = observer;
        observation->observerIdentity = observer.get();
        observation->root = &root;
        observation->rootRef = root.weak_from_this();
        observation->linkIdentities.assign(observation->keys.size(), nullptr);
        observation->links.resize(observation->keys.size());
        observation->linkIdentities[0] = &root;
        observation->links[0] = observation->rootRef;

        // The root's entry goes in first, so that a change of the root made meanwhile re-attaches.
        addEntry(root, observation, 0);
        reattach(observation, 0, root);
    }

    static void removeObserver(NSObject& root, const NSObject* observer, const std::string& keyPath) {
        if (!observer) {
            return;
        }
        // The control block tells an observer from an earlier one that lived at the same address. It is
        // still readable while the observer runs its destructor.
        const std::weak_ptr<const NSObject> owner = observer->weak_from_this();
        std::shared_ptr<Observation> removed;
        {
            auto& registry = *root.registry_;
            std::lock_guard lock(registry.mutex_);
            auto& entries = registry.entries_;
            for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
                const auto& observation = *it->observation;
                if (it->link == 0 && observation.root == &root && observation.keyPath == keyPath &&
                    observation.observerIdentity == observer &&
                    (sameOwner(owner, {}) || sameOwner(observation.observer, owner))) {
                    removed = it->observation;
                    entries.erase(std::next(it).base());
                    break;
                }
            }
        }
        if (removed) {
            end(removed);
        }
    }

    static void willChange(NSObject& object, const std::string& key) {
        auto notices = entriesForKey(object, key);
        for (auto& notice : notices) {
            if (notice.observation->wants(NSKeyValueObservingOptionOld)) {
                notice.oldValue = valueAlong(object, notice.observation->keys, notice.link);
            }
        }
        pendingChanges.push_back(PendingChange{&object, key, std::move(notices)});
    }

    static void didChange(NSObject& object, const std::string& key) {
        std::vector<PendingNotice> notices;
        auto pending =
            std::find_if(pendingChanges.rbegin(), pendingChanges.rend(), [&](const PendingChange& change) {
                return change.object == &object && change.key == key;
            });
        if (pending != pendingChanges.rend()) {
            notices = std::move(pending->notices);
            pendingChanges.erase(std::next(pending).base());
        } else {
            notices = entriesForKey(object, key);
        }

        struct Delivery {
            std::shared_ptr<Observation> observation;
            NSKeyValueChange change;
        };
        std::vector<Delivery> deliveries;
        for (auto& notice : notices) {
            const auto& observation = notice.observation;
            if (!observation->active || !reattach(observation, notice.link, object)) {
                continue;
            }
            std::shared_ptr<NSObject> newValue;
            if (observation->wants(NSKeyValueObservingOptionNew)) {
                newValue = valueAlong(object, observation->keys, notice.link);
            }
            std::shared_ptr<NSObject> oldValue;
            if (observation->wants(NSKeyValueObservingOptionOld)) {
                oldValue = std::move(notice.oldValue);
            }
            deliveries.push_back(
                Delivery{observation, NSKeyValueChange(std::move(oldValue), std::move(newValue))});
        }

        for (const auto& delivery : deliveries) {
            const auto& observation = delivery.observation;
            auto observer = observation->observer.lock();
            if (!observer) {
                // Gone without removing itself: end the registration so that its links drop it.
                end(observation);
                continue;
            }
            // An earlier handler of this change may have removed this registration.
            if (!observation->active) {
                continue;
            }
            observer->observeValueForKeyPath(observation->keyPath, observation->rootRef.lock(),
                                             delivery.change, observation->context);
        }
    }

    // The object is going away: its own registrations end. Registrations rooted elsewhere that pass
    // through it find it gone at their next re-attachment.
    static void objectWillVanish(NSObject& object) {
        std::vector<Entry> entries;
        {
            auto& registry = *object.registry_;
            std::lock_guard lock(registry.mutex_);
            entries.swap(registry.entries_);
        }
        for (const auto& entry : entries) {
            if (entry.link == 0 && entry.observation->root == &object) {
                end(entry.observation);
            }
        }
    }

private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

NSObject::NSObject() : registry_(std::make_unique<NSKeyValueObservationRegistry>()) {}

NSObject::~NSObject() {
    NSKeyValueObservationRegistry::objectWillVanish(*this);
}

bool NSObject::isEqualTo(const std::shared_ptr<NSObject>& other) const {
    return other.get() == this;
}

std::shared_ptr<NSObject> NSObject::valueForKey(const std::string&) const {
    return nullptr;
}

std::shared_ptr<NSObject> NSObject::valueForKeyPath(const std::string& keyPath) const {
    return valueAlong(*this, splitKeyPath(keyPath), 0);
}

void NSObject::addObserver(const std::shared_ptr<NSObject>& observer, const std::string& keyPath,
                           NSUInteger options, void* context) {
    if (!observer) {
        return;
    }
    NSKeyValueObservationRegistry::addObserver(*this, observer, keyPath, options, context);
}

void NSObject::removeObserver(const NSObject* observer, const std::string& keyPath) {
    NSKeyValueObservationRegistry::removeObserver(*this, observer, keyPath);
}

void NSObject::observeValueForKeyPath(const std::string&, const std::shared_ptr<NSObject>&,
                                      const NSKeyValueChange&, void*) {}

void NSObject::willChangeValueForKey(const std::string& key) {
    NSKeyValueObservationRegistry::willChange(*this, key);
}

void NSObject::didChangeValueForKey(const std::string& key) {
    NSKeyValueObservationRegistry::didChange(*this, key);
}
