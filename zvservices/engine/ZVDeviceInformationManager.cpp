/*
 * Rebuilds module records from the local session store without blocking the caller. A worker reads
 * every stored session; an empty or unreadable store answers at once. Otherwise the users cache is
 * loaded once, and buildRecords groups the surviving sessions by serial into disconnected records.
 * deliver hands either the records or the error to the main thread. The cloud service is only kept
 * weakly, under the mutex, and is not used here.
 */
#include "zvservices/engine/ZVDeviceInformationManager.h"

#include "zvservices/cloud/ZVServiceErrors.h"
#include "zvservices/engine/ZVEngineThreads.h"
#include "zvservices/engine/ZVSessionFileRepository.h"
#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVNotificationCenter.h"

#include <map>
#include <stdexcept>

namespace zvservices {

namespace {

// Hands the outcome to the main thread.
void deliver(const std::shared_ptr<ZVDeviceInformationManager::Completion> &completion,
             zvapiusb::ZvResult<ZVDeviceInformationManager::Records> result) {
    // The completion is shared, so every copy of the posted lambda calls the same function. An
    // empty std::function is skipped rather than called.
    ZVRunOnMainThread([completion, result = std::move(result)] {
        if (*completion)
            (*completion)(result);
    });
}

// Every stored session; a store that throws answers as one that cannot be read, so the rebuild
// still ends.
zvapiusb::ZvResult<std::vector<std::shared_ptr<ZVSession>>> readStore(ZVSessionRepositoryProtocol &repo) {
    // Only exceptions derived from std::exception are turned into an error; their what() text
    // becomes the error's detail.
    try {
        return repo.getAllSessions();
    } catch (const std::exception &e) {
        return zvapiusb::ZvError(kZVSessionRepositoryErrorDomain, ZVSessionRepositoryErrorFileOperation,
                                 "The local store could not be read.", e.what());
    }
}

}  // namespace

// A null lookup falls back to the process-wide cache. A missing store fails here, at construction,
// rather than later on a worker.
ZVDeviceInformationManager::ZVDeviceInformationManager(ZVDataLookup *lookup,
                                                       std::shared_ptr<ZVSessionRepositoryProtocol> repo)
    : lookup_(lookup ? lookup : &ZVDataLookup::sharedInstance()), repo_(std::move(repo)) {
    if (!repo_)
        throw std::invalid_argument("rebuilding the records needs the local store");
}

void ZVDeviceInformationManager::setService(const std::shared_ptr<ZVServiceProtocol> &service) {
    // service_ is only read or written under mutex_.
    std::lock_guard lock(mutex_);
    service_ = service;
}

std::shared_ptr<ZVServiceProtocol> ZVDeviceInformationManager::service() const {
    std::lock_guard lock(mutex_);
    // Returns null once the service has been destroyed.
    return service_.lock();
}

ZVDeviceInformationManager::Records
ZVDeviceInformationManager::buildRecords(std::vector<std::shared_ptr<ZVSession>> sessions,
                                         const ZVDataLookup::UsersSnapshot &users) {
    // Sorting before grouping keeps each record's sessions newest first, because push_back keeps
    // the sorted order within each serial.
    ZVHelper::sortSessionsDesc(sessions);
    std::map<QString, ZVDeviceInfo> bySerial;
    for (std::shared_ptr<ZVSession> &session : sessions) {
        if (!session)
            continue;
        if (users) {
            const std::optional<qint64> user = session->userId();
            // A missing or negative user id is dropped whenever users are known. The cast to
            // uint64_t happens only after the sign check.
            if (!user || *user < 0 || !users->count(uint64_t(*user)))
                continue;  // a user the account does not know
        }
        const QString serial = session->deviceSerial();
        auto it = bySerial.find(serial);
        if (it == bySerial.end()) {
            ZVDeviceInfo record;
            record.setSerial(serial);
            record.setName(ZVDeviceInfo::nameForSerial(serial));
            // Gives a new record battery -1, no default user and "N/A" identity texts.
            record.setIsConnected(false);
            it = bySerial.emplace(serial, std::move(record)).first;
        }
        // Sessions are taken by value, so each one is moved into its record rather than copied.
        it->second.sessions().push_back(std::move(session));
    }
    Records records;
    records.reserve(bySerial.size());
    // std::map iterates in QString order, so records come out sorted by serial.
    for (auto &[serial, record] : bySerial)
        records.push_back(std::move(record));
    return records;
}

void ZVDeviceInformationManager::getDeviceInformationsFromLocalStorage(Completion completion) {
    auto done = std::make_shared<Completion>(std::move(completion));
    ZVDataLookup *lookup = lookup_;
    // repo is captured by shared_ptr, so the store stays alive for the worker even if this manager
    // goes away.
    ZVRunOnWorker([lookup, repo = repo_, done] {
        zvapiusb::ZvResult<std::vector<std::shared_ptr<ZVSession>>> stored = readStore(*repo);
        if (!stored) {
            const zvapiusb::ZvError e = stored.error();
            ZVLOG("The module records could not be rebuilt from the local store. Error: %s", e.description().c_str());
            deliver(done, e);
            return;
        }
        // With nothing stored, the users are never loaded, so an empty answer comes even without
        // network.
        if (stored->empty()) {
            deliver(done, Records{});
            return;
        }
        // One load of the users serves every session.
        auto sessions = std::make_shared<std::vector<std::shared_ptr<ZVSession>>>(std::move(stored).value());
        // The sessions sit in a shared_ptr so the copyable callback can move them out on its
        // single run.
        lookup->loadUsers([lookup, sessions, done](const zvapiusb::ZvResult<void> &loaded) {
            // Only an Unauthorized answer aborts. Any other load failure falls through with null
            // users, which keeps every session.
            if (!loaded && ZVIsUnauthorizedError(loaded.error())) {
                deliver(done, loaded.error());
                return;
            }
            // A failed load leaves the users unknown: every session is kept.
            deliver(done, buildRecords(std::move(*sessions), loaded ? lookup->users() : nullptr));
        });
    });
}

}  // namespace zvservices
