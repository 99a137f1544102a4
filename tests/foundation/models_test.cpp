// Session state tests, the record built for an upload, and concurrent use of one session.
#include "zvservices/foundation/ZVRecord.h"
#include "zvservices/foundation/ZVSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace zvservices;
using zvapiusb::ZorvalinTime;

// A default-constructed session starts with every field unset, and description() writes "(null)"
// for each of its five unset parts.
TEST(ZVSession, NewSessionHasEveryFieldUnset) {
    const ZVSession s;
    EXPECT_EQ(s.syncStatus(), ZVSessionSyncStatusNone);
    EXPECT_EQ(s.percentage(), 0.0);
    EXPECT_FALSE(s.corrupted());
    EXPECT_FALSE(s.crcCorruption());
    EXPECT_FALSE(s.alreadySynced());
    EXPECT_EQ(s.syncErrorCode(), 0);
    EXPECT_TRUE(s.syncErrorDomain().isNull());
    EXPECT_FALSE(s.start().has_value());
    EXPECT_FALSE(s.userId().has_value());
    EXPECT_TRUE(s.deviceSerial().isNull());
    EXPECT_FALSE(s.zvSession().has_value());
    EXPECT_EQ(s.description(), "SD:(null), ED:(null), SP:(null), EP:(null), User:(null)");
}

// Walks status values 0 to 12 against both alreadySynced values. canSync() holds only for statuses
// 2, 6 and 7 while not already synced, and the final state holds for 5, 6 and 7 whatever the flag.
// For example, status 6 with alreadySynced true is final but cannot sync.
TEST(ZVSession, StatusTableOverEveryStatusAndAlreadySynced) {
    for (int status = 0; status <= 12; ++status) {
        const bool finalState = status == 5 || status == 6 || status == 7;
        const bool syncable = status == 2 || status == 6 || status == 7;
        for (const bool alreadySynced : {false, true}) {
            ZVSession s;
            s.setSyncStatus(static_cast<ZVSessionSyncStatus>(status));
            s.setAlreadySynced(alreadySynced);
            EXPECT_EQ(s.canSync(), syncable && !alreadySynced) << "status " << status << " synced " << alreadySynced;
            EXPECT_EQ(s.isInSyncFinalState(), finalState) << "status " << status;
        }
    }
}

// The expected text reads 256 as one second after the epoch and 512 as two seconds, so this test
// pins 256 time units per second.
TEST(ZVSession, DescriptionShowsTimesPagesAndUser) {
    ZVSession s;
    s.setStart(ZorvalinTime(256));
    s.setEnd(ZorvalinTime(512));
    s.setStartPage(10);
    s.setEndPage(20);
    s.setUserId(42);
    EXPECT_EQ(s.description(), "SD:1970-01-01 00:00:01 +0000, ED:1970-01-01 00:00:02 +0000, SP:10, EP:20, User:42");
}

// The setters keep their own copy, so appending to serial or overwriting data[0] afterwards leaves
// the session unchanged. A copied session is likewise unaffected by later changes to the source.
TEST(ZVSession, CopiedFieldIsUnchangedByLaterChangesOfTheCaller) {
    ZVSession s;
    QString serial = QStringLiteral("SERIAL1");
    QByteArray data(64, '\1');
    s.setDeviceSerial(serial);
    s.setData(data);
    serial.append(QStringLiteral("X"));
    data[0] = '\7';
    EXPECT_EQ(s.deviceSerial(), "SERIAL1");
    EXPECT_EQ(s.data().at(0), '\1');

    ZVSession copy(s);
    s.setDeviceSerial(QStringLiteral("OTHER"));
    EXPECT_EQ(copy.deviceSerial(), "SERIAL1");
}

