#pragma once
// The local session store as its users see it: headers ("session.dat") of stored sessions, the
// paths of a session's files and removal. ZVSessionFileRepository is the one implementation;
// tests of other components may put their own behind this interface.
//
// Every fallible operation answers a ZvResult: the value (or plain success), or the error of the first
// step that failed. Paths are absolute file paths; a path that cannot be formed is an error.

#include "zvservices/foundation/ZVSession.h"

#include "zvapiusb/protocol/ZvError.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace zvservices {

class ZVSessionRepositoryProtocol {
public:
    virtual ~ZVSessionRepositoryProtocol() = default;

    /// Writes the session's header.
    [[nodiscard]] virtual zvapiusb::ZvResult<void> addSession(const ZVSession &session) = 0;
    /// Replaces the session's header with its current values, atomically.
    [[nodiscard]] virtual zvapiusb::ZvResult<void> updateSession(const ZVSession &session) = 0;
    /// Removes the session's header (only "session.dat"); succeeds also when there was none.
    [[nodiscard]] virtual zvapiusb::ZvResult<void> removeSession(const ZVSession &session) = 0;
    /// True when the session's header exists and can be read. A header that cannot be read counts
    /// as none: the session is not stored, and the next addSession replaces the header. An error
    /// only when the session has no place in the store.
    [[nodiscard]] virtual zvapiusb::ZvResult<bool> doesSessionExist(const ZVSession &session) = 0;
    /// The session's header as stored (the session of its folder, as read back); null when there
    /// is none or it cannot be read. An error only when the session has no place in the store.
    [[nodiscard]] virtual zvapiusb::ZvResult<std::shared_ptr<ZVSession>> storedSession(const ZVSession &session) = 0;
    /// Removes everything below the store's root; the root stays.
    [[nodiscard]] virtual zvapiusb::ZvResult<void> deleteAllSessionsInfo() = 0;
    /// Every readable stored header; an error when a folder of the store cannot be listed.
    [[nodiscard]] virtual zvapiusb::ZvResult<std::vector<std::shared_ptr<ZVSession>>> getAllSessions() = 0;
    /// Removes the session's "session_data.enc"; a missing file is an error.
    [[nodiscard]] virtual zvapiusb::ZvResult<void> deleteDataForSession(const ZVSession &session) = 0;
    /// True when the session's "session_data.enc" is whole: exactly 256 + 512 × pageCount + 16
    /// bytes, pageCount being the session's. This is the one test of "the session's data is
    /// stored": whatever decides that a session needs no copy from the module, or may be
    /// uploaded, asks it (or settleDataFile). A question only: it changes nothing, so any thread
    /// may ask it. False when there is no whole data file; an error when the path cannot be formed
    /// or the file cannot be examined.
    [[nodiscard]] virtual zvapiusb::ZvResult<bool> hasWholeDataFile(const ZVSession &session) = 0;
    /// The same answer, after settling the session's data files: a data file of any other size
    /// (or of a session without a page count) can never become whole and must never be uploaded,
    /// so it is removed, logged with its size and the size expected. Only the file examined is
    /// removed: a data file put in place meanwhile (a store's whole one) stays and is examined in
    /// its turn. Once the data file is
    /// whole, an unencrypted "session_data.dat" of an earlier version beside it is removed (a
    /// failure there is only logged). What writes and removals interrupted between their steps
    /// (a crash, a kill) left in the folder is put right on the way: a data file that a removal
    /// moved aside goes back to the free path (a whole one first) and is examined as any; the
    /// rest (names made for a removal, files moved aside once a whole data file is in place,
    /// temporary files of headers and of a data file writer that is gone) is removed. Nothing that
    /// a writer, remover or download has in use, in this process or another, is taken for a
    /// leftover: the folder is changed only while nothing is under way in it (a writer's
    /// temporary file stays while its writer lives), and while something is, the folder is only
    /// examined (the answer is hasWholeDataFile's) and put right at a later look. It writes to the
    /// store: background threads only, and never beside a store of the same session. An error
    /// also when a data file that is not whole cannot be removed.
    [[nodiscard]] virtual zvapiusb::ZvResult<bool> settleDataFile(const ZVSession &session) = 0;
    /// Path of the session's "temp_session_data.enc".
    [[nodiscard]] virtual zvapiusb::ZvResult<QString> getTempSessionDataFilePath(const ZVSession &session) = 0;
    /// Path of the session's "session_data.enc".
    [[nodiscard]] virtual zvapiusb::ZvResult<QString> getSessionDataFilePath(const ZVSession &session) = 0;
    /// Path of the session's unencrypted "session_data.dat" of an earlier version.
    [[nodiscard]] virtual zvapiusb::ZvResult<QString> getOLDSessionDataFilePath(const ZVSession &session) = 0;
    /// Path of the store's root folder; it can always be formed.
    [[nodiscard]] virtual QString getStoragePath() = 0;
    /// Path of the session's folder.
    [[nodiscard]] virtual zvapiusb::ZvResult<QString> getDirectoryPathForSession(const ZVSession &session) = 0;
};

/// Settles the sessions' data files (ZVSessionRepositoryProtocol::settleDataFile), each once no
/// store of that session goes on in this program, and then calls done, once, on the main thread
/// (also when settling failed). Callable from any thread; whoever asks goes on only from done.
using ZVDataFileSettling =
    std::function<void(std::vector<std::shared_ptr<ZVSession>> sessions, std::function<void()> done)>;

}  // namespace zvservices
