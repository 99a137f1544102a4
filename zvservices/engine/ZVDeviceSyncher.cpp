/*
 * Uploads one module's sessions through a serial queue and posts the start and end of each upload
 * run. The syncher decides what is handed over (filter, canSync, duplicate key) and keeps the run
 * flags; the Queue runs one upload at a time and, after each end, calls back into the syncher,
 * which posts "OnDeviceSyncDone" once the queue is empty or the run was cancelled. The queue holds
 * the syncher only weakly through that callback, while each running upload holds the queue
 * strongly. Everything except an upload's end runs on the main thread.
 */
#include "zvservices/engine/ZVDeviceSyncher.h"

#include "zvservices/engine/ZVEngineThreads.h"
#include "zvservices/engine/ZVSessionPageStorer.h"
#include "zvservices/foundation/ZVLogger.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <utility>

namespace zvservices {

namespace {

// The session an upload is for: its module's serial and its start tick. A session without a
// start has no key and is never taken for another.
struct UploadKey {
    QString serial;
    std::optional<uint64_t> start;
    bool operator==(const UploadKey &) const = default;
};

// A session without a start gets an empty start, which holds() never matches, so such sessions are
// never deduplicated.
UploadKey keyOf(const ZVSession &session) {
    const auto start = session.start();
    return UploadKey{session.deviceSerial(), start ? std::optional<uint64_t>(start->ticks()) : std::nullopt};
}

}  // namespace

// The syncher's serial queue. It lives while it holds uploads (each running upload's end keeps
// it), so uploads queued when the syncher goes still run to their end. Main thread only.
class ZVDeviceSyncher::Queue : public std::enable_shared_from_this<Queue> {
public:
    explicit Queue(QString name) : name_(std::move(name)) {}

    const QString &name() const { return name_; }
    // The running upload counts until its end has reached the main thread, so a run with one
    // upload left still counts 1.
    std::size_t count() const { return waiting_.size() + (running_ ? 1 : 0); }
    /// Called on the main thread after each upload has ended and the next one has started.
    void setOnUploadEnded(std::function<void()> hook) { onUploadEnded_ = std::move(hook); }

    void add(std::shared_ptr<ZVSessionUpload> upload, UploadKey key) {
        waiting_.push_back(Entry{std::move(upload), std::move(key)});
        startNext();
    }
    // Entries stay on the queue: cancelled waiting uploads still start in turn and end at once,
    // which is why notifySyncDoneIfNeeded also looks at syncCancelled_.
    void cancelAll() {
        for (auto &entry : waiting_) {
            entry.cancelled = true;
            entry.upload->cancel();
        }
        if (running_) {
            running_->cancelled = true;
            running_->upload->cancel();
        }
    }
    /// True while an upload of that session waits or runs and is neither cancelled nor ended
    /// (an upload has ended once it said so, even before its end reached this thread).
    bool holds(const UploadKey &key) const {
        // Only the running entry is checked for hasEnded; it can be true before ended() has
        // cleared running_.
        if (!key.start)
            return false;
        const auto live = [&](const Entry &entry) { return !entry.cancelled && entry.key == key; };
        return std::any_of(waiting_.begin(), waiting_.end(), live) ||
               (running_ && live(*running_) && !running_->hasEnded->load());
    }

private:
    struct Entry {
        std::shared_ptr<ZVSessionUpload> upload;
        UploadKey key;
        bool cancelled = false;
        std::shared_ptr<std::atomic<bool>> hasEnded = std::make_shared<std::atomic<bool>>(false);
    };

