// The users-and-teams cache, over a scripted cloud client whose answers the test releases, and
// once over the real client and the mock cloud.

#include "tests/cloud/CloudTestSupport.h"

#include "zvservices/cloud/ZVDataLookup.h"

#include <deque>

using namespace zvservices;
using namespace zvtest;

namespace {

ZVUser athlete(qint64 id, const QString &first) {
    ZVUser u;
    // Each athlete gets a uri built from its id, so athlete(7, "Gus") has uri "/api/user/7/"; two
    // athletes with the same id differ only by first name.
    u.identifier = id;
    u.firstName = first;
    u.uri = QStringLiteral("/api/user/%1/").arg(id);
    return u;
}

ZVTeam makeTeam(const QString &name, QList<ZVUser> members) {
    ZVTeam t;
    t.name = name;
    // The member list is moved in, so a team keeps its members in the order given, which
    // AccountWithoutTeams relies on to tell a team's own order from the sorted "All" list.
    t.members = std::move(members);
    return t;
}

// Names in list order, so comparing against a QStringList checks the order the cache sorted the
// teams into as well as which teams are there.
QStringList teamNames(const QList<ZVTeam> &teams) {
    QStringList out;
    for (const ZVTeam &t : teams)
        out << t.name;
    return out;
}

QStringList firstNames(const QList<ZVUser> &users) {
    QStringList out;
    for (const ZVUser &u : users)
        out << u.firstName;
    return out;
}

// A cloud client whose athletes and teams requests wait until the test answers them.
class ScriptedService : public ZVServiceProtocol {
public:
    // Nothing is answered here: the handler waits in arrival order until the test calls
    // answerAthletes. Counting and queueing happen under the mutex, and the notify wakes any
    // waitFor or take blocked on a new request.
    void getAthletes(UsersHandler handler) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++athleteRequests;
        athleteHandlers_.push_back(std::move(handler));
        cv_.notify_all();
    }
    // Same as getAthletes, for the teams queue and its counter.
    void getTeams(TeamsHandler handler) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++teamRequests;
        teamHandlers_.push_back(std::move(handler));
        cv_.notify_all();
    }
    // Answers the oldest waiting athletes request (on a worker, as the real client does).
    void answerAthletes(const Result<QList<ZVUser>> &users) {
        // take blocks until the cache has actually asked, so a test may answer before the cache's
        // request arrives. If none comes within the time limit, the failure is reported and the
        // empty handler is skipped.
        UsersHandler h = take(athleteHandlers_);
        if (h)
            ZVNetworkThread::instance().runOnWorker([h, users] { h(users); });
    }
    void answerTeams(const Result<QList<ZVTeam>> &teams) {
        TeamsHandler h = take(teamHandlers_);
        if (h)
            ZVNetworkThread::instance().runOnWorker([h, teams] { h(teams); });
    }
    // Counts are cumulative over the whole test, so waitForAthleteRequests(2) means a second
    // request since the fixture was made.
    void waitForAthleteRequests(int n) {
        waitFor([&] { return athleteRequests >= n; });
    }
    void waitForTeamRequests(int n) {
        waitFor([&] { return teamRequests >= n; });
    }

    // These calls do nothing and never call their handlers; sendUploadRequest returns no task.
    void authenticate(const QString &, const QString &, UserHandler) override {}
    void getRecordsByFilter(const ZVRecordFilter &, RecordPageHandler) override {}
    void createRecord(const ZVRecord &, CreateRecordHandler) override {}
    void createUploadRecordRequest(const ZVRecord &, const QString &, uint64_t, UploadRequestHandler) override {}
    void createUploadRecordRequest(const ZVRecord &, const ZVFileRange &, uint64_t, UploadRequestHandler) override {}
    std::shared_ptr<ZVNetworkTask> sendUploadRequest(const ZVUrlRequest &, UploadProgress, UploadHandler) override {
        return nullptr;
    }

    // Atomic because tests read them with EXPECT_EQ outside the mutex while worker threads may
    // still be in getAthletes or getTeams.
    std::atomic<int> athleteRequests{0};
    std::atomic<int> teamRequests{0};

private:
    // waitFor drops the lock when it returns, so the queue is checked again under a fresh lock;
    // after a time-out it is still empty and an empty handler is returned.
    template <class H>
    H take(std::deque<H> &q) {
        waitFor([&] { return !q.empty(); });
        std::lock_guard<std::mutex> lock(mutex_);
        if (q.empty())
            return H();
        H h = std::move(q.front());
        q.pop_front();
        return h;
    }
    template <class P>
    void waitFor(P pred) {
        std::unique_lock<std::mutex> lock(mutex_);
        // wait_for with a predicate survives spurious wake-ups; after 20 seconds the test records
        // a failure and goes on instead of hanging.
        EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), pred)) << "no request came";
    }

    // One mutex guards both handler queues and pairs with cv_ for every wait.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<UsersHandler> athleteHandlers_;
    std::deque<TeamsHandler> teamHandlers_;
};

}  // namespace

