// The page storer against the module emulator: one page command a page, progress, the CRC rule
// with its second attempt, the ends (stored, failed, cancelled) with their files, and the writes
// that must succeed for a session to count as stored.

#include "tests/engine/StoreTestSupport.h"
#include "tests/engine/StoringTestSupport.h"
#include "tests/support/emulator/EmulatorPageCorruption.h"

#include "zvservices/engine/ZVOperationQueue.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

using namespace zvservices;
using namespace enginetest;
using zvtest::SdImageBuilder;

namespace {

class PageStorerTest : public zvtest::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        key.emplace(home());
    }
    void TearDown() override {
        key.reset();
        StoreTest::TearDown();
    }

    /// Plugs a module whose card holds the image; lists its sessions and saves their headers.
    void plug(const SdImageBuilder &b) {
        image = b.image();
        module = std::make_unique<PluggedModule>();
        module->emulator.setSdImage(image, b.firstPage());
        sessions = moduleSessions(*module);
        ASSERT_EQ(sessions.size(), b.sessions().size());
        for (const auto &s : sessions)
            ASSERT_TRUE(repo.addSession(*s).ok());
        queriesBefore = module->emulator.receivedCount();
    }

    std::shared_ptr<ZVSessionPageStorer> storerFor(const std::shared_ptr<ZVSession> &session) {
        auto storer = ZVSessionPageStorer::create();
        storer->setRepository(store);
        storer->setCommandFactory(factory);
        storer->setSession(session);
        storer->setDevice(module->device);
        storer->setCommandTiming(fastCommandTiming());
        return storer;
    }

    /// Waits until `n` storers have posted their end.
    bool waitForEnds(std::size_t n, std::chrono::milliseconds deadline = 10s) {
        return waitFor([&] { return log.count(kOnSessionStoredSuccess) + log.count(kOnSessionStoredFailed) >= n; },
                       deadline);
    }

    /// The progress posted with status 9 (storing) for the session, in order.
    std::vector<double> storingProgress(const std::shared_ptr<ZVSession> &session) const {
        std::vector<double> out;
        for (const auto &p : log.posted())
            if (p.name == QLatin1String(kOnSessionSyncStatusChanged) && p.session == session &&
                p.status == ZVSessionSyncStatusStoring)
                out.push_back(p.percentage);
        return out;
    }
    /// The progress after `pages` pages of 512 bytes, in megabytes as posted.
    static double megabytes(uint64_t pages) { return double(float(double(pages) * 512 / 1048576.0)); }
    /// One attempt's posted progress over `pages` pages: 0 at its start, the first page's, then
    /// rising through page figures to the last page's (those between are coalesced in time).
    static void expectAttemptProgress(const std::vector<double> &progress, uint64_t pages) {
        ASSERT_GE(progress.size(), pages > 1 ? 3u : 2u);
        EXPECT_EQ(progress.front(), 0.0);
        EXPECT_EQ(progress[1], megabytes(1));
        EXPECT_EQ(progress.back(), megabytes(pages));
        for (std::size_t i = 1; i < progress.size(); ++i) {
            EXPECT_LT(progress[i - 1], progress[i]) << "at " << i;
            const double inPages = progress[i] / megabytes(1);
            EXPECT_EQ(inPages, std::round(inPages)) << "at " << i;
        }
    }
    /// The statuses posted for the session: storing (9) only, then `end`.
    void expectStoringThen(const std::shared_ptr<ZVSession> &session, int end) const {
        const auto statuses = log.statuses(session);
        ASSERT_GE(statuses.size(), 2u);
        EXPECT_EQ(statuses.back(), end);
        EXPECT_TRUE(
            std::all_of(statuses.begin(), statuses.end() - 1, [](int s) { return s == ZVSessionSyncStatusStoring; }));
    }

    /// The SD pages asked for since the sessions were listed, in order.
    std::vector<uint64_t> pagesAsked() const { return sdPagesAsked(module->emulator, queriesBefore); }
    static std::vector<uint64_t> range(uint64_t first, uint64_t last, int times = 1) {
        std::vector<uint64_t> out;
        for (int t = 0; t < times; ++t)
            for (uint64_t p = first; p <= last; ++p)
                out.push_back(p);
        return out;
    }

    QString dataFile(const ZVSession &s) { return repo.getSessionDataFilePath(s).value_or(QString()); }
    QString tempFile(const ZVSession &s) { return repo.getTempSessionDataFilePath(s).value_or(QString()); }
    /// The session's header as stored.
    std::shared_ptr<ZVSession> storedHeader(const ZVSession &s) {
        const auto all = repo.getAllSessions();
        if (all.ok())
            for (const auto &h : *all)
                if (h->start() == s.start())
                    return h;
        return nullptr;
    }
    /// The pages that the session's data file decrypts to.
    QByteArray decrypted(const ZVSession &s) {
        QString why;
        const auto plain = zvfixtures::decryptSessionDataFile(dataFile(s), storingKeyPair().privateKeyPem, &why);
        EXPECT_TRUE(plain.has_value()) << why.toStdString();
        return plain.value_or(QByteArray());
    }

    std::optional<StoringKey> key;
    std::vector<uint8_t> image;
    std::unique_ptr<PluggedModule> module;
    ZVSessionList sessions;
    std::size_t queriesBefore = 0;
    std::shared_ptr<ZVCommandFactory> factory = std::make_shared<ZVCommandFactory>();
    std::shared_ptr<ZVOperationQueue> queue = ZVOperationQueue::create("ZVSessionFetcher queue");
    NotificationLog log{{kOnSessionSyncStatusChanged, kOnSessionStoredSuccess, kOnSessionStoredFailed}};
};

}  // namespace

