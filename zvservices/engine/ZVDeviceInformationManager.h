#pragma once
// Rebuilds, from the sessions saved in the local store, one module record per module serial, so
// that modules that are not plugged in still appear with their sessions.
//
// A rebuild reads every stored header (never a data file, so its memory grows with the number of
// headers, not with their data), loads the account's users once through the users cache, and
// gives each serial a record: "ZV" followed by the serial from its twelfth character on, not
// connected, with its sessions newest first. A session whose user the loaded users do not know is
// left out; while the users cannot be loaded (no network) every session is kept. The cloud's
// Unauthorized answer to the users' load ends the rebuild with that error (the caller signs the
// user out); so does a store that cannot be read.
//
// Threads: getDeviceInformationsFromLocalStorage returns at once, from any thread. The store is
// read on a worker of the cloud client's pool, the users are loaded by the users cache, and the
// completion runs on the main thread with the records (in serial order) or the error. A rebuild
// keeps what it needs alive until its completion has run; the users cache must outlive it (the
// process's cache lives as long as the process). Needs a QCoreApplication.

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/cloud/ZVServiceProtocol.h"
#include "zvservices/engine/ZVDeviceInfo.h"
#include "zvservices/engine/ZVSessionRepositoryProtocol.h"

#include "zvapiusb/protocol/ZvError.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zvservices {

class ZVDeviceInformationManager {
public:
    using Records = std::vector<ZVDeviceInfo>;
    using Completion = std::function<void(const zvapiusb::ZvResult<Records> &)>;

    /// A manager over that users cache (the process's when none is given) and that local store
    /// (the engine's). Throws std::invalid_argument without a store.
    ZVDeviceInformationManager(ZVDataLookup *lookup, std::shared_ptr<ZVSessionRepositoryProtocol> repo);

    /// The cloud client (held weakly); the rebuild does not use it.
    void setService(const std::shared_ptr<ZVServiceProtocol> &service);
    std::shared_ptr<ZVServiceProtocol> service() const;

    /// Rebuilds the records; completion runs on the main thread with the records or the error.
    void getDeviceInformationsFromLocalStorage(Completion completion);

    /// The records of these sessions: users == null keeps every session (the users are not
    /// loaded), otherwise a session is kept only when its user is among them.
    static Records buildRecords(std::vector<std::shared_ptr<ZVSession>> sessions,
                                const ZVDataLookup::UsersSnapshot &users);

private:
    ZVDataLookup *lookup_;
    std::shared_ptr<ZVSessionRepositoryProtocol> repo_;
    mutable std::mutex mutex_;
    std::weak_ptr<ZVServiceProtocol> service_;
};

}  // namespace zvservices
