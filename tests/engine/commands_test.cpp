// The storers' commands on the module emulator: page reads and their length check, the session
// list and its conversion into sessions.

#include "tests/engine/EngineTestSupport.h"

#include "tests/support/fixtures/SdImageFixtures.h"
#include "zvapiusb/device/ZorvalinCDCDevice.h"
#include "zvapiusb/protocol/zorvk_recordersessionid.h"
#include "zvservices/engine/ZVCommandFactory.h"
#include "zvservices/engine/ZVCommandGetPage.h"
#include "zvservices/engine/ZVCommandGetSessionList.h"

using namespace zvservices;
using namespace enginetest;
using zvtest::EmulatedModuleState;
using zvtest::SdImageBuilder;
using zvtest::SdSessionSpec;

namespace {

// Retries wait only one millisecond between attempts, so a command that exhausts its retries still
// finishes well within the waits below; every other timing field keeps its default.
ZVCommandTiming fastTiming() {
    ZVCommandTiming t;
    t.retryPause = 1ms;
    return t;
}

/// Sends a command with five retries and waits for its final report.
std::vector<Report> runCommand(const std::shared_ptr<ZVCommand> &command, PluggedModule &module) {
    // The recorder collects every report the command delivers; after the first one arrives, the
    // extra 30 ms spin gives any further report time to land, so callers can assert there was
    // exactly one. A retry number of 5 allows six attempts in all, one first try plus five
    // retries.
    auto recorder = std::make_shared<CommandRecorder>();
    command->setCommandDelegate(recorder);
    command->setDevice(module.device);
    command->setAllowRetry(true);
    command->setRetryNumber(5);
    command->setTiming(fastTiming());
    command->execute();
    EXPECT_TRUE(waitFor([&] { return recorder->size() >= 1; }));
    spin(30ms);
    return recorder->reports();
}

/// Page answers cut or stretched to `length` bytes (nothing at all for -1).
ZVCommandGetPage::PageReader resizedPages(int length) {
    // Wraps the device's own page read and alters only its result before passing it on: -1 empties
    // the optional, so no bytes come back at all; any other length truncates the page or pads it
    // with 0xAB bytes. A result that already had no value is passed through unchanged.
    return [length](zvapiusb::ZorvalinCDCDevice &device, uint64_t page,
                    zvapiusb::ZorvalinCallback<std::vector<uint8_t>> cb) {
        return device.getSDCardPage(
            page, [length, cb](const auto &d, const zvapiusb::ZorvalinResult<std::vector<uint8_t>> &r) {
                auto changed = r;
                if (length < 0)
                    changed.value.reset();
                else if (changed.value)
                    changed.value->resize(std::size_t(length), 0xAB);
                cb(d, changed);
            });
    };
}

}  // namespace

// A command fresh from the factory has no retries and no delegate; runCommand sets them. The
// expected bytes are the 512-byte slice of the image at page 101, counted from the image's start.
// The report arrives off the main thread, and the module sees exactly one 'G' query because the
// first try succeeds.
TEST(ZVCommandGetPage, AWholePageIsReportedInPlaceOnTheDeviceWorker) {
    PluggedModule m;
    const auto image = SdImageBuilder::oneSession(4);
    m.emulator.setSdImage(image.image(), image.firstPage());
    ZVCommandFactory factory;
    auto command = factory.createGetPageCommand(101);
    EXPECT_EQ(command->pageNumber(), 101u);
    EXPECT_FALSE(command->allowRetry());
    EXPECT_EQ(command->retryNumber(), 0);
    EXPECT_FALSE(command->commandDelegate());
    const auto reports = runCommand(command, m);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, ZVCommandStatusSucceeded);
    EXPECT_FALSE(reports[0].onMainThread);
    const auto &bytes = std::get<std::vector<uint8_t>>(reports[0].result);
    const auto all = image.image();
    EXPECT_EQ(bytes, std::vector<uint8_t>(all.begin() + 101 * 512, all.begin() + 102 * 512));
    EXPECT_EQ(m.count('G'), 1u);
}

TEST(ZVCommandGetPage, AnAnswerOtherThanAWholePageFailsAfterItsRetries) {
    // Empty, missing, one byte short, one byte over and far over: each length must fail. Six 'G'
    // queries means the first try plus all five retries, and the failed report carries no value.
    for (int length : {0, -1, 511, 513, 600}) {
        PluggedModule m;
        auto command = ZVCommandFactory().createGetPageCommand(100);
        command->setPageReader(resizedPages(length));
        const auto reports = runCommand(command, m);
        ASSERT_EQ(reports.size(), 1u) << length;
        EXPECT_EQ(reports[0].status, ZVCommandStatusFailed) << length;
        EXPECT_TRUE(std::holds_alternative<std::monostate>(reports[0].result));
        EXPECT_EQ(m.count('G'), 6u) << length;
    }
}

