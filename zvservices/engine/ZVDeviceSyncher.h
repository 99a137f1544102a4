#pragma once
// Uploads the stored sessions of one module, one session at a time, on its own serial queue
// ("Device syncher queue for <serial>"); different modules' synchers upload in parallel.
//
// A run begins when the first session is handed over while the syncher is idle: it posts
// "OnDeviceSyncStart" and watches "OnSessionSyncStatusChanged". It ends when nothing is left on
// the queue (or the run was cancelled) and one of the module's sessions reaches a final upload
// state, or an upload ends: "OnDeviceSyncDone" is posted once per run. A manual sync that finds
// nothing to upload posts "OnDeviceSyncDone" alone, once; a second one posts nothing. Cancelling
// lets the run end at the first cancelled status although cancelled uploads are still queued
// (they end at once, each with its cancelled status).
//
// finish() is the syncher's last word before its owner drops it: it posts "OnDeviceSyncDone"
// unless that was posted for its last run (also for a syncher that never ran), stops watching,
// and refuses later hand-overs. Nothing is posted by the destructor. Uploads still queued when
// the syncher goes run to their end (cancel them first to have them end at once).
//
// A session is uploaded at most once at a time: a hand-over of a session whose upload already
// waits on the queue or runs (the same serial and start tick) is dropped, forced or not, so a
// network flap or a manual sync during a run does not queue the waiting sessions again. A
// cancelled upload no longer counts, nor one that has ended.
//
// Both notifications carry the syncher (std::shared_ptr<ZVDeviceSyncher>) as object and are
// delivered later on the main thread.
//
// Threads: made, called and destroyed on the main thread, where its flags live; uploads may end
// on any thread and hand their end to the main thread.

#include "zvservices/cloud/ZVServiceProtocol.h"
#include "zvservices/engine/ZVDeviceInfo.h"
#include "zvservices/engine/ZVSessionUpload.h"
#include "zvservices/foundation/ZVNotificationCenter.h"
#include "zvservices/foundation/ZVSession.h"

#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace zvservices {

class ZVDeviceSyncher : public std::enable_shared_from_this<ZVDeviceSyncher> {
public:
    /// A syncher for the record (kept strongly) whose uploads `uploads` makes; not syncing.
    static std::shared_ptr<ZVDeviceSyncher> initWithDevice(std::shared_ptr<ZVDeviceInfo> deviceInfo,
                                                           ZVSessionUploadFactory uploads);
    ~ZVDeviceSyncher();
    ZVDeviceSyncher(const ZVDeviceSyncher &) = delete;
    ZVDeviceSyncher &operator=(const ZVDeviceSyncher &) = delete;

    /// The cloud client handed to each upload (held weakly).
    void setService(const std::shared_ptr<ZVServiceProtocol> &service) { service_ = service; }
    std::shared_ptr<ZVServiceProtocol> service() const { return service_.lock(); }

    /// Hands over every session of the record that may be uploaded (ready, failed or cancelled,
    /// not synced yet), oldest first; with none, ends the run (see above).
    void sync();
    /// The same for the sessions given.
    void sync(std::vector<std::shared_ptr<ZVSession>> sessions);
    /// Which sessions may be uploaded at all (the device manager's: those of the signed-in
    /// account's users); a session it refuses is never queued, forced or not (logged). None: all.
    void setUploadFilter(std::function<bool(const ZVSession &)> filter) { uploadFilter_ = std::move(filter); }
    /// syncSessions(session, false).
    void syncSessions(const std::shared_ptr<ZVSession> &session);
    /// Queues the session's upload when forceSync is set or the session may be uploaded, unless
    /// an upload of that session (same serial and start tick) already waits or runs and has been
    /// neither cancelled nor ended: a session is never queued twice.
    void syncSessions(const std::shared_ptr<ZVSession> &session, bool forceSync);
    /// Cancels every queued and running upload.
    void cancelSync();
    /// True from "OnDeviceSyncStart" to "OnDeviceSyncDone".
    bool isSynching() const { return isCurrentlySyncing_; }
    QString getDeviceSerial() const { return deviceInfo_->serial(); }
    const std::shared_ptr<ZVDeviceInfo> &deviceInfo() const { return deviceInfo_; }
    /// "Device syncher queue for <serial>".
    QString queueName() const;
    /// Uploads queued or running.
    std::size_t operationCount() const;

    /// See above; later calls do nothing.
    void finish();

private:
    class Queue;
    ZVDeviceSyncher(std::shared_ptr<ZVDeviceInfo> deviceInfo, ZVSessionUploadFactory uploads);

    void notifySyncStartIfNeeded();
    void notifySyncDoneIfNeeded();
    void onSessionSyncStatusChanged(const ZVNotification &notification);
    void stopObserving();
    void post(const char *name);

    bool syncDoneNotificationSent_ = false;
    bool syncCancelled_ = false;
    bool isCurrentlySyncing_ = false;
    bool finished_ = false;
    std::weak_ptr<ZVServiceProtocol> service_;
    std::shared_ptr<Queue> queue_;
    const std::shared_ptr<ZVDeviceInfo> deviceInfo_;
    const ZVSessionUploadFactory uploads_;
    std::function<bool(const ZVSession &)> uploadFilter_;
    ZVNotificationCenter::Token statusObserver_ = 0;
};

}  // namespace zvservices
