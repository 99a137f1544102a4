// Cloud time stamps, durations, firmware package choice, server addresses, Base64, SHA-1, error
// values, and the notification centre's deliveries on the main thread.
#include "zvservices/foundation/ZVBase64Encoding.h"
#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/foundation/ZVNotificationCenter.h"
#include "zvservices/foundation/ZVSHA1.h"
#include "zvservices/foundation/ZVSession.h"

#include "zvapiusb/transport/ZvLog.h"
#include "zvapiusb/transport/ZvQueuedCall.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>

using namespace zvservices;
using zvapiusb::ZorvalinTime;

TEST(ZVHelper, ResourcePaths) {
    EXPECT_EQ(ZVHelper::getDeviceURIFromSerial("ABC"), "/api/device/ABC/");
    EXPECT_EQ(ZVHelper::getUserURIFromId(123), "/api/user/123/");
}

TEST(ZVHelper, CloudTimeStampsRoundTripEveryWholeTick) {
    for (const uint64_t ticks : {uint64_t(0), uint64_t(1), uint64_t(255), uint64_t(256), uint64_t(384),
                                 uint64_t(339296256000), uint64_t(431234567891), uint64_t(0xFFFFFFFFFFFEull)}) {
        const double stamp = ZVHelper::convertDateToZorvtimestamp(ZorvalinTime(ticks));
        EXPECT_EQ(stamp, double(ticks));
        EXPECT_EQ(ZVHelper::convertZorvtimestampToDate(stamp), ZorvalinTime(ticks)) << ticks;
    }
    // 256 ticks make one second, so 1.5 s is 384 ticks.
    EXPECT_EQ(ZVHelper::convertZorvtimestampToDate(256.0).secondsSince1970(), 1.0);
    EXPECT_EQ(ZVHelper::convertDateToZorvtimestamp(ZorvalinTime::fromSecondsSince1970(1.5)), 384.0);
}