// Engine threads write while a reader takes copies; a torn string or a lost lock shows up here
// under the sanitizer builds.
TEST(ZVSession, ConcurrentWritersAndReadersSeeWholeValues) {
    auto session = std::make_shared<ZVSession>();
    std::atomic<bool> stop{false};
    std::atomic<bool> readerRunning{false};
    // The writer spins until the reader has started, so its 2000 updates overlap with snapshot
    // reads rather than finishing first.
    std::thread writer([&] {
        while (!readerRunning)
            std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) {
            // Odd iterations store the long text and even ones a null string, so any whole value a
            // reader sees is one of exactly these two.
            session->setSyncErrorInformation(i % 2 ? QStringLiteral("a long error text that is not small") : QString());
            session->setSyncStatus(i % 2 ? ZVSessionSyncStatusSyncing : ZVSessionSyncStatusStoring, double(i));
        }
        stop = true;
    });
    int seen = 0;
    readerRunning = true;
    // The seen == 0 clause guarantees at least one snapshot even if the writer finished before the
    // first check.
    while (!stop || seen == 0) {
        // Readers take a copy of the session and read the copy, so the check depends on the copy
        // constructor capturing a consistent value.
        const ZVSession snapshot(*session);
        const QString text = snapshot.syncErrorInformation();
        EXPECT_TRUE(text.isEmpty() || text == "a long error text that is not small");
        ++seen;
    }
    writer.join();
    EXPECT_GT(seen, 0);
}

namespace {

// Fills every field that buildRecordFromSession reads, so each test can clear just one field to
// see its effect.
ZVSession uploadableSession() {
    ZVSession s;
    s.setData(QByteArray(64, '\x11'));
    // Length 9 covers "DEV 42" (six characters) plus three zero characters. The record must drop
    // the zeros and keep the space.
    s.setDeviceUid(QString::fromUtf8("DEV 42\0\0\0", 9));
    s.setDeviceSerial(QStringLiteral("ZV0123456789ABCD"));
    s.setStart(ZorvalinTime(384));
    s.setEnd(ZorvalinTime(1024));
    s.setFirmwareRev(QStringLiteral("1.2.3"));
    s.setPageCount(7);
    s.setSoftwareProtocol(3);
    s.setSoftwareUid(QStringLiteral("APP"));
    s.setUserId(77);
    return s;
}

}  // namespace

TEST(ZVRecord, BuildRecordFromSessionCarriesTheSessionAndStripsZeroCharacters) {
    const auto r = ZVRecord::buildRecordFromSession(uploadableSession());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->dev_id, "DEV 42");  // the blank stays, the zero padding goes
    EXPECT_EQ(r->device, "/api/device/ZV0123456789ABCD/");
    EXPECT_EQ(r->userUri, "/api/user/77/");
    EXPECT_EQ(r->data, QByteArray(64, '\x11'));
    EXPECT_EQ(r->startTimestamp, ZorvalinTime(384));
    EXPECT_EQ(r->endTimestamp, ZorvalinTime(1024));
    EXPECT_EQ(r->firmware_rev, "1.2.3");
    EXPECT_EQ(r->npages, 7);
    EXPECT_EQ(r->soft_protocole, 3);
    EXPECT_EQ(r->soft_uid, "APP");
    // Fields that the session does not supply stay unset in the built record.
    EXPECT_FALSE(r->identifier.has_value());
    EXPECT_FALSE(r->user.has_value());
    EXPECT_TRUE(r->resource_uri.isNull());
}

// Clearing either the serial or the user id on its own is enough to fail with a missing-field
// error that carries context.
TEST(ZVRecord, SessionWithoutSerialOrUserBuildsNothing) {
    ZVSession noSerial = uploadableSession();
    noSerial.setDeviceSerial(QString());
    ZVSession noUser = uploadableSession();
    noUser.setUserId(std::nullopt);
    for (const ZVSession *s : {&noSerial, &noUser}) {
        const auto r = ZVRecord::buildRecordFromSession(*s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().domain, kZVModelErrorDomain);
        EXPECT_EQ(r.error().code, ZVModelErrorMissingField);
        EXPECT_FALSE(r.error().context.empty());
    }
}
