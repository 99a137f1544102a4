#include "zvservices/engine/ZVStoringSessions.h"

#include "zvservices/engine/ZVEngineThreads.h"

namespace zvservices {

std::shared_ptr<ZVStoringSessions> ZVStoringSessions::create() {
    return std::shared_ptr<ZVStoringSessions>(new ZVStoringSessions());
}

std::optional<ZVStoringSessions::Key> ZVStoringSessions::keyOf(const ZVSession &session) {
    const QString serial = session.deviceSerial();
    const auto start = session.start();
    if (serial.isEmpty() || !start)
        return std::nullopt;
    return Key{serial, start->ticks()};
}

ZVStoringSessions::Mark ZVStoringSessions::mark(const ZVSession &session) {
    const std::optional<Key> key = keyOf(session);
    if (!key)
        return std::make_shared<int>(0);
    {
        std::lock_guard lock(mutex_);
        ++marks_[*key];
    }
    // Released by whoever drops the last copy, on any thread, also after the registry has gone.
    class Held {
    public:
        Held(std::weak_ptr<ZVStoringSessions> registry, Key key)
            : registry_(std::move(registry)), key_(std::move(key)) {}
        Held(const Held &) = delete;
        Held &operator=(const Held &) = delete;
        ~Held() {
            if (const auto self = registry_.lock())
                self->release(key_);
        }

    private:
        const std::weak_ptr<ZVStoringSessions> registry_;
        const Key key_;
    };
    return std::make_shared<const Held>(weak_from_this(), *key);
}

void ZVStoringSessions::release(const Key &key) {
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard lock(mutex_);
        const auto found = marks_.find(key);
        if (found == marks_.end() || --found->second > 0)
            return;
        marks_.erase(found);
        const auto [first, last] = waiting_.equal_range(key);
        for (auto it = first; it != last; ++it)
            ready.push_back(std::move(it->second));
        waiting_.erase(first, last);
    }
    for (auto &work : ready)
        ZVRunOnMainThread(std::move(work));
}

bool ZVStoringSessions::isStoring(const ZVSession &session) const {
    const std::optional<Key> key = keyOf(session);
    std::lock_guard lock(mutex_);
    return key && marks_.count(*key) > 0;
}

void ZVStoringSessions::whenFree(const ZVSession &session, std::function<void()> work) {
    if (!work)
        return;
    if (const std::optional<Key> key = keyOf(session)) {
        std::lock_guard lock(mutex_);
        if (marks_.count(*key)) {
            waiting_.emplace(*key, std::move(work));
            return;
        }
    }
    ZVRunOnMainThread(std::move(work));
}

}  // namespace zvservices
