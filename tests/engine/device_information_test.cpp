// Rebuilding the module records from the local store against the mock cloud's users: one record
// per serial with its sessions newest first, sessions of unknown users left out only while the
// users are loaded, and the cloud's Unauthorized ending the rebuild.
#include "tests/engine/SyncTestSupport.h"

#include "zvservices/engine/ZVDeviceInformationManager.h"

using namespace zvservices;
using namespace zvtest;

namespace {

constexpr char kSerialA[] = "ZV0000000000001234";
constexpr char kSerialB[] = "ZV0000000000005678";

class Rebuild : public ::testing::Test {
protected:
    // The mock cloud (one per suite, reset for each test) and the local store in a temporary data
    // home, made before the fixture's other members and gone after them.
    static void SetUpTestSuite() { MockCloudAccount::startMock(); }
    static void TearDownTestSuite() { MockCloudAccount::stopMock(); }
    LocalStore local;
    MockCloudAccount cloud;

    void SetUp() override { ASSERT_NO_FATAL_FAILURE(cloud.resetWithNoRecords()); }

    zvapiusb::ZvResult<ZVDeviceInformationManager::Records> rebuild() {
        ZVDataLookup lookup(cloud.service);
        ZVDeviceInformationManager manager(&lookup, local.repository);
        std::optional<zvapiusb::ZvResult<ZVDeviceInformationManager::Records>> outcome;
        bool onMain = false;
        manager.getDeviceInformationsFromLocalStorage(
            [&](const zvapiusb::ZvResult<ZVDeviceInformationManager::Records> &r) {
                outcome = r;
                onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
            });
        EXPECT_TRUE(waitFor([&] { return outcome.has_value(); }));
        EXPECT_TRUE(onMain);
        return outcome.value_or(zvapiusb::ZvError("test", 0, "no answer"));
    }

    // Sessions of two modules: A at 10, 30 and 20 minutes (user 1), A of user 99, B of user 2.
    void storeTwoModules() {
        cloud.setState(
            QJsonObject{{"users", QJsonArray{cloud.coach}},
                        {"permissions", QJsonArray{QJsonObject{{"user_allowed", cloud.coach},
                                                               {"user_target", user(2, "Bo")},
                                                               {"resource_uri", "/api/bundle_permission/1/"}}}}});
        for (int minutes : {10, 30, 20})
            local.store(*makeSyncSession(kSerialA, startTicks(60 * minutes), 1));
        local.store(*makeSyncSession(kSerialA, startTicks(60 * 40), 99));
        local.store(*makeSyncSession(kSerialB, startTicks(60 * 5), 2));
    }

    static std::vector<uint64_t> startsOf(const ZVDeviceInfo &record) {
        std::vector<uint64_t> out;
        for (const auto &s : record.sessions())
            out.push_back(s->start()->ticks());
        return out;
    }
};

TEST_F(Rebuild, TwoSerialsGiveTwoRecordsWithoutTheUnknownUser) {
    storeTwoModules();

    const auto result = rebuild();

    ASSERT_TRUE(result) << result.error().description();
    ASSERT_EQ(result->size(), 2u);
    const ZVDeviceInfo &a = (*result)[0];
    const ZVDeviceInfo &b = (*result)[1];
    EXPECT_EQ(a.serial(), kSerialA);
    EXPECT_EQ(a.name(), "ZV0001234");
    EXPECT_FALSE(a.isConnected());
    EXPECT_EQ(a.batteryLevel(), -1);
    EXPECT_EQ(startsOf(a), (std::vector<uint64_t>{startTicks(60 * 30), startTicks(60 * 20), startTicks(60 * 10)}));
    EXPECT_EQ(b.serial(), kSerialB);
    EXPECT_EQ(b.name(), "ZV0005678");
    EXPECT_EQ(startsOf(b), (std::vector<uint64_t>{startTicks(60 * 5)}));
    // One load of the users served all five sessions.
    EXPECT_EQ(cloud.requests("GET", "/api/bundle_permission/").size(), 1u);
}

TEST_F(Rebuild, KeepsEverySessionWhileTheUsersCannotBeLoaded) {
    storeTwoModules();
    cloud.prefs->serverUrl = QStringLiteral("http://127.0.0.1:1/api/");

    const auto result = rebuild();

    ASSERT_TRUE(result) << result.error().description();
    ASSERT_EQ(result->size(), 2u);
    EXPECT_EQ((*result)[0].sessions().size(), 4u);
    EXPECT_EQ((*result)[1].sessions().size(), 1u);
}

TEST_F(Rebuild, UnauthorizedEndsTheRebuildWithThatError) {
    storeTwoModules();
    cloud.creds->password = QStringLiteral("not the password");

    const auto result = rebuild();

    ASSERT_FALSE(result);
    EXPECT_TRUE(ZVIsUnauthorizedError(result.error())) << result.error().description();
}

TEST_F(Rebuild, AnEmptyStoreGivesNoRecordsAndAsksNothing) {
    const auto result = rebuild();

    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
    EXPECT_TRUE(cloud.log().isEmpty());
}

}  // namespace