TEST(ZVCommand, LivesUntilItsFinalReportAndHoldsItsDelegateWeakly) {
    PluggedModule m;
    // The page's answer waits until the test has looked.
    const auto gate = std::make_shared<zvtest::ReplyGate>();
    // Holding the 'G' reply keeps the command waiting for its answer while the test drops every
    // outside reference to it.
    m.emulator.setPlanner([gate](const zvtest::EmulatedQuery &q, int) {
        if (q.letter == 'G')
            gate->hold();
        return zvtest::ReplyPlan{};
    });
    auto recorder = std::make_shared<CommandRecorder>();
    std::weak_ptr<ZVCommand> watched;
    {
        // The command is created inside this block, so only the weak pointer outlives the block.
        auto command = ZVCommandFactory().createGetPageCommand(100);
        command->setCommandDelegate(recorder);
        command->setDevice(m.device);
        command->execute();
        watched = command;
    }
    std::weak_ptr<CommandRecorder> gone = recorder;
    recorder.reset();  // the delegate goes before the answer
    // The delegate is really gone, which shows the command held it only weakly.
    EXPECT_FALSE(gone.lock());
    EXPECT_FALSE(watched.expired());  // waiting for its answer, held by nobody but itself
    gate->open();
    // Once the held answer arrives, the command delivers its final report to a delegate that no
    // longer exists and then frees itself.
    ASSERT_TRUE(waitFor([&] { return watched.expired(); }));
    EXPECT_EQ(m.count('G'), 1u);
}

namespace {

/// A module with five recorded sessions, oldest first: a sound one, one whose start time is
/// implausible, one whose end time only is implausible, an empty one (a single page) and one
/// whose id record lacks its marker.
SdImageBuilder mixedSessions() {
    SdImageBuilder b(100);
    // A single spec is reused for all five sessions, so each field keeps its last setting until it
    // is changed again; the later sessions therefore still carry user 22 and firmware bytes 4, 0,
    // 1.
    SdSessionSpec s;
    s.startTime = zvtest::deviceTimeOf(2024, 3, 1, 9);
    s.pageCount = 4;
    s.userId = 11;
    s.softwareProtocol = 7;
    s.applicationUID = "ZVAPP";
    b.addSession(s);
    s.startTime = zvtest::deviceTimeOf(2011, 6, 1);
    s.pageCount = 3;
    s.userId = 22;
    s.firmware[0] = 4, s.firmware[1] = 0, s.firmware[2] = 1;
    b.addSession(s);
    s.startTime = zvtest::deviceTimeOf(2024, 3, 2);
    s.pageCount = 2;
    // Thirty years at 256 ticks per second is about 2.4e11 ticks. That is beyond the range of int,
    // which is why the first factor is widened to uint64_t before multiplying.
    s.ticksPerPage = uint64_t(30) * 365 * 86400 * 256;  // its last page lies decades ahead
    b.addSession(s);
    // Restores one page per second, so only the third session has the far-off end time.
    s.ticksPerPage = 256;
    s.startTime = zvtest::deviceTimeOf(2024, 3, 3);
    s.pageCount = 1;
    b.addSession(s);
    s.startTime = zvtest::deviceTimeOf(2024, 3, 4);
    s.pageCount = 3;
    s.idMarker = false;
    b.addSession(s);
    return b;
}

ZVSessionList listSessions(PluggedModule &m) {
    // The window runs from tick 1 to the distant future, so no session is left out because of its
    // time.
    auto command = ZVCommandFactory().createGetSessionListCommand(zvapiusb::ZorvalinTime(1),
                                                                  zvapiusb::ZorvalinTime::distantFuture());
    const auto reports = runCommand(command, m);
    EXPECT_EQ(reports.size(), 1u);
    if (reports.size() != 1 || reports[0].status != ZVCommandStatusSucceeded)
        return {};
    // Unlike the page read, the session list is reported on the main thread.
    EXPECT_TRUE(reports[0].onMainThread);
    return std::get<ZVSessionList>(reports[0].result);
}

}  // namespace