using UserAnswer = std::pair<std::optional<ZVUser>, ZVServiceError>;
using TeamsAnswer = std::pair<ZVDataLookup::TeamsSnapshot, ZVServiceError>;

class DataLookupTest : public ::testing::Test {
protected:
    // Each test gets a fresh ScriptedService and cache, so request counts start at zero.
    void SetUp() override { lookup.setService(cloud); }

    std::shared_ptr<Waiter<UserAnswer>> findUser(uint64_t id) {
        auto w = std::make_shared<Waiter<UserAnswer>>();
        // The Waiter is shared with the handler, so it lives as long as the handler even if the
        // answer comes late; a failed result becomes nullopt plus its error.
        lookup.findUserById(id, [w](const auto &r) { w->set({r ? *r : std::nullopt, errorOf(r)}); });
        return w;
    }
    std::shared_ptr<Waiter<TeamsAnswer>> getTeams() {
        auto w = std::make_shared<Waiter<TeamsAnswer>>();
        // A failure is a null snapshot with the error; a success is the snapshot pointer itself,
        // which tests compare by identity.
        lookup.getTeams([w](const auto &r) { w->set({r ? *r : nullptr, errorOf(r)}); });
        return w;
    }

    std::shared_ptr<ScriptedService> cloud = std::make_shared<ScriptedService>();
    ZVDataLookup lookup;
};

TEST_F(DataLookupTest, FindsUsersOnceLoaded) {
    EXPECT_FALSE(lookup.findUserById(7));
    EXPECT_FALSE(lookup.areUsersLoaded());
    auto w = findUser(7);
    cloud->answerAthletes(QList<ZVUser>{athlete(1, "Ann"), athlete(7, "Old"), athlete(7, "Gus")});
    auto [u, e] = w->get();
    EXPECT_FALSE(e);
    ASSERT_TRUE(u);
    // Ids 7 appear twice in the answer; the expectation is that the later entry, "Gus", is the one
    // kept.
    EXPECT_EQ(u->firstName, QStringLiteral("Gus"));  // a later athlete with the same id replaces an earlier one
    EXPECT_TRUE(lookup.areUsersLoaded());
    EXPECT_EQ(lookup.findUserById(1)->firstName, QStringLiteral("Ann"));

    // Loaded: answered from the cache; an unknown user is nothing without an error.
    auto unknown = findUser(99)->get();
    EXPECT_FALSE(unknown.first);
    EXPECT_FALSE(unknown.second);
    // Still one request: the lookup of 99 was served from the loaded users.
    EXPECT_EQ(cloud->athleteRequests, 1);

    // After reset the users count as not loaded and earlier entries are gone.
    lookup.reset();
    EXPECT_FALSE(lookup.areUsersLoaded());
    EXPECT_FALSE(lookup.findUserById(1));
}

TEST_F(DataLookupTest, FailedLoadLeavesUsersAbsentAndIsTriedAgain) {
    auto w = findUser(1);
    zvapiusb::ZvError err{kZVServiceErrorDomain, ZVServiceErrorUnauthorized, "Unauthorized"};
    // The failure is passed to the waiting handler unchanged, and nothing is marked loaded, so the
    // next demand asks the cloud again.
    cloud->answerAthletes(err);
    auto [u, e] = w->get();
    EXPECT_FALSE(u);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, ZVServiceErrorUnauthorized);
    EXPECT_FALSE(lookup.areUsersLoaded());

    auto again = findUser(1);
    cloud->answerAthletes(QList<ZVUser>{athlete(1, "Ann")});
    EXPECT_TRUE(again->get().first);
    EXPECT_EQ(cloud->athleteRequests, 2);
}

TEST_F(DataLookupTest, DemandsDuringALoadJoinIt) {
    auto a = findUser(1);
    auto b = findUser(2);
    cloud->waitForAthleteRequests(1);
    // Whether the second demand arrives during the load or after it, the one answer must serve
    // both and only one request may be made.
    QThread::msleep(50);  // the second demand has reached the cache by now
    cloud->answerAthletes(QList<ZVUser>{athlete(1, "Ann"), athlete(2, "Ben")});
    EXPECT_EQ(a->get().first->firstName, QStringLiteral("Ann"));
    EXPECT_EQ(b->get().first->firstName, QStringLiteral("Ben"));
    EXPECT_EQ(cloud->athleteRequests, 1);
}