    void startNext() {
        if (running_ || waiting_.empty())
            return;
        running_ = std::move(waiting_.front());
        waiting_.pop_front();
        auto upload = running_->upload;
        // The completion may run on any thread; it captures the queue strongly to keep it alive
        // until ended() has run, and sets hasEnded at once so holds() stops counting the upload.
        upload->start([self = shared_from_this(), upload, hasEnded = running_->hasEnded] {
            hasEnded->store(true);
            ZVRunOnMainThread([self, upload] { self->ended(upload); });
        });
    }
    void ended(const std::shared_ptr<ZVSessionUpload> &upload) {
        // The check against the running upload ignores an end that no longer matches the running
        // entry.
        if (running_ && running_->upload == upload)
            running_.reset();
        // The next upload starts before the hook, so count() already includes it: with two
        // uploads, the first end sees a count of 1 and posts nothing.
        startNext();
        if (onUploadEnded_)
            onUploadEnded_();
    }

    const QString name_;
    std::deque<Entry> waiting_;
    std::optional<Entry> running_;
    std::function<void()> onUploadEnded_;
};

std::shared_ptr<ZVDeviceSyncher> ZVDeviceSyncher::initWithDevice(std::shared_ptr<ZVDeviceInfo> deviceInfo,
                                                                 ZVSessionUploadFactory uploads) {
    std::shared_ptr<ZVDeviceSyncher> syncher(new ZVDeviceSyncher(std::move(deviceInfo), std::move(uploads)));
    // The hook captures the syncher weakly, so a queue kept alive by a running upload does not
    // keep its syncher alive.
    syncher->queue_->setOnUploadEnded([weak = std::weak_ptr<ZVDeviceSyncher>(syncher)] {
        if (auto self = weak.lock())
            self->notifySyncDoneIfNeeded();
    });
    return syncher;
}

ZVDeviceSyncher::ZVDeviceSyncher(std::shared_ptr<ZVDeviceInfo> deviceInfo, ZVSessionUploadFactory uploads)
    : deviceInfo_(deviceInfo ? std::move(deviceInfo) : std::make_shared<ZVDeviceInfo>()), uploads_(std::move(uploads)) {
    queue_ = std::make_shared<Queue>(QStringLiteral("Device syncher queue for %1").arg(deviceInfo_->serial()));
}

ZVDeviceSyncher::~ZVDeviceSyncher() {
    stopObserving();
    // The hook is cleared because the queue can outlive the syncher while uploads still run.
    queue_->setOnUploadEnded({});
}

QString ZVDeviceSyncher::queueName() const { return queue_->name(); }

std::size_t ZVDeviceSyncher::operationCount() const { return queue_->count(); }

void ZVDeviceSyncher::sync() { sync(deviceInfo_->sessions()); }

void ZVDeviceSyncher::sync(std::vector<std::shared_ptr<ZVSession>> sessions) {
    std::vector<std::pair<std::optional<zvapiusb::ZorvalinTime>, std::shared_ptr<ZVSession>>> byStart;
    for (const auto &session : sessions)
        if (session)
            byStart.emplace_back(session->start(), session);
    // std::optional orders an empty start before any value, so sessions without a start go first;
    // stable_sort keeps the given order among equal starts.
    std::stable_sort(byStart.begin(), byStart.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    bool handedOver = false;
    for (const auto &[start, session] : byStart) {
        if (session->canSync() && (!uploadFilter_ || uploadFilter_(*session))) {
            syncSessions(session);
            // A session counts as handed over even if syncSessions then drops it as a duplicate or
            // gets no upload for it.
            handedOver = true;
        }
    }
    if (!handedOver)
        notifySyncDoneIfNeeded();
}

void ZVDeviceSyncher::syncSessions(const std::shared_ptr<ZVSession> &session) { syncSessions(session, false); }

void ZVDeviceSyncher::syncSessions(const std::shared_ptr<ZVSession> &session, bool forceSync) {
    if (finished_ || !session)
        return;
    // Every hand-over to a syncher that is not finished clears the cancelled flag, even one
    // refused by the checks below.
    syncCancelled_ = false;
    if (!forceSync && !session->canSync())
        return;
    if (uploadFilter_ && !uploadFilter_(*session)) {
        ZVLOG("(%s)-Session [%s] is not uploaded: its user is not one of the signed-in account's users",
              qPrintable(getDeviceSerial()), qPrintable(session->description()));
        return;
    }
    const UploadKey key = keyOf(*session);
    if (queue_->holds(key)) {
        ZVLOG("(%s)-Session [%s] is already queued for upload", qPrintable(getDeviceSerial()),
              qPrintable(session->description()));
        return;
    }
    auto upload = uploads_ ? uploads_(session, service_.lock()) : nullptr;
    if (!upload) {
        ZVLOG("(%s)-No upload could be made for session [%s]", qPrintable(getDeviceSerial()),
              qPrintable(session->description()));
        return;
    }
    // The start is posted before the upload is added, so a run's start notification is queued
    // ahead of its end.
    notifySyncStartIfNeeded();
    queue_->add(std::move(upload), key);
}

void ZVDeviceSyncher::cancelSync() {
    syncCancelled_ = true;
    queue_->cancelAll();
}

void ZVDeviceSyncher::notifySyncStartIfNeeded() {
    if (isCurrentlySyncing_)
        return;
    isCurrentlySyncing_ = true;
    syncDoneNotificationSent_ = false;
    post(kOnDeviceSyncStart);
    // The observer is added at most once per run; it captures the syncher weakly and is removed by
    // stopObserving when the run ends.
    if (!statusObserver_) {
        statusObserver_ = ZVNotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(kOnSessionSyncStatusChanged), nullptr,
            [weak = weak_from_this()](const ZVNotification &notification) {
                if (auto self = weak.lock())
                    self->onSessionSyncStatusChanged(notification);
            });
    }
}

void ZVDeviceSyncher::onSessionSyncStatusChanged(const ZVNotification &notification) {
    const auto session = notification.objectAs<ZVSession>();
    // Status changes of other modules' sessions are ignored.
    if (!session || session->deviceSerial() != getDeviceSerial())
        return;
    // The status as it was posted, when the notification carries it (the session may have moved on).
    const QVariant posted = notification.userInfo.value(QString::fromLatin1(kZVPageStorerStatusKey));
    const int status = posted.isValid() ? posted.toInt() : int(session->syncStatus());
    if (status == ZVSessionSyncStatusSynced || status == ZVSessionSyncStatusSyncFailed ||
        status == ZVSessionSyncStatusSyncCancelled)
        notifySyncDoneIfNeeded();
}

void ZVDeviceSyncher::notifySyncDoneIfNeeded() {
    // A cancelled run may end even though cancelled uploads are still queued.
    if (queue_->count() > 0 && !syncCancelled_)
        return;
    // After a run's end, a further call posts nothing until notifySyncStartIfNeeded starts a new
    // run; so a second manual sync that finds nothing posts nothing.
    if (syncDoneNotificationSent_ || finished_)
        return;
    stopObserving();
    syncDoneNotificationSent_ = true;
    isCurrentlySyncing_ = false;
    post(kOnDeviceSyncDone);
}

void ZVDeviceSyncher::finish() {
    if (finished_)
        return;
    stopObserving();
    // syncDoneNotificationSent_ starts false, so a syncher that never ran still posts one
    // "OnDeviceSyncDone" here.
    if (!syncDoneNotificationSent_) {
        syncDoneNotificationSent_ = true;
        isCurrentlySyncing_ = false;
        post(kOnDeviceSyncDone);
    }
    // Set last so that syncSessions refuses every later hand-over.
    finished_ = true;
}

void ZVDeviceSyncher::stopObserving() {
    if (statusObserver_) {
        ZVNotificationCenter::defaultCenter().removeObserver(statusObserver_);
        // A token of 0 means no observer.
        statusObserver_ = 0;
    }
}

void ZVDeviceSyncher::post(const char *name) {
    // shared_from_this requires the syncher to be owned by a std::shared_ptr, as initWithDevice
    // makes it, and cannot be called from the destructor, which therefore posts nothing.
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(name),
                                                                           std::any(shared_from_this()));
}

}  // namespace zvservices
