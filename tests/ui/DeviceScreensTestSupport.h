#pragma once
// Shared pieces of the device screen tests: a cloud client that answers the athletes and teams
// requests from lists the test gives (on a thread of its own, as the real one answers never on
// the main thread), optionally holding an answer until the test releases it.

#include "zvservices/cloud/ZVServiceErrors.h"
#include "zvservices/cloud/ZVServiceProtocol.h"

#include <QList>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zvtest {

inline zvservices::ZVUser makeAthlete(qint64 id, const QString &first, const QString &last) {
    zvservices::ZVUser u;
    u.identifier = id;
    u.firstName = first;
    u.lastName = last;
    u.uri = QStringLiteral("/api/user/%1/").arg(id);
    return u;
}

class ScriptedCloud : public zvservices::ZVServiceProtocol {
public:
    ~ScriptedCloud() override { joinAll(); }

    // What the next requests answer: the lists, or an error.
    QList<zvservices::ZVUser> athletes;
    QList<zvservices::ZVTeam> teams;
    std::optional<zvapiusb::ZvError> athletesError;
    std::optional<zvapiusb::ZvError> teamsError;
    // While set, answers wait until release().
    bool holdAthletes = false;
    bool holdTeams = false;

    int athleteRequests() const {
        std::lock_guard<std::mutex> l(mutex_);
        return athleteRequests_;
    }
    int teamRequests() const {
        std::lock_guard<std::mutex> l(mutex_);
        return teamRequests_;
    }

    // Sends the held answers (from threads of their own).
    void release() {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard<std::mutex> l(mutex_);
            held.swap(held_);
        }
        for (auto &answer : held)
            answerLater(std::move(answer));
    }
    void joinAll() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> l(mutex_);
            threads.swap(threads_);
        }
        for (std::thread &t : threads)
            t.join();
    }

    void getAthletes(UsersHandler handler) override {
        request(handler, athletes, athletesError, holdAthletes, athleteRequests_);
    }
    void getTeams(TeamsHandler handler) override { request(handler, teams, teamsError, holdTeams, teamRequests_); }

    void authenticate(const QString &, const QString &, UserHandler) override {}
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
    // Answers with the error when there is one, else with the list; now or when released.
    template <class Handler, class List>
    void request(const Handler &handler, const List &list, const std::optional<zvapiusb::ZvError> &error, bool hold,
                 int &counter) {
        std::function<void()> answer;
        if (error)
            answer = [handler, e = *error] { handler(e); };
        else
            answer = [handler, list] { handler(list); };
        std::lock_guard<std::mutex> l(mutex_);
        ++counter;
        if (hold)
            held_.push_back(std::move(answer));
        else
            threads_.emplace_back(std::move(answer));
    }
    void answerLater(std::function<void()> answer) {
        std::lock_guard<std::mutex> l(mutex_);
        threads_.emplace_back(std::move(answer));
    }

    mutable std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::vector<std::function<void()>> held_;
    int athleteRequests_ = 0;
    int teamRequests_ = 0;
};

}  // namespace zvtest