TEST_F(PageStorerTest, StoresASessionWithOnePageCommandAPageAndReportsProgressInMegabytes) {
    plug(SdImageBuilder::oneSession(4, 100));
    const auto session = sessions[0];
    auto storer = storerFor(session);
    queue->addOperation(storer);
    storer.reset();  // the operation keeps itself alive
    ASSERT_TRUE(waitForEnds(1));

    EXPECT_EQ(pagesAsked(), range(100, 103));
    expectStoringThen(session, ZVSessionSyncStatusStored);
    expectAttemptProgress(storingProgress(session), 4);
    EXPECT_EQ(session->percentage(), megabytes(4));
    const auto names = log.names();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names.back(), kOnSessionStoredSuccess);
    EXPECT_EQ(names[names.size() - 2], kOnSessionSyncStatusChanged);
    EXPECT_EQ(log.count(kOnSessionStoredFailed), 0u);
    for (const auto &p : log.posted()) {
        EXPECT_TRUE(p.onMainThread);
        EXPECT_EQ(p.session, session);
    }
    EXPECT_EQ(session->syncStatus(), ZVSessionSyncStatusStored);
    EXPECT_FALSE(session->crcCorruption());
    EXPECT_EQ(decrypted(*session), imagePages(image, 100, 103));
    EXPECT_FALSE(QFileInfo::exists(tempFile(*session)));
    EXPECT_TRUE(waitFor([&] { return queue->operationCount() == 0; }));
}

TEST_F(PageStorerTest, ProgressOfALongSessionIsPostedAtAHumanRateWithTheFirstAndTheLastPage) {
    constexpr uint64_t kPages = 3000;
    plug(SdImageBuilder::oneSession(kPages, 100));
    const auto session = sessions[0];
    QElapsedTimer copy;
    copy.start();
    queue->addOperation(storerFor(session));
    ASSERT_TRUE(waitForEnds(1, 300s));
    const double seconds = double(copy.elapsed()) / 1000.0;

    // The screens see what they saw before: storing with a rising figure, then stored.
    expectStoringThen(session, ZVSessionSyncStatusStored);
    const auto progress = storingProgress(session);
    expectAttemptProgress(progress, kPages);
    EXPECT_EQ(log.names().back(), kOnSessionStoredSuccess);
    EXPECT_EQ(session->percentage(), megabytes(kPages));
    EXPECT_EQ(decrypted(*session), imagePages(image, 100, 100 + kPages - 1));
    // Besides the start, the first page's and the last page's, at most one a tenth of a second
    // of the copy (with room for the clocks' edges), however slow or fast the machine.
    EXPECT_LE(progress.size(), 3 + std::size_t(seconds * 10) + 2)
        << progress.size() << " progress notifications in " << seconds << " s";
}

