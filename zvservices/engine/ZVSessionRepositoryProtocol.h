#pragma once
// The local session store as its users see it: headers ("session.dat") of stored sessions, the
// paths of a session's files and removal. ZVSessionFileRepository is the one implementation;
// tests of other components may put their own behind this interface.
//
// Every operation takes the caller's error variable (which may be null when the caller does not
// want it). The variable holds nothing when the operation is called; an operation stops at the
// first step that fails and leaves that step's error there. Paths are absolute file paths, empty
// when they cannot be formed.

#include "zvservices/foundation/ZVSession.h"

#include "zvapiusb/protocol/ZvError.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace zvservices {

/// The caller's error variable of a store operation: nothing, or the error of the failed step.
using ZVStoreError = std::optional<zvapiusb::ZvError>;

class ZVSessionRepositoryProtocol {
public:
    virtual ~ZVSessionRepositoryProtocol() = default;

    /// Writes the session's header. True only when it was written.
    virtual bool addSession(const ZVSession &session, ZVStoreError *error) = 0;
    /// Replaces the session's header with its current values, atomically.
    virtual void updateSession(const ZVSession &session, ZVStoreError *error) = 0;
    /// Removes the session's header (only "session.dat"); true also when there was none.
    virtual bool removeSession(const ZVSession &session, ZVStoreError *error) = 0;
    /// True when the session's header exists and can be read. A header that cannot be read counts
    /// as none: the session is not stored, and the next addSession replaces the header.
    virtual bool doesSessionExist(const ZVSession &session, ZVStoreError *error) = 0;
    /// Removes everything below the store's root; the root stays.
    virtual bool deleteAllSessionsInfo(ZVStoreError *error) = 0;
    /// Every readable stored header; nothing when a folder of the store cannot be listed.
    virtual std::optional<std::vector<std::shared_ptr<ZVSession>>> getAllSessions(ZVStoreError *error) = 0;
    /// Removes the session's "session_data.enc"; a missing file is an error.
    virtual void deleteDataForSession(const ZVSession &session, ZVStoreError *error) = 0;
    /// True when the session's "session_data.enc" is whole: exactly 256 + 512 × pageCount + 16
    /// bytes, pageCount being the session's. This is the one test of "the session's data is
    /// stored": whatever decides that a session needs no copy from the module, or may be
    /// uploaded, asks it. It settles the files on the way: a data file of any other size (or of a
    /// session without a page count) can never become whole and must never be uploaded, so it is
    /// removed, logged with its size and the size expected; and once the data file is whole, an
    /// unencrypted "session_data.dat" of an earlier version beside it is removed (a failure there
    /// is only logged). False without an error when there is no whole data file; an error when
    /// the path cannot be formed or a data file that is not whole cannot be removed.
    virtual bool hasWholeDataFile(const ZVSession &session, ZVStoreError *error) = 0;
    /// Path of the session's "temp_session_data.enc".
    virtual QString getTempSessionDataFilePath(const ZVSession &session, ZVStoreError *error) = 0;
    /// Path of the session's "session_data.enc".
    virtual QString getSessionDataFilePath(const ZVSession &session, ZVStoreError *error) = 0;
    /// Path of the session's unencrypted "session_data.dat" of an earlier version.
    virtual QString getOLDSessionDataFilePath(const ZVSession &session, ZVStoreError *error) = 0;
    /// Path of the store's root folder.
    virtual QString getStoragePath(ZVStoreError *error) = 0;
    /// Path of the session's folder.
    virtual QString getDirectoryPathForSession(const ZVSession &session, ZVStoreError *error) = 0;
};

} // namespace zvservices
