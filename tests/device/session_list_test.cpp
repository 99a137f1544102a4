// The session-list walk over an emulated SD card, and the page-by-page CRC check of a session.

#include "tests/device/DeviceTestSupport.h"
#include "tests/support/fixtures/SdImageFixtures.h"
#include "tests/support/testutils/EventLoopWait.h"

#include "zvapiusb/device/ZorvalinSessionVerification.h"
#include "zvapiusb/protocol/ZorvalinError.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

using namespace zvapiusb;
using namespace zvtest;

namespace {

// Every test gets the same application object; SetUpTestSuite calls this so it exists before any
// device is built.
QCoreApplication &app() { return testApplication(); }

using Sessions = std::vector<ZorvalinSDSessionInformation>;
using ListAnswers = Answers<Sessions>;

// An absent value and an empty list both come out empty here. Tests that must tell them apart
// check value.has_value() directly.
Sessions listOf(const Answer<Sessions> &a) { return a.value.value_or(Sessions{}); }

// Page range and user of one listed session; a missing page address becomes 0.
struct Walked {
    uint64_t first, last;
    uint32_t user;
};

std::vector<Walked> summary(const std::vector<ZorvalinSDSessionInformation> &list) {
    std::vector<Walked> out;
    for (const auto &s : list)
        out.push_back(
            {s.startPageAddress().value_or(0), s.endPageAddress().value_or(0), s.sessionInformation().userUID()});
    return out;
}

// Lets EXPECT_EQ compare whole vectors of summaries.
bool operator==(const Walked &a, const Walked &b) { return a.first == b.first && a.last == b.last && a.user == b.user; }

// A listed session as the hostile-range table names it: its user and its id record's flag.
struct Listed {
    uint32_t user;
    bool idCorrupt;
    bool operator==(const Listed &) const = default;
    // Used by gtest to print a failing comparison: the user, plus a tag when the id record is
    // flagged.
    friend void PrintTo(const Listed &l, std::ostream *os) { *os << l.user << (l.idCorrupt ? " (corrupt id)" : ""); }
};

class SessionList : public ::testing::Test {
protected:
    static void SetUpTestSuite() { app(); }
};

}  // namespace

TEST_F(SessionList, ThreeSessionsNewestFirstWithPageRangesOnTheMainThread) {
    auto fixture = SdImageBuilder::threeSessions();
    EmulatedDevice d;
    d.emulator.setSdImage(fixture.image(), fixture.firstPage());
    ListAnswers answers;
    QThread *answeredOn = nullptr;
    // The wrapper records the thread the answer arrives on, then forwards it to the recording
    // sink.
    ASSERT_TRUE(d.device->getSDRecordedSessionListWithTime(
        ZorvalinTime(1), ZorvalinTime::distantFuture(),
        [&, sink = answers.callback()](const std::shared_ptr<ZorvalinCDCDevice> &dev,
                                       const ZorvalinResult<Sessions> &r) {
            answeredOn = QThread::currentThread();
            sink(dev, r);
        }));
    ASSERT_TRUE(waitFor([&] { return answers.size() >= 1; }));
    // The answer is delivered on the application's main thread.
    EXPECT_EQ(answeredOn, app().thread());
    auto a = answers.at(0);
    EXPECT_EQ(a.status, 0);
    auto list = listOf(a);
    // Newest first: users 33 (pages 108-115), 22 (105-107), 11 (100-104).
    EXPECT_EQ(summary(list), (std::vector<Walked>{{108, 115, 33}, {105, 107, 22}, {100, 104, 11}}));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].sessionInformation().stringFirmware(), "255.255.255");
    // list[0] pairs with fixture.sessions()[2]: the builder lists oldest first, the walk newest
    // first.
    EXPECT_EQ(list[0].startTime()->ticks(), fixture.sessions()[2].startTime);
    EXPECT_EQ(list[0].endTime()->ticks(), fixture.sessions()[2].endTime);
    EXPECT_FALSE(list[0].isCorrupted());
    // Pages read: range, then last and first page of each session, newest first.
    std::vector<uint64_t> pages;
    for (const auto &q : d.emulator.receivedQueries())
        if (q.letter == 'G')
            pages.push_back(leValue(q.parameters, 0, 4));
    // Six reads. Page 115 ends the range and is also the last page of session 33, so that session
    // needs only its first page, 108. Then 107 and 105 are read for session 22, and 104 and 100
    // for session 11.
    EXPECT_EQ(pages, (std::vector<uint64_t>{115, 108, 107, 105, 104, 100}));
}

