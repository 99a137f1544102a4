#pragma once
// Brings local sessions in line with the records the cloud holds for their module and sets every
// session's sync status.
//
// One check: the cloud's records of the module (exact device; start from the oldest session's
// start to the newest one's start + 1 s; 500 a page, every page) are fetched, and a session
// matches the first record whose start is the session's start to the tick and whose embedded
// user has the session's user id (a record without a user matches nothing). Then, per session:
//
//   matching record                 session          data file  status
//   complete or deleted             any              any        5 synced (and see below)
//   incomplete                      any              exists     2 ready to sync
//   incomplete                      any              missing    8 not stored
//   none                            already synced   any        5 synced
//   none (look-up failed)           not synced       exists     2 ready to sync
//   none (look-up failed)           not synced       missing    1 unavailable
//   none (look-up succeeded)        not synced       exists     2 ready to sync
//   none (look-up succeeded)        not synced       missing    8 not stored
//
// A session synced through a complete or deleted record is marked already synced, its header is
// rewritten (when the mark is new) and its "session_data.enc" is deleted. "exists" means a whole
// data file (ZVSessionRepositoryProtocol::settleDataFile): one of another size is removed on
// the way and counts as missing, so the session is stored again. A data file path that cannot be
// formed counts as a missing file (logged). Sessions whose store or upload is running
// (statuses 3, 4, 9 and 12) when their files are looked at keep their status and their files:
// the check never touches them, also when that store or upload has ended by the time the
// statuses are set (their files were not looked at). A session whose files could not be looked
// at (the store threw) keeps its status too.
// Every other session gets "OnSessionSyncStatusChanged" with the session as object.
//
// Sessions of several modules may be passed together: each module gets its own look-up. A module
// whose sessions have no start gets no look-up and counts as a failed one.
//
// Threads: every call returns at once, from any thread. The look-up runs on the cloud client and
// file checks on its worker pool; the statuses are set on the main thread (where the uploads and
// stores set theirs, so a check never overwrites a status set meanwhile by a running one), the
// header rewrites and data deletions run on a worker, and the completion runs last, on the main
// thread, once every status is final and every file operation is done (for an empty list: later,
// never inside the call). A check keeps what it needs alive until its completion has run: the
// inquirer itself may be dropped at any time. Needs a QCoreApplication.

#include "zvservices/cloud/ZVServiceProtocol.h"
#include "zvservices/engine/ZVSessionRepositoryProtocol.h"
#include "zvservices/foundation/ZVRecord.h"
#include "zvservices/foundation/ZVSession.h"

#include "zvapiusb/protocol/ZorvalinTime.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zvservices {

class ZVSessionStatusInquirer {
public:
    using Completion = std::function<void()>;
    using RecordsHandler = ZVServiceProtocol::RecordsHandler;

    /// Records a page of the look-up asks for.
    static constexpr qint64 kPageLimit = 500;

    /// A checker over that cloud client (held weakly: its owner keeps it) and that local store
    /// (the engine's). Throws std::invalid_argument without a store. Without a settling, a check
    /// settles the data files itself (a storing run's own checks); with one (the device manager's),
    /// it has them settled there, each never beside a store of that session, waits, and then only
    /// asks about them.
    ZVSessionStatusInquirer(const std::shared_ptr<ZVServiceProtocol> &service,
                            std::shared_ptr<ZVSessionRepositoryProtocol> repo, ZVDataFileSettling settling = {});

    /// Checks the sessions against the cloud and sets their statuses (see above); completion
    /// (optional) runs on the main thread when every status is final.
    void updateSessionsStatusAsync(std::vector<std::shared_ptr<ZVSession>> sessions, Completion completion = {});

    /// Every cloud record of the module whose start lies from `from` to `to` (both included).
    /// handler runs on a worker of the cloud client's pool with the records, or the error of
    /// the page that failed (also when the cloud client is gone).
    void getRemoteSessionsForDevice(const QString &serial, zvapiusb::ZorvalinTime from, zvapiusb::ZorvalinTime to,
                                    RecordsHandler handler);

    /// What the check knows of one session once the look-up has answered.
    struct Finding {
        bool lookupSucceeded = false;
        std::optional<ZVRecordStatus> record;  ///< the status of the matching record, if any
        bool dataFileExists = false;
        /// Its files were not looked at (its store or upload was running, or looking failed): the
        /// check leaves the session as it is.
        bool skipped = false;
    };
    /// The status the table gives for a finding and the session's already-synced mark.
    static ZVSessionSyncStatus statusFor(const Finding &finding, bool alreadySynced);
    /// True for the statuses of a running store or upload, which a check leaves alone.
    static bool isRunning(ZVSessionSyncStatus status);
    /// The record filter of a module's look-up.
    static ZVRecordFilter filterFor(const QString &serial, zvapiusb::ZorvalinTime from, zvapiusb::ZorvalinTime to);

private:
    struct Check;

    std::weak_ptr<ZVServiceProtocol> service_;
    std::shared_ptr<ZVSessionRepositoryProtocol> repo_;
    ZVDataFileSettling settling_;
};

}  // namespace zvservices
