#pragma once
// The sessions whose data a store of this program is writing, or is about to write: a page storer
// queued or running (from the moment its storing run decides to copy the session until its end,
// both attempts included), or the encryption of an old data file. A session is named by its
// module serial and its start, which name its folder in the local store.
//
// Whatever must not touch a session's files beside its store (settling a data file before an
// upload or a cloud status check looks at it) waits here for that store, and only for it: the
// store of another session, of the same module or of another, is no reason to wait, since no
// settling touches another session's folder. A session that no store holds is free at once.
//
// What other processes have under way is not seen here: the file layer marks the folders in use
// for every process (ZVFileSystem).
//
// Whether a session is free is decided when its work is about to run, on the thread it runs on,
// not when it is asked for: a store marked between the two is waited for as well. A store marked
// while the work runs is not held back (marking never waits); what such a store then writes is
// kept apart from that work by the file layer's locks.
//
// Threads: any thread may mark, ask and wait; the work that waited runs on the thread its caller
// names (the main thread unless it says otherwise). A mark keeps the record alive: whoever waits
// for a marked session is let go once the mark goes, also when every other holder of the record
// has gone.

#include "zvservices/foundation/ZVSession.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zvservices {

class ZVStoringSessions : public std::enable_shared_from_this<ZVStoringSessions> {
public:
    static std::shared_ptr<ZVStoringSessions> create();

    /// Held while the store of the session goes on: the session is free again once every mark of
    /// it has been released (the last copy of the pointer gone). A session without a serial or a
    /// start has no folder: its mark holds nothing.
    using Mark = std::shared_ptr<const void>;
    [[nodiscard]] Mark mark(const ZVSession &session);

    /// True while a mark of the session is held.
    bool isStoring(const ZVSession &session) const;

    /// Where the work of whenFree runs: ZVRunOnMainThread or ZVRunOnWorker (later, never inside
    /// the call that hands it over).
    using Runner = void (*)(std::function<void()>);

    /// Runs work through runOn once no store of the session goes on, looked at on that thread right
    /// before the work runs: at once when none does (never inside this call); otherwise, and
    /// whenever a store was marked meanwhile, once the last mark of the session has gone.
    void whenFree(const ZVSession &session, std::function<void()> work, Runner runOn = &defaultRunner);

private:
    ZVStoringSessions() = default;
    static void defaultRunner(std::function<void()> work);
    using Key = std::pair<QString, uint64_t>;  ///< module serial, start in ticks
    struct Waiter {
        std::function<void()> work;
        Runner runOn;
    };
    static std::optional<Key> keyOf(const ZVSession &session);
    void release(const Key &key);
    /// Hands the waiter to its thread, where attempt() looks again.
    void post(const Key &key, Waiter waiter);
    /// On the waiter's thread: runs it when no mark of the session is held, else it waits again.
    void attempt(const Key &key, Waiter waiter);

    mutable std::mutex mutex_;
    std::map<Key, int> marks_;
    std::multimap<Key, Waiter> waiting_;
};

}  // namespace zvservices
