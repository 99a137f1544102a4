// The session storer with no cloud to ask (no cloud client: users cannot be loaded and every
// status look-up fails): every listed session is saved and stored, and each ends ready to sync.

#include "tests/engine/StoreTestSupport.h"
#include "tests/engine/StoringTestSupport.h"

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/engine/ZVSessionStorer.h"

using namespace zvservices;
using namespace enginetest;

namespace {

class OfflineStorerTest : public zvtest::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        key.emplace(home());
    }
    void TearDown() override {
        key.reset();
        StoreTest::TearDown();
    }
    // Made from this test's data home in SetUp and reset in TearDown before the base fixture is
    // torn down, the reverse of the order in which they were made.
    std::optional<StoringKey> key;
};

}  // namespace

TEST_F(OfflineStorerTest, WithoutTheCloudEveryListedSessionIsSavedAndStored) {
    const auto b = zvtest::SdImageBuilder::threeSessions();
    PluggedModule module;
    module.emulator.setSdImage(b.image(), b.firstPage());
    auto info = std::make_shared<ZVDeviceInfo>(ZVDeviceInfo::buildDeviceInfoFromUSBDevice(*module.device));
    NotificationLog log{{kOnDeviceSessionFetchStatusChanged, kOnSessionStoredSuccess, kOnSessionStoredFailed}};
    ZVDataLookup users;  // no cloud client: the users cannot be loaded
    auto factory = std::make_shared<ZVCommandFactory>();

    // The first argument is null, so the storer has no cloud client. The users look-up has none
    // either, and the store comes from the base fixture.
    auto storer = ZVSessionStorer::create(nullptr, &users, store);
    storer->setCommandFactory(factory);
    storer->setUsbDevice(module.device);
    storer->setDeviceInfo(info);
    storer->setCommandTiming(fastCommandTiming());
    storer->setStorePages(true);
    storer->storeSessions();
    // Waits until the newest posted fetch status is Fetched or a later value in the enum's order,
    // so a failed run also ends the wait.
    ASSERT_TRUE(waitFor([&] {
        const auto f = log.fetchStatuses();
        return !f.empty() && f.back() >= ZVDeviceFetchStatusFetched;
    }));

    EXPECT_EQ(info->fetchStatus(), ZVDeviceFetchStatusFetched);
    EXPECT_EQ(log.count(kOnSessionStoredSuccess), 3u);
    EXPECT_EQ(log.count(kOnSessionStoredFailed), 0u);
    ASSERT_EQ(info->sessions().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto &session = info->sessions()[i];
        // The record lists sessions newest first and the layout runs oldest first. So i = 0 pairs
        // with layout[2] and i = 2 with layout[0].
        const auto &layout = b.sessions()[2 - i];  // newest first
        EXPECT_EQ(session->startPage(), layout.firstPage);
        EXPECT_EQ(session->syncStatus(), ZVSessionSyncStatusReadyToSync);
        // If the session has no data file path, an empty path is passed and the decrypt step
        // returns nothing, which fails the next assertion.
        const auto plain = zvfixtures::decryptSessionDataFile(repo.getSessionDataFilePath(*session).value_or(QString()),
                                                              storingKeyPair().privateKeyPem);
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, imagePages(b.image(), layout.firstPage, layout.lastPage));
    }
    // The run is no longer running once it has reported Fetched.
    EXPECT_FALSE(storer->isRunning());
}