// A screen's own cache may go before its work is done (a screen closed, a test's fixture torn
// down): what was asked of it still ends, each handler answered once, and nothing touches the
// cache that is gone.
TEST_F(DataLookupTest, ACacheDestroyedWithWorkPendingStillAnswersIt) {
    // This cache gets the client through its constructor and is owned here, so the test can
    // destroy it while work is pending.
    auto own = std::make_unique<ZVDataLookup>(cloud);
    auto inFlight = std::make_shared<Waiter<TeamsAnswer>>();
    own->getTeams([inFlight](const auto &r) { inFlight->set({r ? *r : nullptr, errorOf(r)}); });
    cloud->waitForTeamRequests(1);
    auto queued = std::make_shared<Waiter<UserAnswer>>();
    own->findUserById(3, [queued](const auto &r) { queued->set({r ? *r : std::nullopt, errorOf(r)}); });
    // The teams request is in flight and the user demand is waiting when the cache goes.
    own.reset();

    cloud->answerTeams(QList<ZVTeam>{makeTeam("Rowers", {athlete(3, "Cy")})});
    // A single team answer still yields the "All" list first, followed by the cloud's team.
    EXPECT_EQ(teamNames(*inFlight->get().first), (QStringList{"All", "Rowers"}));
    // The waiting user demand still produced an athletes request after the cache was gone; take
    // waits for it before answering.
    cloud->answerAthletes(QList<ZVUser>{athlete(3, "Cy")});
    EXPECT_EQ(queued->get().first->firstName, QStringLiteral("Cy"));
    EXPECT_EQ(inFlight->calls(), 1);
    EXPECT_EQ(queued->calls(), 1);
}

TEST_F(DataLookupTest, ResetDuringALoadDropsTheStaleAnswer) {
    auto stale = findUser(1);
    cloud->waitForAthleteRequests(1);
    lookup.reset();  // sign-out while the previous account's athletes are on their way
    auto fresh = findUser(5);
    // Waiting for the second request keeps the queue order known: the first answer goes to the
    // stale demand, the second to the fresh one.
    cloud->waitForAthleteRequests(2);

    cloud->answerAthletes(QList<ZVUser>{athlete(1, "Previous")});
    auto [u, e] = stale->get();
    EXPECT_FALSE(u);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->domain, kZVNetworkErrorDomain);
    // The dropped answer is reported as a network-domain error and not as Unauthorized.
    EXPECT_NE(e->code, ZVServiceErrorUnauthorized);
    EXPECT_FALSE(lookup.areUsersLoaded());
    EXPECT_FALSE(lookup.findUserById(1));

    cloud->answerAthletes(QList<ZVUser>{athlete(5, "Next")});
    EXPECT_EQ(fresh->get().first->firstName, QStringLiteral("Next"));
    EXPECT_FALSE(lookup.findUserById(1));
}

TEST_F(DataLookupTest, TeamsListOrder) {
    ZVUser ann = athlete(1, "ann"), Bob = athlete(2, "Bob"), cy = athlete(3, "Cy");
    auto w = getTeams();
    // Team names sort by code unit after "All": "A" before "Athletes not part of any team" (a
    // prefix sorts first), then "a", then "b"; that team gets no special place.
    cloud->answerTeams(QList<ZVTeam>{makeTeam("b", {cy, ann}), makeTeam("A", {Bob}), makeTeam("a", {ann, Bob}),
                                     makeTeam("Athletes not part of any team", {})});
    auto [teams, e] = w->get();
    ASSERT_FALSE(e);
    ASSERT_TRUE(teams);
    EXPECT_EQ(teamNames(*teams), (QStringList{"All", "A", "Athletes not part of any team", "a", "b"}));
    // Every member once, by first name in code-unit order (uppercase first).
    EXPECT_EQ(firstNames(teams->first().members), (QStringList{"Bob", "Cy", "ann"}));
}

TEST_F(DataLookupTest, AccountWithoutTeams) {
    auto w = getTeams();
    cloud->answerTeams(
        QList<ZVTeam>{makeTeam("Athletes not part of any team", {athlete(2, "Zed"), athlete(1, "Amy")})});
    auto [teams, e] = w->get();
    ASSERT_TRUE(teams);
    EXPECT_EQ(teamNames(*teams), (QStringList{"All", "Athletes not part of any team"}));
    EXPECT_EQ(firstNames((*teams)[0].members), (QStringList{"Amy", "Zed"}));
    // "All" is sorted while the team itself keeps the order it came in.
    EXPECT_EQ(firstNames((*teams)[1].members), (QStringList{"Zed", "Amy"}));
}

