/*
 * Counts, per session key of module serial and start ticks, the marks held by stores, and parks
 * work from whenFree until that key's count falls to zero. mark() bumps the count and returns a
 * pointer whose last copy, when destroyed, calls release(). release() erases a count that reaches
 * zero, moves that key's waiters out under the mutex and posts them outside it. attempt() checks
 * the count again on the waiter's own thread and parks the waiter anew if a mark appeared
 * meanwhile.
 */
#include "zvservices/engine/ZVStoringSessions.h"

#include "zvservices/engine/ZVEngineThreads.h"

namespace zvservices {

std::shared_ptr<ZVStoringSessions> ZVStoringSessions::create() {
    // make_shared cannot reach the private constructor, and the object must be owned by a
    // shared_ptr because mark and post call shared_from_this.
    return std::shared_ptr<ZVStoringSessions>(new ZVStoringSessions());
}

std::optional<ZVStoringSessions::Key> ZVStoringSessions::keyOf(const ZVSession &session) {
    const QString serial = session.deviceSerial();
    const auto start = session.start();
    // Without a serial or a start there is no key, so mark hands back an inert pointer, isStoring
    // says false and whenFree runs the work without waiting.
    if (serial.isEmpty() || !start)
        return std::nullopt;
    return Key{serial, start->ticks()};
}

void ZVStoringSessions::defaultRunner(std::function<void()> work) { ZVRunOnMainThread(std::move(work)); }

ZVStoringSessions::Mark ZVStoringSessions::mark(const ZVSession &session) {
    const std::optional<Key> key = keyOf(session);
    if (!key)
        return std::make_shared<int>(0);
    {
        std::lock_guard lock(mutex_);
        ++marks_[*key];
    }
    // Released by whoever drops the last copy, on any thread. It keeps the record alive, so that
    // what waits for the session is let go whoever else has let the record go meanwhile.
    class Held {
    public:
        Held(std::shared_ptr<ZVStoringSessions> registry, Key key)
            : registry_(std::move(registry)), key_(std::move(key)) {}
        Held(const Held &) = delete;
        Held &operator=(const Held &) = delete;
        ~Held() { registry_->release(key_); }

    private:
        const std::shared_ptr<ZVStoringSessions> registry_;
        const Key key_;
    };
    return std::make_shared<const Held>(shared_from_this(), *key);
}

void ZVStoringSessions::release(const Key &key) {
    std::vector<Waiter> ready;
    {
        std::lock_guard lock(mutex_);
        const auto found = marks_.find(key);
        // A key that is not counted, or whose count stays above zero, leaves its waiters parked.
        if (found == marks_.end() || --found->second > 0)
            return;
        marks_.erase(found);
        const auto [first, last] = waiting_.equal_range(key);
        for (auto it = first; it != last; ++it)
            ready.push_back(std::move(it->second));
        waiting_.erase(first, last);
    }
    // Waiters are posted after the lock is dropped, and each one checks the count once more in
    // attempt().
    for (Waiter &waiter : ready)
        post(key, std::move(waiter));
}

bool ZVStoringSessions::isStoring(const ZVSession &session) const {
    const std::optional<Key> key = keyOf(session);
    std::lock_guard lock(mutex_);
    return key && marks_.count(*key) > 0;
}

void ZVStoringSessions::whenFree(const ZVSession &session, std::function<void()> work, Runner runOn) {
    if (!work)
        return;
    if (!runOn)
        runOn = &defaultRunner;
    const std::optional<Key> key = keyOf(session);
    if (!key) {
        runOn(std::move(work));  // no folder: no store of it to wait for
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (marks_.count(*key)) {
            waiting_.emplace(*key, Waiter{std::move(work), runOn});
            return;
        }
    }
    // Even a free session is posted rather than run here, so the work never runs inside whenFree
    // and is checked again on its thread.
    post(*key, Waiter{std::move(work), runOn});
}

void ZVStoringSessions::post(const Key &key, Waiter waiter) {
    const Runner runOn = waiter.runOn;
    runOn([self = shared_from_this(), key, waiter = std::move(waiter)]() mutable {
        self->attempt(key, std::move(waiter));
    });
}

void ZVStoringSessions::attempt(const Key &key, Waiter waiter) {
    {
        std::lock_guard lock(mutex_);
        if (marks_.count(key)) {  // a store was marked since: its end lets the work go
            waiting_.emplace(key, std::move(waiter));
            return;
        }
    }
    waiter.work();
}

}  // namespace zvservices
