#pragma once
// A cloud client for the screens' tests and screenshots that knows only the athletes: requests
// wait until the caller answers them (or are answered at once with a given list), always on a
// worker, as the real client answers; and a user to put in it.

#include "zvservices/cloud/ZVNetworkThread.h"
#include "zvservices/cloud/ZVServiceProtocol.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace zvtest {

// A cloud client whose athletes requests wait until the test answers them (on a worker, as the
// real client answers).
class HeldUsersService : public zvservices::ZVServiceProtocol {
public:
    void getAthletes(UsersHandler handler) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (answerAtOnce) {
            zvservices::ZVNetworkThread::instance().runOnWorker([handler, users = *answerAtOnce] { handler(users); });
            return;
        }
        handlers_.push_back(std::move(handler));
    }
    /// When set, requests are answered with these users at once.
    std::optional<QList<zvservices::ZVUser>> answerAtOnce;
    int waiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        return int(handlers_.size());
    }
    void answer(const QList<zvservices::ZVUser> &users) {
        std::deque<UsersHandler> handlers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handlers.swap(handlers_);
        }
        for (auto &h : handlers)
            zvservices::ZVNetworkThread::instance().runOnWorker([h, users] { h(users); });
    }

    void authenticate(const QString &, const QString &, UserHandler) override {}
    void getTeams(TeamsHandler) override {}
    void getRecordsByFilter(const zvservices::ZVRecordFilter &, RecordPageHandler) override {}
    void createRecord(const zvservices::ZVRecord &, CreateRecordHandler) override {}
    void createUploadRecordRequest(const zvservices::ZVRecord &, const QString &, uint64_t,
                                   UploadRequestHandler) override {}
    void createUploadRecordRequest(const zvservices::ZVRecord &, const zvservices::ZVFileRange &, uint64_t,
                                   UploadRequestHandler) override {}
    std::shared_ptr<zvservices::ZVNetworkTask> sendUploadRequest(const zvservices::ZVUrlRequest &, UploadProgress,
                                                                 UploadHandler) override {
        return nullptr;
    }

private:
    std::mutex mutex_;
    std::deque<UsersHandler> handlers_;
};

inline zvservices::ZVUser makeUser(qint64 id, const QString &first, const QString &last) {
    zvservices::ZVUser u;
    u.identifier = id;
    u.firstName = first;
    u.lastName = last;
    u.username = first.toLower() + "@example.com";
    return u;
}

}  // namespace zvtest