TEST_F(SessionList, BoundsFilterSessionsButTheWalkGoesOn) {
    auto fixture = SdImageBuilder::threeSessions();
    EmulatedDevice d;
    d.emulator.setSdImage(fixture.image(), fixture.firstPage());
    const auto &s = fixture.sessions();
    // From the cases: a session is listed only when its whole span lies within [from, to], and
    // both ends are inclusive. From s1.start+1, session 22 is dropped even though it ends later;
    // up to s2.end-1, session 33 is dropped.
    struct Case {
        uint64_t from, to;
        std::vector<uint32_t> users;
    } cases[] = {
        {s[1].startTime, s[1].endTime, {22}},
        {s[1].startTime + 1, ZorvalinTime::kDistantFutureTicks, {33}},
        {1, s[2].endTime - 1, {22, 11}},
        {s[2].endTime + 1, ZorvalinTime::kDistantFutureTicks, {}},
    };
    // One device serves every case, and each call gets its own answer list.
    for (const auto &c : cases) {
        ListAnswers answers;
        ASSERT_TRUE(
            d.device->getSDRecordedSessionListWithTime(ZorvalinTime(c.from), ZorvalinTime(c.to), answers.callback()));
        ASSERT_TRUE(waitFor([&] { return answers.size() >= 1; }));
        std::vector<uint32_t> users;
        for (const auto &w : summary(listOf(answers.at(0))))
            users.push_back(w.user);
        EXPECT_EQ(answers.at(0).status, 0);
        EXPECT_EQ(users, c.users);
    }
}

TEST_F(SessionList, EmptyCardFailuresAndCorruptMarkers) {
    EmulatedDevice d;
    ListAnswers empty;
    ASSERT_TRUE(
        d.device->getSDRecordedSessionListWithTime(ZorvalinTime(1), ZorvalinTime::distantFuture(), empty.callback()));
    ASSERT_TRUE(waitFor([&] { return empty.size() >= 1; }));
    // An empty card answers with status 0 and a present but empty list.
    EXPECT_EQ(empty.at(0).status, 0);
    ASSERT_TRUE(empty.at(0).value.has_value());
    EXPECT_TRUE(listOf(empty.at(0)).empty());

    // A wrong marker is listed as corrupt; a failing last-page read keeps the list found so far.
    SdImageBuilder b(10);
    SdSessionSpec spec;
    spec.startTime = deviceTimeOf(2024, 1, 2);
    spec.pageCount = 2;
    b.addSession(spec);
    spec.idMarker = false;
    spec.startTime += 256 * 3600;
    b.addSession(spec);
    d.emulator.setSdImage(b.image(), b.firstPage());
    // Fails the read of page 11, the last page of the older session. The walk has already listed
    // the newer session, flagged corrupt, so the answer keeps that one entry along with the error
    // status.
    d.emulator.setPlanner([](const EmulatedQuery &q, int) {
        ReplyPlan plan;
        if (q.letter == 'G' && leValue(q.parameters, 0, 4) == 11)
            plan.errorCode = 0x0140;
        return plan;
    });
    ListAnswers partial;
    ASSERT_TRUE(
        d.device->getSDRecordedSessionListWithTime(ZorvalinTime(1), ZorvalinTime::distantFuture(), partial.callback()));
    ASSERT_TRUE(waitFor([&] { return partial.size() >= 1; }));
    EXPECT_EQ(partial.at(0).status, ZorvalinErrorSDCardNotInitialized);
    auto list = listOf(partial.at(0));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].corruptionStatus().sessionIDCorruption);
    EXPECT_TRUE(list[0].isCorrupted());

    // A failing first-page read drops the list.
    d.emulator.setPlanner([](const EmulatedQuery &q, int) {
        ReplyPlan plan;
        if (q.letter == 'G' && leValue(q.parameters, 0, 4) == 10)
            plan.errorCode = 0x0140;
        return plan;
    });
    ListAnswers dropped;
    ASSERT_TRUE(
        d.device->getSDRecordedSessionListWithTime(ZorvalinTime(1), ZorvalinTime::distantFuture(), dropped.callback()));
    ASSERT_TRUE(waitFor([&] { return dropped.size() >= 1; }));
    EXPECT_EQ(dropped.at(0).status, ZorvalinErrorSDCardNotInitialized);
    EXPECT_FALSE(dropped.at(0).value.has_value());
}