TEST_F(PageStorerTest, AFailedCheckGetsOneMoreWholeAttemptAndKeepsTheMark) {
    plug(SdImageBuilder::oneSession(4, 100));
    const auto session = sessions[0];
    zvtest::corruptPageReads(module->emulator, 100, 1);
    queue->addOperation(storerFor(session));
    ASSERT_TRUE(waitForEnds(1));

    EXPECT_EQ(pagesAsked(), range(100, 103, 2));
    expectStoringThen(session, ZVSessionSyncStatusStored);
    // Each attempt's progress starts again at 0.
    const auto progress = storingProgress(session);
    const auto second = std::find(progress.begin() + 1, progress.end(), 0.0);
    ASSERT_NE(second, progress.end());
    expectAttemptProgress(std::vector<double>(progress.begin(), second), 4);
    expectAttemptProgress(std::vector<double>(second, progress.end()), 4);
    EXPECT_EQ(log.count(kOnSessionStoredSuccess), 1u);
    EXPECT_EQ(log.count(kOnSessionStoredFailed), 0u);
    EXPECT_TRUE(session->crcCorruption());
    const auto header = storedHeader(*session);
    ASSERT_TRUE(header);
    EXPECT_TRUE(header->crcCorruption());
    EXPECT_EQ(decrypted(*session), imagePages(image, 100, 103));
    EXPECT_FALSE(QFileInfo::exists(tempFile(*session)));
}

TEST_F(PageStorerTest, TwoFailedChecksEndNotStoredWithoutAnyDataFile) {
    plug(SdImageBuilder::oneSession(4, 100));
    const auto session = sessions[0];
    zvtest::corruptPageReads(module->emulator, 101, 2);
    queue->addOperation(storerFor(session));
    ASSERT_TRUE(waitForEnds(1));

    EXPECT_EQ(pagesAsked(), range(100, 103, 2));
    EXPECT_EQ(log.statuses(session).back(), ZVSessionSyncStatusNotStored);
    EXPECT_EQ(log.count(kOnSessionStoredFailed), 1u);
    EXPECT_EQ(log.count(kOnSessionStoredSuccess), 0u);
    EXPECT_EQ(session->syncStatus(), ZVSessionSyncStatusNotStored);
    EXPECT_FALSE(QFileInfo::exists(dataFile(*session)));
    EXPECT_FALSE(QFileInfo::exists(tempFile(*session)));
    const auto header = storedHeader(*session);
    ASSERT_TRUE(header);
    EXPECT_TRUE(header->crcCorruption());
}

TEST_F(PageStorerTest, APageThatFailsAfterItsRetriesEndsTheStoringAndNothingMoreIsAsked) {
    plug(SdImageBuilder::oneSession(4, 100));
    const auto session = sessions[0];
    module->emulator.setPlanner([](const zvtest::EmulatedQuery &q, int) {
        zvtest::ReplyPlan plan;
        if (q.letter == 'G' && zvtest::leValue(q.parameters, 0, 4) == 101)
            plan.errorCode = 0x0105;
        return plan;
    });
    queue->addOperation(storerFor(session));
    ASSERT_TRUE(waitForEnds(1));
    spin(50ms);

    EXPECT_EQ(pagesAsked(), (std::vector<uint64_t>{100, 101, 101, 101, 101, 101, 101}));
    // The later page's command names the module in its lines as the first one read it.
    const auto identity = module->device->deviceInformations();
    ASSERT_TRUE(identity && !identity->serial().empty());
    const QString serial = QString::fromStdString(identity->serial());
    EXPECT_TRUE(zvtest::logCapture().contains(QStringLiteral("command on device %1 failed! with status").arg(serial)));
    EXPECT_TRUE(zvtest::logCapture().contains(
        QStringLiteral("command on CONNECTED device %1 allowing retry, currently 5 of 5").arg(serial)));
    EXPECT_EQ(log.statuses(session).back(), ZVSessionSyncStatusNotStored);
    EXPECT_EQ(log.count(kOnSessionStoredFailed), 1u);
    EXPECT_FALSE(QFileInfo::exists(dataFile(*session)));
    EXPECT_FALSE(QFileInfo::exists(tempFile(*session)));
}