TEST_F(DataLookupTest, SnapshotsStayAsHandedOut) {
    auto w = getTeams();
    cloud->answerTeams(QList<ZVTeam>{makeTeam("Old", {athlete(1, "Ann")})});
    ZVDataLookup::TeamsSnapshot first = w->get().first;
    ASSERT_TRUE(first);

    // Cached: no new request.
    EXPECT_EQ(getTeams()->get().first, first);
    EXPECT_EQ(cloud->teamRequests, 1);

    // Teams reset: asked again; users untouched; the earlier snapshot is unchanged.
    auto u = findUser(1);
    cloud->answerAthletes(QList<ZVUser>{athlete(1, "Ann")});
    ASSERT_TRUE(u->get().first);
    // resetTeams leaves the loaded users alone, as the last check shows; snapshots already handed
    // out are not changed.
    lookup.resetTeams();
    auto again = getTeams();
    cloud->answerTeams(QList<ZVTeam>{makeTeam("New", {athlete(2, "Ben")})});
    ZVDataLookup::TeamsSnapshot second = again->get().first;
    ASSERT_TRUE(second);
    EXPECT_EQ(cloud->teamRequests, 2);
    EXPECT_EQ(teamNames(*first), (QStringList{"All", "Old"}));
    EXPECT_EQ(teamNames(*second), (QStringList{"All", "New"}));
    EXPECT_TRUE(lookup.findUserById(1));
}

TEST_F(DataLookupTest, ResetTeamsDuringALoadDropsTheStaleTeams) {
    auto stale = getTeams();
    cloud->waitForTeamRequests(1);
    // resetTeams while the teams load is in flight: the late answer is turned into an error and
    // teams() stays null.
    lookup.resetTeams();
    cloud->answerTeams(QList<ZVTeam>{makeTeam("Stale", {athlete(1, "Ann")})});
    auto [teams, e] = stale->get();
    EXPECT_FALSE(teams);
    EXPECT_TRUE(e);
    EXPECT_FALSE(lookup.teams());
}

// Many threads reading while loads and resets swap the lists: run under the sanitizers.
TEST_F(DataLookupTest, ConcurrentReadersAndResets) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                if (auto t = lookup.teams()) {
                    // A snapshot seen here is expected never to be empty.
                    EXPECT_FALSE(t->isEmpty());
                }
                (void)lookup.findUserById(1);
            }
        });
    }
    // Each round loads teams, loads users and resets, so the lists are replaced while the four
    // readers keep reading.
    for (int round = 0; round < 20; ++round) {
        auto w = getTeams();
        cloud->answerTeams(QList<ZVTeam>{makeTeam("T", {athlete(1, "Ann")})});
        w->get();
        auto u = findUser(1);
        cloud->answerAthletes(QList<ZVUser>{athlete(1, "Ann")});
        u->get();
        lookup.reset();
    }
    // Readers are stopped and joined before the fixture destroys the cache and client they use.
    stop = true;
    for (auto &t : readers)
        t.join();
}

// The real client against the mock: the teams answer includes "Athletes not part of any team"
// though the state names only "Relay", and "All" holds Bea and the coach sorted by first name.
TEST_F(CloudTest, CacheOverTheMockCloud) {
    QJsonObject bea = user(2, "Bea");
    setState(QJsonObject{{"users", QJsonArray{coach}},
                         {"permissions", QJsonArray{QJsonObject{{"user_allowed", coach}, {"user_target", bea}}}},
                         {"teams", QJsonArray{QJsonObject{{"name", "Relay"}, {"members", QJsonArray{bea}}}}}});
    ZVDataLookup lookup;
    lookup.setService(service);
    Waiter<TeamsAnswer> w;
    lookup.getTeams([&w](const auto &r) { w.set({r ? *r : nullptr, errorOf(r)}); });
    auto [teams, e] = w.get();
    ASSERT_FALSE(e) << e->message;
    ASSERT_TRUE(teams);
    EXPECT_EQ(teamNames(*teams), (QStringList{"All", "Athletes not part of any team", "Relay"}));
    EXPECT_EQ(firstNames((*teams)[0].members), (QStringList{"Bea", "Casey"}));

    Waiter<UserAnswer> wu;
    lookup.findUserById(2, [&wu](const auto &r) { wu.set({r ? *r : std::nullopt, errorOf(r)}); });
    EXPECT_EQ(wu.get().first->firstName, QStringLiteral("Bea"));
}
