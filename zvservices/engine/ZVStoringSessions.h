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
// Threads: any thread may mark, ask and wait; the work that waited runs on the main thread. A mark
// may outlive the registry.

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

    /// Runs work on the main thread once no store of the session goes on: later, and at once when
    /// none does (never inside this call).
    void whenFree(const ZVSession &session, std::function<void()> work);

private:
    ZVStoringSessions() = default;
    using Key = std::pair<QString, uint64_t>;  ///< module serial, start in ticks
    static std::optional<Key> keyOf(const ZVSession &session);
    void release(const Key &key);

    mutable std::mutex mutex_;
    std::map<Key, int> marks_;
    std::multimap<Key, std::function<void()>> waiting_;
};

}  // namespace zvservices