TEST_F(PageStorerTest, CancelledWhileQueuedItEndsCancelledAndTouchesNothing) {
    plug(SdImageBuilder::oneSession(4, 100));
    const auto session = sessions[0];
    const auto before = tree();
    auto storer = storerFor(session);
    storer->cancel();
    queue->addOperation(storer);
    ASSERT_TRUE(waitForEnds(1));
    spin(30ms);

    EXPECT_TRUE(pagesAsked().empty());
    EXPECT_EQ(log.statuses(session), (std::vector<int>{ZVSessionSyncStatusStoringCancelled}));
    EXPECT_EQ(log.names(), (std::vector<QString>{kOnSessionSyncStatusChanged, kOnSessionStoredFailed}));
    EXPECT_EQ(tree(), before);
    EXPECT_TRUE(storer->isFinished());
}

TEST_F(PageStorerTest, CancelDuringReadingStopsAtTheNextAnswerAndEndsEveryQueuedStorerOnce) {
    plug(SdImageBuilder::threeSessions());
    const auto oldest = sessions[2], newest = sessions[0];
    const uint64_t first = *oldest->startPage();
    // Someone else's complete data file of the session being read: it stays as it is.
    ASSERT_FALSE(repo.createDirectoryForSession(*oldest).value_or(QString()).isEmpty());
    ASSERT_TRUE(zvfixtures::writeFixtureFile(dataFile(*oldest), "earlier data"));
    // The third page's answer waits until the cancel has been made.
    const auto gate = std::make_shared<zvtest::ReplyGate>();
    module->emulator.setPlanner([first, gate](const zvtest::EmulatedQuery &q, int) {
        if (q.letter == 'G' && zvtest::leValue(q.parameters, 0, 4) == first + 2)
            gate->hold();
        return zvtest::ReplyPlan{};
    });
    queue->addOperation(storerFor(oldest));
    queue->addOperation(storerFor(newest));
    ASSERT_TRUE(waitFor([&] { return gate->holding(); }));
    queue->cancelAllOperations();
    gate->open();
    ASSERT_TRUE(waitForEnds(2));
    spin(100ms);

    EXPECT_EQ(pagesAsked(), range(first, first + 2));  // nothing asked after the cancel
    EXPECT_EQ(log.count(kOnSessionStoredFailed), 2u);
    EXPECT_EQ(log.count(kOnSessionStoredSuccess), 0u);
    EXPECT_EQ(log.statuses(oldest).back(), ZVSessionSyncStatusStoringCancelled);
    EXPECT_EQ(log.statuses(newest), (std::vector<int>{ZVSessionSyncStatusStoringCancelled}));
    EXPECT_EQ(zvtest::readAll(dataFile(*oldest)), "earlier data");
    EXPECT_FALSE(QFileInfo::exists(tempFile(*oldest)));
    EXPECT_EQ(queue->operationCount(), 0u);
}