TEST_F(SessionList, HostileRangesAndBrokenPagesEndTheWalkWithinTheRange) {
    // Each case: the card the module shows, what the walk answers, the sessions it lists (user,
    // and whether the id record is flagged corrupt) and how many pages it may read for it (the
    // walk reads at most two pages per session, never more than the range).
    auto three = SdImageBuilder::threeSessions();  // users 11 (100-104), 22 (105-107), 33 (108-115)
    // Both builders start at page 10. short3 holds sessions of 1, 2 and 1 pages for users 41, 42,
    // 41 (pages 10, 11-12, 13). unmarked holds three one-page sessions for users 50, 51, 52 (pages
    // 10, 11, 12).
    SdImageBuilder short3(10), unmarked(10);
    SdSessionSpec spec;
    spec.startTime = deviceTimeOf(2024, 5, 1);
    for (uint32_t pages : {1u, 2u, 1u}) {
        spec.pageCount = pages;
        spec.userId = 40 + pages;
        short3.addSession(spec);
        spec.userId = 50 + unmarked.sessions().size();
        spec.idMarker = unmarked.sessions().size() != 1;  // the middle one-page session has no mark
        spec.pageCount = 1;
        unmarked.addSession(spec);
        spec.idMarker = true;
        spec.startTime += 256 * 3600;
    }
    struct Case {
        const char *what;
        std::function<void(ModuleEmulator &)> card;
        int64_t status;
        std::vector<Listed> listed;
        std::size_t pageReads;
    };
    const uint64_t plausible = deviceTimeOf(2024, 6, 1);
    const Case cases[] = {
        {"a start plus a count past 2^32",
         [&](ModuleEmulator &e) {
             e.setSdImage(three.image(), three.firstPage());
             e.withState([](EmulatedModuleState &s) {
                 s.recordedFirstPage = 0xFFFFFF00u;
                 s.recordedPageCount = 0x200;
             });
         },
         ZorvalinErrorQueryProcessing,
         {},
         0},
        {"unmarked pages that point to themselves are corrupt one-page sessions, each read once",
         [&](ModuleEmulator &e) {
             e.withState([](EmulatedModuleState &s) {
                 s.recordedFirstPage = 10;
                 s.recordedPageCount = 5;
             });
             // Each page carries a 6-byte time at offset 0 and, at offset 6, a 4-byte back pointer
             // equal to its own number. Pages 10-14 therefore each form a one-page session with
             // user 0.
             e.setHandler('G', [plausible](ModuleEmulator &, EmulatedModuleState &, const EmulatedQuery &q) {
                 const uint64_t number = leValue(q.parameters, 0, 4);
                 std::vector<uint8_t> page(512, 0);
                 auto time = leBytes(plausible + number, 6), self = leBytes(number, 4);
                 std::copy(time.begin(), time.end(), page.begin());
                 std::copy(self.begin(), self.end(), page.begin() + 6);
                 return EmulatedReply::payloadOf(page);
             });
         },
         0,
         {{0, true}, {0, true}, {0, true}, {0, true}, {0, true}},
         5},
        {"a range larger than the card ends at the erased page past it",
         [&](ModuleEmulator &e) {
             e.setSdImage(three.image(), three.firstPage());
             // A count of 1000 puts the range's last page past the image; that single erased page
             // ends the walk with status 0.
             e.withState([](EmulatedModuleState &s) { s.recordedPageCount = 1000; });
         },
         0,
         {},
         1},
        {"a back pointer past its own page ends the list with the sessions found so far",
         [&](ModuleEmulator &e) {
             e.setSdImage(three.image(), three.firstPage());
             e.withState([](EmulatedModuleState &s) {
                 auto to200 = leBytes(200, 4);
                 // Page 107 is the last page of session 22; pointing it at page 200 ends the walk
                 // after reading 115, 108 and 107.
                 std::copy(to200.begin(), to200.end(), s.sdImage.begin() + 107 * 512 + 6);
             });
         },
         0,
         {{33, false}},
         3},
        {"one-page sessions carrying the session mark are sessions",
         [&](ModuleEmulator &e) { e.setSdImage(short3.image(), short3.firstPage()); },
         0,
         {{41, false}, {42, false}, {41, false}},
         4},
        {"a one-page session without the mark is listed corrupt between whole ones",
         [&](ModuleEmulator &e) { e.setSdImage(unmarked.image(), unmarked.firstPage()); },
         0,
         {{52, false}, {51, true}, {50, false}},
         3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedDevice d;
        // The device's first queries are let through before the card is swapped, so they never see
        // the new card.
        ASSERT_TRUE(d.emulator.waitForQueries(3));
        c.card(d.emulator);
        ListAnswers answers;
        ASSERT_TRUE(d.device->getSDRecordedSessionListWithTime(ZorvalinTime(1), ZorvalinTime::distantFuture(),
                                                               answers.callback()));
        // A walk that loops is reported as a timeout here instead of hanging the test.
        ASSERT_TRUE(waitFor([&] { return answers.size() >= 1; }, 3000ms)) << "the walk did not end";
        EXPECT_EQ(answers.at(0).status, c.status);
        ASSERT_TRUE(answers.at(0).value.has_value()) << "the list so far comes with the answer";
        std::vector<Listed> listed;
        for (const auto &s : listOf(answers.at(0)))
            listed.push_back({s.sessionInformation().userUID(), s.corruptionStatus().sessionIDCorruption != 0});
        EXPECT_EQ(listed, c.listed);
        std::size_t reads = 0;
        for (const auto &q : d.emulator.receivedQueries())
            reads += q.letter == 'G';
        EXPECT_EQ(reads, c.pageReads);
    }
}

TEST_F(SessionList, OverlappingWalksEachGetTheirOwnList) {
    auto fixture = SdImageBuilder::threeSessions();
    EmulatedDevice d;
    d.emulator.setSdImage(fixture.image(), fixture.firstPage());
    const auto &s = fixture.sessions();
    ListAnswers all, middle;
    ASSERT_TRUE(
        d.device->getSDRecordedSessionListWithTime(ZorvalinTime(1), ZorvalinTime::distantFuture(), all.callback()));
    // Both walks are sent before either answers; each callback must receive only its own result.
    ASSERT_TRUE(d.device->getSDRecordedSessionListWithTime(ZorvalinTime(s[1].startTime), ZorvalinTime(s[1].endTime),
                                                           middle.callback()));
    ASSERT_TRUE(waitFor([&] { return all.size() >= 1; }));
    ASSERT_TRUE(waitFor([&] { return middle.size() >= 1; }));
    EXPECT_EQ(summary(listOf(all.at(0))), (std::vector<Walked>{{108, 115, 33}, {105, 107, 22}, {100, 104, 11}}));
    EXPECT_EQ(summary(listOf(middle.at(0))), (std::vector<Walked>{{105, 107, 22}}));
}

TEST_F(SessionList, PageByPageCopyVerifiesAndAFlippedByteFails) {
    auto fixture = SdImageBuilder::threeSessions();
    EmulatedDevice d;
    d.emulator.setSdImage(fixture.image(), fixture.firstPage());
    ListAnswers listed;
    ASSERT_TRUE(
        d.device->getSDRecordedSessionListWithTime(ZorvalinTime(1), ZorvalinTime::distantFuture(), listed.callback()));
    ASSERT_TRUE(waitFor([&] { return listed.size() >= 1; }));
    auto sessions = listOf(listed.at(0));
    ASSERT_EQ(sessions.size(), 3u);

    // Reads the session's pages in order from first to last, both inclusive, and feeds each one to
    // the verifier. Every page but the last must return Incomplete; the result for the last page
    // is returned.
    auto copyAndVerify = [&](const ZorvalinSDSessionInformation &session) {
        ZorvalinSessionVerification verifier;
        verifier.setSession(session);
        int64_t result = 0;
        for (uint64_t p = *session.startPageAddress(); p <= *session.endPageAddress(); ++p) {
            Answers<std::vector<uint8_t>> page;
            EXPECT_TRUE(d.device->getSDCardPage(p, page.callback()));
            EXPECT_TRUE(page.waitFor(1));
            EXPECT_EQ(page.at(0).status, 0);
            // A failed page read feeds an empty page, so the verifier still gets one call per
            // page.
            auto bytes = page.at(0).value.value_or(std::vector<uint8_t>{});
            result = verifier.feedPage(bytes);
            if (p < *session.endPageAddress()) {
                EXPECT_EQ(result, ZorvalinSessionVerificationIncomplete);
            }
        }
        return result;
    };
    for (const auto &session : sessions)
        EXPECT_EQ(copyAndVerify(session), ZorvalinSessionVerificationPassed);

    // Page 106 lies in session 22 (pages 105-107), which is sessions[1] in the newest-first list.
    d.emulator.withState([&](EmulatedModuleState &st) { st.sdImage[std::size_t(106) * 512 + 300] ^= 0x01; });
    EXPECT_EQ(copyAndVerify(sessions[1]), ZorvalinErrorSessionCRCMismatch);
}

TEST(SessionVerification, PacketPlacementEdges) {
    // Builds a one-session image starting at page 0 and feeds all its pages. Returns the final
    // result and whether the computed CRC equals the one the builder wrote.
    auto run = [](const SdSessionSpec &spec) {
        SdImageBuilder b(0);
        const auto &layout = b.addSession(spec);
        auto image = b.image();
        ZorvalinSDSessionInformation info;
        info.setStartPageAddress(layout.firstPage);
        info.setEndPageAddress(layout.lastPage);
        ZorvalinSessionVerification v;
        v.setSession(info);
        int64_t r = 0;
        for (uint32_t p = layout.firstPage; p <= layout.lastPage; ++p)
            r = v.feedPage(std::span<const uint8_t>(&image[std::size_t(p) * 512], 512));
        return std::pair(r, v.crcValue() == layout.crc);
    };
    SdSessionSpec spec;
    spec.startTime = deviceTimeOf(2024, 1, 1);
    struct Case {
        uint32_t pages;
        int offset;
        uint8_t kind;
        int64_t expected;
    } cases[] = {
        {1, 200, 0xF2, ZorvalinSessionVerificationPassed},  // one page holds the packet
        {3, 494, 0xF2, ZorvalinSessionVerificationPassed},  // 8 bytes before the end: no zero byte needed
        {3, 0, 0xFA, ZorvalinSessionVerificationPassed},    // 0xFA at the very start of the last page
        {3, 495, 0xF2, ZorvalinErrorNoSessionCRC},          // 7 bytes before the end: not found
    };
    for (const auto &c : cases) {
        spec.pageCount = c.pages;
        spec.crcPacketOffset = c.offset;
        spec.crcPacketKind = c.kind;
        auto [result, crcMatches] = run(spec);
        EXPECT_EQ(result, c.expected) << c.pages << " pages, packet at " << c.offset;
        // The CRC value is compared only where the packet was found.
        if (c.expected == ZorvalinSessionVerificationPassed) {
            EXPECT_TRUE(crcMatches);
        }
    }

    ZorvalinSessionVerification unconfigured;
    uint8_t page[512] = {};
    // feedPage before setSession throws logic_error.
    EXPECT_THROW(unconfigured.feedPage(page), std::logic_error);
    // Consistent with a plain byte sum, 1 + 2 + 250 = 253; no bytes give 0.
    EXPECT_EQ(ZorvalinSessionVerification::pageChkSum(std::vector<uint8_t>{1, 2, 250}), 253u);
    EXPECT_EQ(ZorvalinSessionVerification::pageChkSum({}), 0u);
}
