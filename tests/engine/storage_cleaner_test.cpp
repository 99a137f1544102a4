// The storage cleaner in a temporary data home: what a pass removes and keeps, symbolic links,
// and the timer on the event loop of the thread that starts it.
#include "tests/engine/StoreTestSupport.h"
#include "tests/support/testutils/EventLoopWait.h"

#include "zvservices/engine/ZVStorageCleaner.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <functional>
#include <future>

using namespace zvtest;
using namespace zvservices;

namespace {

class QtAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "storage_cleaner_test";
        static char *argv[] = {name, nullptr};
        app_ = new QCoreApplication(argc, argv);
    }
    void TearDown() override { delete app_; }

private:
    QCoreApplication *app_ = nullptr;
};
::testing::Environment *const kQtEnv = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

class CleanerTest : public StoreTest {
protected:
    // Makes the folder (with parents) and the named files in it.
    QString make(const QString &folder, const QStringList &files = {}) {
        EXPECT_TRUE(QDir().mkpath(folder));
        for (const QString &f : files)
            EXPECT_TRUE(QFile(folder + "/" + f).open(QIODevice::WriteOnly));
        return folder;
    }
    static void cleanAndWait(ZVStorageCleaner &cleaner) {
        std::promise<void> done;
        cleaner.clean([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
};

}  // namespace

TEST_F(CleanerTest, APassRemovesOnlySessionFoldersOfTheOlderLayout) {
    make(root() + "/ZV1/old", {"PAGES"});
    make(root() + "/ZV1/oldWithPagesFolder/PAGES", {"0001", "0002"});
    make(root() + "/ZV1/both", {"PAGES", "session.dat"});
    make(root() + "/ZV1/neither", {"session_data.enc"});
    make(root() + "/ZV1", {"PAGES"});  // a plain file in a module folder
    make(root(), {"PAGES"});           // and one in the root
    make(root() + "/ZV2/1700000000.000000", {"session.dat", "session_data.enc"});

    EXPECT_EQ(ZVStorageCleaner::runPass(root()), 2);
    EXPECT_EQ(tree(),
              (QStringList{"ZvServices", "ZvServices/DATA", "ZvServices/DATA/DEV", "ZvServices/DATA/DEV/PAGES",
                           "ZvServices/DATA/DEV/ZV1", "ZvServices/DATA/DEV/ZV1/PAGES", "ZvServices/DATA/DEV/ZV1/both",
                           "ZvServices/DATA/DEV/ZV1/both/PAGES", "ZvServices/DATA/DEV/ZV1/both/session.dat",
                           "ZvServices/DATA/DEV/ZV1/neither", "ZvServices/DATA/DEV/ZV1/neither/session_data.enc",
                           "ZvServices/DATA/DEV/ZV2", "ZvServices/DATA/DEV/ZV2/1700000000.000000",
                           "ZvServices/DATA/DEV/ZV2/1700000000.000000/session.dat",
                           "ZvServices/DATA/DEV/ZV2/1700000000.000000/session_data.enc"}));
    // An empty store, or none at all, is no failure.
    EXPECT_EQ(ZVStorageCleaner::runPass(root()), 0);
    QDir(home() + "/ZvServices").removeRecursively();
    EXPECT_EQ(ZVStorageCleaner::runPass(root()), 0);
    EXPECT_EQ(tree(), QStringList{});
}

TEST_F(CleanerTest, LinksThatPointOutOfTheStoreAreNeverFollowed) {
    QTemporaryDir outside;
    make(outside.path() + "/device/session", {"PAGES"});  // looks like an old-layout session folder
    make(outside.path() + "/session", {"PAGES"});
    make(outside.path() + "/keep", {"file"});
    make(root() + "/ZV3");
    ASSERT_TRUE(QFile::link(outside.path() + "/device", root() + "/linkedDevice"));
    ASSERT_TRUE(QFile::link(outside.path() + "/session", root() + "/ZV3/linkedSession"));
    // Old-layout folders holding links: the folder goes, the links' targets stay.
    make(root() + "/ZV3/old", {"PAGES"});
    ASSERT_TRUE(QFile::link(outside.path() + "/keep", root() + "/ZV3/old/escape"));
    make(root() + "/ZV3/old2");
    ASSERT_TRUE(QFile::link(outside.path() + "/keep", root() + "/ZV3/old2/PAGES"));

    EXPECT_EQ(ZVStorageCleaner::runPass(root()), 2);
    EXPECT_TRUE(QFileInfo(root() + "/linkedDevice").isSymLink());
    EXPECT_TRUE(QFileInfo(root() + "/ZV3/linkedSession").isSymLink());
    EXPECT_FALSE(QFileInfo::exists(root() + "/ZV3/old"));
    EXPECT_FALSE(QFileInfo::exists(root() + "/ZV3/old2"));
    EXPECT_TRUE(QFileInfo::exists(outside.path() + "/device/session/PAGES"));
    EXPECT_TRUE(QFileInfo::exists(outside.path() + "/session/PAGES"));
    EXPECT_TRUE(QFileInfo::exists(outside.path() + "/keep/file"));
}

TEST_F(CleanerTest, StartingCleansAtOnceAndThenOnEveryTick) {
    EXPECT_EQ(ZVStorageCleaner::sharedInstance().interval(), std::chrono::hours(1));
    EXPECT_FALSE(ZVStorageCleaner::sharedInstance().started());

    ZVStorageCleaner cleaner(std::chrono::milliseconds(20));
    cleaner.setRepository(store);  // the store it is handed
    make(root() + "/ZV4/first", {"PAGES"});
    cleaner.startCleaning();
    EXPECT_TRUE(cleaner.started());
    QTimer *timer = cleaner.timer();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->thread(), QThread::currentThread());
    EXPECT_TRUE(waitFor([&] { return !QFileInfo::exists(root() + "/ZV4/first"); }));

    // A second start changes nothing; the timer goes on cleaning.
    cleaner.startCleaning();
    EXPECT_EQ(cleaner.timer(), timer);
    make(root() + "/ZV4/second", {"PAGES"});
    EXPECT_TRUE(waitFor([&] { return !QFileInfo::exists(root() + "/ZV4/second"); }));

    cleaner.stopCleaning();
    EXPECT_FALSE(cleaner.started());
    EXPECT_EQ(cleaner.timer(), nullptr);
    // Passes asked for from other threads run too, while stopped, one after another.
    make(root() + "/ZV4/third", {"PAGES"});
    std::thread other([&] { cleanAndWait(cleaner); });
    other.join();
    EXPECT_FALSE(QFileInfo::exists(root() + "/ZV4/third"));
}