TEST_F(PageStorerTest, ASessionCountsAsStoredOnlyWhenItsDataFileWasWrittenAndPutInPlace) {
    struct Case {
        const char *name;
        std::function<std::shared_ptr<void>(const ZVSession &)> setUp;
        bool pagesRead;            // the module was read before the end
        QByteArray dataFileAfter;  // empty: no "session_data.enc"
    };
    const Case cases[] = {
        {"no key: not stored, without ever storing",
         [this](const ZVSession &) {
             ZVEncryptor::setPublicKeyPath(home() + "/missing.pem");
             return std::shared_ptr<void>();
         },
         false, QByteArray()},
        {"the data file cannot grow: the writes fail",
         [](const ZVSession &) { return std::make_shared<zvtest::FileSizeLimit>(1024); }, true, QByteArray()},
        {"a data file that was there already: the finished file cannot be put in place",
         [this](const ZVSession &s) {
             EXPECT_FALSE(repo.createDirectoryForSession(s).value_or(QString()).isEmpty());
             EXPECT_TRUE(zvfixtures::writeFixtureFile(dataFile(s), "earlier data"));
             return std::shared_ptr<void>();
         },
         true, QByteArray("earlier data")},
    };
    plug(SdImageBuilder::oneSession(4, 100));
    const auto session = sessions[0];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        key->use();
        queriesBefore = module->emulator.receivedCount();
        {
            const auto held = c.setUp(*session);
            queue->addOperation(storerFor(session));
            ASSERT_TRUE(waitForEnds(1));
        }
        const auto statuses = log.statuses(session);
        EXPECT_EQ(statuses.back(), ZVSessionSyncStatusNotStored);
        if (c.pagesRead) {
            EXPECT_EQ(pagesAsked(), range(100, 103));
        } else {
            EXPECT_EQ(statuses, (std::vector<int>{ZVSessionSyncStatusNotStored}));
            EXPECT_TRUE(pagesAsked().empty());
        }
        EXPECT_EQ(log.count(kOnSessionStoredFailed), 1u);
        EXPECT_EQ(log.count(kOnSessionStoredSuccess), 0u);
        EXPECT_EQ(zvtest::readAll(dataFile(*session)), c.dataFileAfter);
        EXPECT_FALSE(QFileInfo::exists(tempFile(*session)));
        QFile::remove(dataFile(*session));
    }
}

namespace {

// The store on disk, except that it takes no data file as whole.
class StoreTakingNoDataFile : public ZVSessionFileRepository {
public:
    using ZVSessionFileRepository::ZVSessionFileRepository;
    zvapiusb::ZvResult<bool> hasWholeDataFile(const ZVSession &) override { return false; }
};

}  // namespace

// A copy counts only when the store takes it as the session's data. A session whose pages and page
// count disagree is not copied at all; a copy put in place that the store does not take is
// removed. Either ends failed with the reason logged and the session marked, so that nothing
// copies it again on its own; a copy the store keeps clears the mark.
TEST_F(PageStorerTest, ACopyThatTheStoreWouldRefuseIsNotKeptAndTheSessionIsMarked) {
    plug(SdImageBuilder::oneSession(4, 100));
    const auto session = sessions[0];
    const auto refusingStore = std::make_shared<StoreTakingNoDataFile>(root());
    const struct {
        const char *name;
        std::optional<uint64_t> pageCount;
        bool storeTakesIt;
        bool pagesRead;
        const char *why;
    } cases[] = {
        {"a page count one above its pages", 5, true, false, "its pages 100 to 103 are 4 where its page count says 5"},
        {"no page count", std::nullopt, true, false, "its pages 100 to 103 are 4 where its page count says (null)"},
        {"a copy the store does not take", 4, false, true, "its data file has 2320 bytes where 2320 are expected"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        zvtest::logCapture().clear();
        queriesBefore = module->emulator.receivedCount();
        session->setPageCount(c.pageCount);
        auto storer = storerFor(session);
        if (!c.storeTakesIt)
            storer->setRepository(refusingStore);
        queue->addOperation(storer);
        ASSERT_TRUE(waitForEnds(1));
        EXPECT_EQ(log.statuses(session).back(), ZVSessionSyncStatusNotStored);
        EXPECT_EQ(log.count(kOnSessionStoredFailed), 1u);
        EXPECT_EQ(pagesAsked(), c.pagesRead ? range(100, 103) : std::vector<uint64_t>{});
        EXPECT_TRUE(session->storeRefused());
        EXPECT_FALSE(QFileInfo::exists(dataFile(*session)));
        EXPECT_FALSE(QFileInfo::exists(tempFile(*session)));
        EXPECT_EQ(zvtest::logCapture()
                      .lines()
                      .filter(QString("(ZV0000000000000042)-The copy of session [%1] is refused by the local store: %2")
                                  .arg(session->description(), QString::fromLatin1(c.why)))
                      .size(),
                  1);
    }

    // A copy the store keeps clears the mark.
    log.clear();
    session->setPageCount(4);
    queue->addOperation(storerFor(session));
    ASSERT_TRUE(waitForEnds(1));
    EXPECT_EQ(session->syncStatus(), ZVSessionSyncStatusStored);
    EXPECT_FALSE(session->storeRefused());
    EXPECT_EQ(decrypted(*session), imagePages(image, 100, 103));
}