TEST(ZVCommandGetSessionList, KeepsSoundAndStartCorruptedSessionsAndCarriesTheirRecords) {
    const auto image = mixedSessions();
    PluggedModule m([](EmulatedModuleState &s) { s.info = "ZV-M1,ZV0000000000000042,2.1,1.2.3,0123456789AB"; });
    m.emulator.setSdImage(image.image(), image.firstPage());
    const auto sessions = listSessions(m);
    // Of the five sessions, the one with an implausible end, the single-page one and the one
    // without its marker are all left out.
    ASSERT_EQ(sessions.size(), 2u);  // newest first: the start-corrupted one, then the sound one

    const auto &corrupt = *sessions[0];
    const auto &layoutCorrupt = image.sessions()[1];
    EXPECT_TRUE(corrupt.corrupted());
    EXPECT_EQ(corrupt.startPage(), layoutCorrupt.firstPage);
    EXPECT_EQ(corrupt.userId(), 22);
    // This matches the firmware bytes 4, 0, 1 that were set in the spec for this session.
    EXPECT_EQ(corrupt.firmwareRev(), "4.0.1");

    const auto &sound = *sessions[1];
    const auto &layout = image.sessions()[0];
    EXPECT_FALSE(sound.corrupted());
    EXPECT_EQ(sound.start(), zvapiusb::ZorvalinTime(layout.startTime));
    EXPECT_EQ(sound.end(), zvapiusb::ZorvalinTime(layout.endTime));
    EXPECT_EQ(sound.startPage(), layout.firstPage);
    EXPECT_EQ(sound.endPage(), layout.lastPage);
    EXPECT_EQ(sound.pageCount(), 4u);
    EXPECT_EQ(sound.userId(), 11);
    EXPECT_EQ(sound.applicationId(), "ZVAPP");
    // The serial comes from the second field of the module's info text, not from the session
    // record.
    EXPECT_EQ(sound.deviceSerial(), "ZV0000000000000042");
    EXPECT_EQ(sound.firmwareRev(), "1.2.3");
    EXPECT_EQ(sound.softwareProtocol(), 7);
    ASSERT_TRUE(sound.zvSession().has_value());
    const auto record = sound.zvSession()->sessionInformation().structure();
    const auto raw = zvapiusb::zorvk_recordersessionid_bytes(record);
    // The session's data holds all 64 raw bytes of its id record.
    EXPECT_EQ(sound.data(), QByteArray(reinterpret_cast<const char *>(raw.data()), 64));
    EXPECT_EQ(sound.softwareUid(), QString::fromUtf8("ZVAPP\0\0\0\0\0", 10));  // the field's ten bytes
    EXPECT_EQ(sound.deviceUid(), QString::fromUtf8(layout.spec.deviceUID.c_str(), 32));
    // Sessions just read from the module start with no sync status.
    EXPECT_EQ(sound.syncStatus(), ZVSessionSyncStatusNone);
}

TEST(ZVCommandGetSessionList, AModuleRevisionWithoutADotNamesTheFirmwareOfEverySession) {
    const auto image = mixedSessions();
    // The fourth info field, "104", has no dot.
    PluggedModule m([](EmulatedModuleState &s) { s.info = "ZV-M1,ZV0000000000000042,2.1,104,0123456789AB"; });
    m.emulator.setSdImage(image.image(), image.firstPage());
    const auto sessions = listSessions(m);
    ASSERT_EQ(sessions.size(), 2u);
    // Every session gets the module's revision, even the one whose record carries firmware 4, 0,
    // 1.
    for (const auto &s : sessions)
        EXPECT_EQ(s->firmwareRev(), "104");
}

TEST(ZVCommandGetSessionList, UidTextsAreDecodedLeniently) {
    // The record is built directly and passed to the static conversion, so no module or emulator
    // takes part.
    zvapiusb::zorvk_recordersessionid_t record{};
    const char app[10] = {'A', char(0xFF), 'B', char(0xC3), 0, 0, 0, 0, 0, 0};  // invalid UTF-8
    std::memcpy(record.sw_uid, app, 10);
    std::memcpy(record.devid, "DEV", 3);
    const uint64_t start = zvtest::deviceTimeOf(2024, 3, 1);
    record.timestamp = start;
    zvapiusb::ZorvalinSDSessionInformation listed(record);
    listed.setStartTime(zvapiusb::ZorvalinTime(start));
    listed.setEndTime(zvapiusb::ZorvalinTime(start + 512));
    listed.setStartPageAddress(10);
    listed.setEndPageAddress(12);
    const auto sessions = ZVCommandGetSessionList::sessionsFromListedSessions({listed}, "S", "1.0.0");
    ASSERT_EQ(sessions.size(), 1u);
    const QString uid = sessions[0]->softwareUid();
    EXPECT_EQ(uid.size(), 10);  // never refused: bad bytes become replacement characters
    EXPECT_TRUE(uid.startsWith(QStringLiteral("A\uFFFDB\uFFFD")));
    // The device id's remaining bytes are zero after "DEV", so only its prefix is checked.
    EXPECT_TRUE(sessions[0]->deviceUid().startsWith(QStringLiteral("DEV")));
}
