#pragma once
// Shared by the device syncher and device manager tests: uploads and session storers that the
// test ends by hand, a recorder of the engine's notifications, settings with the two storing
// switches, and sessions made to measure.

#include "tests/engine/EngineTestSupport.h"
#include "tests/support/mockcloud/FakeAccountStores.h"

#include "zvservices/engine/ZVDeviceSyncher.h"
#include "zvservices/engine/ZVEngineThreads.h"
#include "zvservices/engine/ZVSessionStoring.h"
#include "zvservices/engine/ZVSessionUpload.h"
#include "zvservices/foundation/ZVNotificationCenter.h"

#include <QString>

#include <memory>
#include <string>
#include <vector>

namespace synctest {

using namespace std::chrono_literals;
using zvservices::ZVSession;
using zvservices::ZVSessionSyncStatus;

/// A session of the module with that serial, starting `start` seconds after 1970.
inline std::shared_ptr<ZVSession> session(const QString &serial, uint64_t start, ZVSessionSyncStatus status,
                                          bool alreadySynced = false) {
    auto s = std::make_shared<ZVSession>();
    s->setDeviceSerial(serial);
    s->setStart(zvapiusb::ZorvalinTime(start * 256));
    s->setEnd(zvapiusb::ZorvalinTime((start + 60) * 256));
    s->setUserId(11);
    s->setStartPage(start);
    s->setEndPage(start + 1);
    s->setPageCount(2);
    s->setSyncStatus(status);
    s->setAlreadySynced(alreadySynced);
    return s;
}

/// Sets the session's status and announces it, as the engine's writers do.
inline void announce(const std::shared_ptr<ZVSession> &s, ZVSessionSyncStatus status) {
    s->setSyncStatus(status);
    zvservices::ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(
        QString::fromLatin1(zvservices::kOnSessionSyncStatusChanged), std::any(s));
}

/// Uploads that the test ends; each records its session. A cancelled upload ends with 7 (at once
/// when it has not started yet, as the real one does).
class FakeUploads {
public:
    FakeUploads() = default;
    FakeUploads(const FakeUploads &) = delete;
    FakeUploads &operator=(const FakeUploads &) = delete;

    class Upload : public zvservices::ZVSessionUpload, public std::enable_shared_from_this<Upload> {
    public:
        Upload(FakeUploads &owner, std::shared_ptr<ZVSession> s) : owner_(owner), session_(std::move(s)) {}
        void start(std::function<void()> finished) override {
            finished_ = std::move(finished);
            owner_.started_.push_back(this);
            if (cancelled_)
                zvservices::ZVRunOnMainThread(
                    [self = shared_from_this()] { self->end(zvservices::ZVSessionSyncStatusSyncCancelled); });
            else
                announce(session_, zvservices::ZVSessionSyncStatusSyncStarted);
        }
        void cancel() override {
            cancelled_ = true;
            if (finished_)
                zvservices::ZVRunOnMainThread(
                    [self = shared_from_this()] { self->end(zvservices::ZVSessionSyncStatusSyncCancelled); });
        }
        /// The final status, then the end (as the real upload: status first, end right after).
        void end(ZVSessionSyncStatus status) {
            if (!finished_)
                return;
            announce(session_, status);
            auto finished = std::move(finished_);
            finished_ = nullptr;
            finished();
        }
        const std::shared_ptr<ZVSession> &session() const { return session_; }
        bool cancelled() const { return cancelled_; }
        bool running() const { return bool(finished_); }

    private:
        FakeUploads &owner_;
        std::shared_ptr<ZVSession> session_;
        std::function<void()> finished_;
        bool cancelled_ = false;
    };

