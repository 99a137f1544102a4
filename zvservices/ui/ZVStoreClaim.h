#pragma once
// One program per store. A running ZvServices holds its data folder ($XDG_DATA_HOME/ZvServices:
// the local store under DATA/DEV and the FIRMWARE folder) with an exclusive flock on the file
// "instance.lock" in that folder, for as long as the process lives. The system drops the lock
// when the process ends, however it ends: a crash or SIGKILL leaves no stale claim. After locking,
// the holder writes its process id into the file, so that a later start can say which process
// holds the store.
//
// A lock file that is there but cannot be opened for writing (a data folder on a file system
// mounted read-only, a file made read-only) is locked through a read-only open: flock(2) needs no
// more. Such a holder cannot write its process id, so the id in the file may be an earlier
// holder's: a later start names the process it sees holding the lock on this very file (through
// /proc), and "another process" where it cannot tell, never an id that no holder wrote.
//
// The lock belongs to the open file, not to the process: a second claim in the same process is
// refused as well. So the program claims its store once, in main(), before anything touches the
// store; the engine never does (in-process tests run several engines side by side).
//
// Not thread-safe: one thread (the main thread) claims and releases.

#include <QString>

namespace zvservices {

class ZVStoreClaim {
public:
    enum class Result {
        Claimed,  ///< this object holds the store now
        Held,     ///< another process (or another claim of this one) holds it: see holderPid()
        Failed,   ///< the folder or its lock file could not be had (see errorString)
    };

    /// The lock file's name inside the data folder.
    static constexpr char kLockFileName[] = "instance.lock";

    /// folder: the data folder to claim; empty for the program's own (ZVHelper::dataFolderPath()).
    explicit ZVStoreClaim(QString folder = QString());
    ~ZVStoreClaim();  // releases the claim
    ZVStoreClaim(const ZVStoreClaim &) = delete;
    ZVStoreClaim &operator=(const ZVStoreClaim &) = delete;

    /// Creates the data folder (mode 0700, with missing parents) when it is not there, then takes
    /// the lock without waiting. That folder and the lock file are all a claim makes; a start that
    /// finds the store held has changed nothing else in it.
    Result claim();
    /// After Claimed: the lock file could only be opened for reading (it then names no process).
    bool isReadOnly() const { return readOnly_; }
    /// Gives the store up (the lock file stays, for the next start to lock).
    void release();
    bool isClaimed() const { return fd_ >= 0; }

    const QString &folder() const { return folder_; }
    QString lockFilePath() const;
    /// After Held: the process seen to hold the lock on this file; 0 when that cannot be told (its
    /// files are another user's and the system's table of locks names the file otherwise).
    qint64 holderPid() const { return holderPid_; }
    /// After Failed: what went wrong, with the path.
    const QString &errorString() const { return error_; }

private:
    QString folder_;
    QString error_;
    qint64 holderPid_ = 0;
    int fd_ = -1;
    bool readOnly_ = false;
};

}  // namespace zvservices