TEST(ZVHelper, DurationTable) {
    const struct {
        double seconds;
        const char *text;
    } cases[] = {
        {3725.9, "01:02:05"}, {0, "00:00:00"}, {360000, "100:00:00"}, {59.99, "00:00:59"}, {3600, "01:00:00"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZVHelper::formattedStringForDuration(c.seconds), c.text) << c.seconds;
    // Out-of-range values never invoke undefined conversions.
    EXPECT_FALSE(ZVHelper::formattedStringForDuration(1e300).isEmpty());
    // NaN formats as zero.
    EXPECT_EQ(ZVHelper::formattedStringForDuration(std::nan("")), "00:00:00");
}

TEST(ZVHelper, SortSessionsNewestFirst) {
    std::vector<std::shared_ptr<ZVSession>> sessions;
    for (const uint64_t t : {300, 100, 200}) {
        auto s = std::make_shared<ZVSession>();
        s->setStart(ZorvalinTime(t));
        sessions.push_back(s);
    }
    // A session without a start sorts after every dated one.
    sessions.push_back(std::make_shared<ZVSession>());  // no start: last
    ZVHelper::sortSessionsDesc(sessions);
    EXPECT_EQ(sessions[0]->start(), ZorvalinTime(300));
    EXPECT_EQ(sessions[1]->start(), ZorvalinTime(200));
    EXPECT_EQ(sessions[2]->start(), ZorvalinTime(100));
    EXPECT_FALSE(sessions[3]->start().has_value());
}

TEST(ZVHelper, SortDevicesBySerialInPlainTextOrder) {
    struct Device {
        QString s;
        QString serial() const { return s; }
    };
    std::vector<std::shared_ptr<Device>> devices{
        std::make_shared<Device>(Device{"b"}), std::make_shared<Device>(Device{"B"}),
        std::make_shared<Device>(Device{"a10"}), std::make_shared<Device>(Device{"a9"})};
    // Plain character order, not numeric and not case-blind: uppercase comes before lowercase, and
    // "a10" comes before "a9" because '1' < '9'.
    ZVHelper::sortDevicesAsc(devices);
    EXPECT_EQ(devices[0]->s, "B");
    EXPECT_EQ(devices[1]->s, "a10");
    EXPECT_EQ(devices[2]->s, "a9");
    EXPECT_EQ(devices[3]->s, "b");
}

class FirmwareFolder : public ::testing::Test {
protected:
    // Creates an empty file; only the name matters to the choice.
    void add(const QString &name) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    QString pick() { return ZVHelper::getFirmwareFilePathInFolder(dir.path()); }
    QString path(const QString &name) { return dir.path() + "/" + name; }
    QTemporaryDir dir;
};

TEST_F(FirmwareFolder, NumericOrderNotCharacterOrder) {
    add("zorvalin_1_2_3.zff");
    add("zorvalin_1_10_0.zff");
    // 10 > 2 is compared as a number, although "1_2" sorts after "1_10" as text.
    EXPECT_EQ(pick(), path("zorvalin_1_10_0.zff"));
}

TEST_F(FirmwareFolder, FourPartVersionsInBothOrders) {
    add("zorvalin_1_2_3_5.zff");
    add("zorvalin_1_2_3_4.zff");
    EXPECT_EQ(pick(), path("zorvalin_1_2_3_5.zff"));
    QTemporaryDir other;
    // The same two names created in the opposite order still give the same pick.
    for (const char *name : {"zorvalin_1_2_3_4.zff", "zorvalin_1_2_3_5.zff"}) {
        QFile f(other.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(ZVHelper::getFirmwareFilePathInFolder(other.path()), other.path() + "/zorvalin_1_2_3_5.zff");
}

TEST_F(FirmwareFolder, ForeignNamesAreNeverChosen) {
    // Each name fails the pattern in one way: too few version parts, the wrong extension, or the
    // wrong prefix.
    add("zorvalin_9_9.zff");
    add("notes.txt");
    add("zorvalin_9_9_9.zip");
    add("other_9_9_9.zff");
    EXPECT_TRUE(pick().isEmpty());
    add("zorvalin_0_0_1.zff");
    EXPECT_EQ(pick(), path("zorvalin_0_0_1.zff"));
}

TEST_F(FirmwareFolder, EmptyOrMissingFolderGivesNothing) {
    EXPECT_TRUE(pick().isEmpty());
    EXPECT_TRUE(ZVHelper::getFirmwareFilePathInFolder(dir.path() + "/missing").isEmpty());
}

TEST(ZVHelper, VersionTextComparison) {
    EXPECT_LT(ZVHelper::compareVersionText("1.2.3", "1.10.0"), 0);
    EXPECT_GT(ZVHelper::compareVersionText("1.2.3.5", "1.2.3.4"), 0);
    // Leading zeros do not change a part's value.
    EXPECT_EQ(ZVHelper::compareVersionText("1.02.3", "1.2.3"), 0);
    // When one version is a prefix of the other, the shorter one compares lower.
    EXPECT_LT(ZVHelper::compareVersionText("1.2.3", "1.2.3.1"), 0);
    // A 30-digit part is far too large for any built-in integer type, yet it still compares as the
    // larger number.
    EXPECT_LT(ZVHelper::compareVersionText("9", "123456789012345678901234567890"), 0);
}

TEST(ZVHelper, SmallHelpers) {
    EXPECT_EQ(ZVHelper::getSerialForHID(0x14200000), "0x14200000");
    // Uppercase hex digits, with no zero padding.
    EXPECT_EQ(ZVHelper::getSerialForHID(0xab), "0xAB");
    EXPECT_TRUE(ZVHelper::isOSXGreatherThan1011());
    const auto e = ZVHelper::createError("Failed", -4096, "com.drelmontlabs.deviceManager");
    EXPECT_EQ(e.code, -4096);
    EXPECT_EQ(e.message, "Failed");
    EXPECT_EQ(e.domain, "com.drelmontlabs.deviceManager");
    EXPECT_FALSE(ZVHelper::getFirmwareVersionFromString("1.2.3").has_value());
    EXPECT_FALSE(ZVHelper::getFirmwareVersionFromString("abc").has_value());
    // Only a plain number parses; dotted versions and text give no value.
    EXPECT_EQ(ZVHelper::getFirmwareVersionFromString("12"), 12.0);
}

// One rule for the cloud's address and the firmware folder's: https, or plain http only to this
// machine, so that the password and the packages never travel in the clear to another one.
TEST(ZVHelper, ServerAddressesAreHttpsExceptToThisMachine) {
    const struct {
        const char *address;
        bool allowed;
    } cases[] = {
        {"https://files.example/ZvServices/firmware/", true},
        {"https://api.zorvalin.com/api/", true},
        {"HTTPS://files.example/fw/", true},
        {"http://127.0.0.1:8080/fw/", true},
        {"http://127.4.5.6/fw/", true},
        {"http://[::1]:8080/api/", true},
        {"http://[::ffff:127.0.0.1]:8080/api/", true},
        {"http://localhost/fw/", true},
        {"http://LOCALHOST:5000/api/", true},
        {"http://files.example/fw/", false},
        {"http://api.zorvalin.com/api/", false},
        {"http://10.0.0.1/fw/", false},
        {"http://128.0.0.1/api/", false},
        {"http://0.0.0.0/api/", false},
        {"http://[::2]/api/", false},
        {"http://[::ffff:10.0.0.1]/api/", false},
        {"http://localhost.example/fw/", false},
        {"http://127.0.0.1.example/api/", false},
        {"ftp://127.0.0.1/fw/", false},
        {"file:///tmp/fw/", false},
        {"https:///fw/", false},
        {"api.zorvalin.com/api/", false},
        {"", false},
    };
    for (const auto &c : cases) {
        QString why;
        EXPECT_EQ(ZVHelper::isAllowedServerUrl(QUrl(QString::fromLatin1(c.address)), &why), c.allowed) << c.address;
        // A reason is filled in exactly when the address is refused.
        EXPECT_EQ(why.isEmpty(), c.allowed) << c.address;
    }
    // A null reason pointer must also be accepted.
    EXPECT_FALSE(ZVHelper::isAllowedServerUrl(QUrl(QStringLiteral("http://example.org/"))));  // no reason asked for
}

TEST(ZVBase64Encoding, EncodesWithPadding) {
    const struct {
        const char *plain;
        const char *encoded;
    } vectors[] = {{"", ""},
                   {"f", "Zg=="},
                   {"fo", "Zm8="},
                   {"foo", "Zm9v"},
                   {"foob", "Zm9vYg=="},
                   {"fooba", "Zm9vYmE="},
                   {"foobar", "Zm9vYmFy"}};
    for (const auto &v : vectors) {
        EXPECT_EQ(ZVBase64Encoding::base64StringFromData(QByteArray(v.plain)), v.encoded);
        EXPECT_EQ(ZVBase64Encoding::base64StringFromData(QByteArray(v.plain), 1), v.encoded);  // length unused
        EXPECT_EQ(ZVBase64Encoding::base64DataFromString(v.encoded), QByteArray(v.plain));
    }
    // Checks bytes with the high bit set and an embedded zero, which a text conversion would
    // change.
    EXPECT_EQ(ZVBase64Encoding::base64StringFromData(QByteArray("\xff\xfe\x00", 3)), "//4A");
}

TEST(ZVBase64Encoding, DecoderSkipsStopsAndDrops) {
    EXPECT_EQ(ZVBase64Encoding::base64DataFromString("Zm9v\nYm Fy"), "foobar");  // skips blanks and breaks
    EXPECT_EQ(ZVBase64Encoding::base64DataFromString("Zm8=Zm9v"), "fo");         // stops at the first "="
    EXPECT_EQ(ZVBase64Encoding::base64DataFromString("Zm9vYg"), "foo");          // unpadded partial group dropped
    EXPECT_EQ(ZVBase64Encoding::base64DataFromString("Zg="), "f");
    EXPECT_EQ(ZVBase64Encoding::base64DataFromString(QString()), QByteArray());
}

TEST(ZVSHA1, KnownVectors) {
    EXPECT_EQ(ZVSHA1::sha1(QString("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(ZVSHA1::sha1(QString("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // A QString is hashed as its UTF-8 bytes.
    EXPECT_EQ(ZVSHA1::sha1(QString::fromUtf8("\xc3\xa9")), ZVSHA1::sha1(QByteArray("\xc3\xa9")));  // UTF-8 bytes
}

namespace {

// Created once and never deleted, so later tests reuse it. argc and argv are static because
// QCoreApplication requires them to stay valid for its whole lifetime.
QCoreApplication &app() {
    static int argc = 1;
    static char name[] = "helpers_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *instance = new QCoreApplication(argc, argv);
    return *instance;
}

}  // namespace

TEST(ZVNotificationCenter, PostFromMainThreadIsDeliveredOnlyAfterReturningToTheEventLoop) {
    app();
    ZVNotificationCenter center;
    QObject context;
    std::vector<QString> delivered;
    std::shared_ptr<ZVSession> received;
    center.addObserver(kOnSessionSyncStatusChanged, &context, [&](const ZVNotification &n) {
        EXPECT_EQ(QThread::currentThread(), app().thread());
        delivered.push_back(n.name);
        received = n.objectAs<ZVSession>();
    });
    auto session = std::make_shared<ZVSession>();
    center.postNotificationOnMainThreadName(kOnSessionSyncStatusChanged, session);
    center.postNotificationOnMainThreadName(kOnDeviceListChanged);  // nobody listens
    EXPECT_TRUE(delivered.empty());                                 // not inside the post
    // Delivery happens only here, on the event loop, and only the observed name reaches the
    // observer.
    QCoreApplication::processEvents();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(received, session);
}

TEST(ZVNotificationCenter, PostFromAnotherThreadArrivesOnTheMainThreadInOrder) {
    app();
    ZVNotificationCenter center;
    std::vector<int> order;
    // Registered with an empty name and no context, this observer is expected to receive the
    // kOnDeviceSyncStart posts.
    center.addObserver(QString(), nullptr, [&](const ZVNotification &n) {
        EXPECT_EQ(QThread::currentThread(), app().thread());
        order.push_back(n.userInfo.value("i").toInt());
    });
    std::thread poster([&] {
        for (int i = 0; i < 5; ++i)
            center.postNotificationOnMainThreadName(kOnDeviceSyncStart, {}, QVariantMap{{"i", i}});
    });
    poster.join();
    QCoreApplication::processEvents();
    // Posts made from one worker thread arrive in the order they were posted.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ZVNotificationCenter, RemovedOrDestroyedObserversAreNotCalled) {
    app();
    ZVNotificationCenter center;
    int calls = 0;
    auto context = std::make_unique<QObject>();
    ZVNotificationCenter::Token second = 0;
    // During delivery this observer removes the second one, which therefore never adds its 100.
    center.addObserver(kOnSignIn, nullptr, [&](const ZVNotification &) {
        ++calls;
        center.removeObserver(second);  // removal from inside an observer
    });
    second = center.addObserver(kOnSignIn, nullptr, [&](const ZVNotification &) { calls += 100; });
    center.addObserver(kOnSignIn, context.get(), [&](const ZVNotification &) { calls += 1000; });
    center.postNotificationOnMainThreadName(kOnSignIn);
    // Destroying the context after the post but before delivery must suppress its observer, so the
    // expected total is just 1.
    context.reset();  // its observer must not run
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 1);
}

TEST(ZVNotificationCenter, WhatAHandOverOrAnObserverThrowsIsLoggedAndTheOthersStillRun) {
    app();
    std::mutex m;
    std::vector<std::string> lines;
    // Collects log lines under a mutex, since a line may be logged from a thread other than the
    // one reading them.
    zvapiusb::setZvLogSink([&](int, const char *line) {
        std::lock_guard lock(m);
        lines.emplace_back(line);
    });
    ZVNotificationCenter center;
    std::vector<QString> ran;
    center.addObserver(kOnSignIn, nullptr, [](const ZVNotification &) { throw std::runtime_error("observer broke"); });
    center.addObserver(kOnSignIn, nullptr, [&](const ZVNotification &n) { ran.push_back(n.name); });
    ZVNotificationCenter::runOnMainThread([] { throw std::runtime_error("main-thread call broke"); });
    ZVNotificationCenter::runOnMainThread([&] { ran.push_back("next call"); });
    std::thread poster([&] {
        // A thrown value that is not a std::exception is logged without a message, as the second
        // expected line shows.
        zvapiusb::zvPostToMainThread([] { throw 42; });
        zvapiusb::zvPostToMainThread([&] { ran.push_back("call from a worker"); });
    });
    poster.join();
    center.postNotificationOnMainThreadName(kOnSignIn);
    QCoreApplication::processEvents();
    // The sink is reset before the lambda's captured locals go out of scope.
    zvapiusb::setZvLogSink(nullptr);
    // The two main-thread calls run first, then the worker's posts, then the notification. A throw
    // in one step does not stop the steps after it.
    EXPECT_EQ(ran, (std::vector<QString>{"next call", "call from a worker", kOnSignIn}));
    EXPECT_EQ(lines, (std::vector<std::string>{"A call handed to another thread threw: main-thread call broke",
                                               "A call handed to another thread threw",
                                               "An observer of a notification threw: observer broke"}));
}