    zvservices::ZVSessionUploadFactory factory() {
        return [this](const std::shared_ptr<ZVSession> &s, const std::shared_ptr<zvservices::ZVServiceProtocol> &) {
            made_.push_back(std::make_shared<Upload>(*this, s));
            return made_.back();
        };
    }
    /// Uploads made, in order.
    const std::vector<std::shared_ptr<Upload>> &made() const { return made_; }
    /// Uploads started, in order.
    const std::vector<Upload *> &started() const { return started_; }
    /// Start times (seconds) of the sessions of the uploads made, in order.
    std::vector<uint64_t> madeStarts() const {
        std::vector<uint64_t> out;
        for (const auto &u : made_)
            out.push_back(u->session()->start()->ticks() / 256);
        return out;
    }
    /// Ends every upload still queued or running (each end lets the queue start the next), so
    /// nothing is left holding its queue when a test ends.
    void endAll() {
        for (int round = 0; round < 100; ++round) {
            bool any = false;
            for (const auto &u : made_)
                if (u->running()) {
                    u->end(zvservices::ZVSessionSyncStatusSyncCancelled);
                    any = true;
                }
            zvtest::spin(std::chrono::milliseconds(5));
            if (!any && std::none_of(made_.begin(), made_.end(), [](const auto &u) { return u->running(); }))
                return;
        }
    }
    /// Ends the running upload (the last one started) with the status.
    void endRunning(ZVSessionSyncStatus status) {
        if (!started_.empty())
            started_.back()->end(status);
    }

private:
    std::vector<std::shared_ptr<Upload>> made_;
    std::vector<Upload *> started_;
};

/// Records the engine's notifications as "name" or "name:serial".
class NotificationLog {
public:
    explicit NotificationLog(std::vector<const char *> names) {
        for (const char *name : names) {
            tokens_.push_back(zvservices::ZVNotificationCenter::defaultCenter().addObserver(
                QString::fromLatin1(name), nullptr, [this](const zvservices::ZVNotification &n) {
                    std::string entry = n.name.toStdString();
                    if (const auto syncher = n.objectAs<zvservices::ZVDeviceSyncher>())
                        entry += ":" + syncher->getDeviceSerial().toStdString();
                    else if (const auto record = n.objectAs<zvservices::ZVDeviceInfo>())
                        entry += ":" + record->serial().toStdString();
                    entries_.push_back(entry);
                }));
        }
    }
    ~NotificationLog() {
        for (const auto token : tokens_)
            zvservices::ZVNotificationCenter::defaultCenter().removeObserver(token);
    }
    const std::vector<std::string> &entries() const { return entries_; }
    std::size_t count(const std::string &entry) const {
        return std::size_t(std::count(entries_.begin(), entries_.end(), entry));
    }
    void clear() { entries_.clear(); }

private:
    std::vector<zvservices::ZVNotificationCenter::Token> tokens_;
    std::vector<std::string> entries_;
};

/// Settings whose storing switches the test sets.
class Preferences : public zvtest::FakePreferences {
public:
    bool autoStore = true;
    bool autoSync = true;
    bool getAutoStore() override { return autoStore; }
    bool getAutoSync() override { return autoSync; }
};

/// A signed-in account (user 1).
inline std::shared_ptr<zvtest::FakeCredentials> signedInAccount() {
    auto c = std::make_shared<zvtest::FakeCredentials>();
    c->username = "coach@example.org";
    c->password = "pw";
    zvservices::ZVUser user;
    user.identifier = 1;
    c->user = user;
    return c;
}

/// Session storers that the test ends: each records its request and ends when told, by setting
/// its record's fetch status and posting "OnDeviceSessionFetchStatusChanged" as the real one does.
class FakeStorers {
public:
    class Storer : public zvservices::ZVSessionStoring {
    public:
        explicit Storer(zvservices::ZVSessionStoringRequest r) : request(std::move(r)) {}
        void cancelStoring() override { ++cancels; }
        void end(zvservices::ZVDeviceFetchStatus status) {
            request.deviceInfo->setFetchStatus(status);
            zvservices::ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(
                QString::fromLatin1(zvservices::kOnDeviceSessionFetchStatusChanged), std::any(request.deviceInfo));
        }
        zvservices::ZVSessionStoringRequest request;
        zvservices::ZVSessionStoringContext context;
        int cancels = 0;
    };

    zvservices::ZVSessionStorerFactory factory() {
        return [this](const zvservices::ZVSessionStoringRequest &request,
                      const zvservices::ZVSessionStoringContext &context) {
            auto storer = std::make_shared<Storer>(request);
            storer->context = context;
            if (!request.sessionPages) {
                // The full flow announces that it fetches.
                request.deviceInfo->setFetchStatus(zvservices::ZVDeviceFetchStatusFetching);
                zvservices::ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(
                    QString::fromLatin1(zvservices::kOnDeviceSessionFetchStatusChanged), std::any(request.deviceInfo));
            }
            made.push_back(storer);
            return storer;
        };
    }
    std::vector<std::shared_ptr<Storer>> made;
};

}  // namespace synctest
