// The local session store in a temporary data home: folder names, the header format (also as
// python's plistlib reads and writes it), refused serials, readers that create nothing, writes
// that fail without losing what was stored, data files that are not whole, and headers that
// cannot be read, a data file removed only as it was examined, and what an interrupted removal
// left put right at the next look.
#include "tests/engine/StoreTestSupport.h"

#include "zvservices/engine/ZVFileSystem.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <utility>

using namespace zvtest;
using namespace zvservices;

namespace {

// Runs a python3 snippet with arguments; its standard output, or a test failure. A run takes a
// second of processor time; beside other heavy jobs on two cores it has taken over twenty seconds,
// so only a run that is stuck reaches the limit.
QByteArray python(const QString &code, const QStringList &args = {}) {
    QProcess p;
    p.start("python3", QStringList{"-c", code} + args);
    if (!p.waitForFinished(180000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << "python3 failed: " << p.readAllStandardError().toStdString();
        return {};
    }
    return p.readAllStandardOutput();
}

// Writes headers with python's plistlib (binary format), each from a python expression giving a
// dictionary (or the file's bytes), into the given session folders: one python run for all.
void writeHeadersWithPython(const QList<std::pair<QString, QString>> &headers) {
    QStringList args;
    for (const auto &[folder, expression] : headers) {
        QDir().mkpath(folder);
        args << folder + "/session.dat" << expression;
    }
    python("import plistlib, datetime, sys\n"
           "for path, expression in zip(sys.argv[1::2], sys.argv[2::2]):\n"
           "    d = eval(expression)\n"
           "    data = d if isinstance(d, bytes) else plistlib.dumps(d, fmt=plistlib.FMT_BINARY)\n"
           "    open(path, 'wb').write(data)\n",
           args);
}

void expectSameStoredFields(const ZVSession &a, const ZVSession &b) {
    EXPECT_EQ(a.start(), b.start());
    EXPECT_EQ(a.end(), b.end());
    EXPECT_EQ(a.startPage(), b.startPage());
    EXPECT_EQ(a.endPage(), b.endPage());
    EXPECT_EQ(a.userId(), b.userId());
    EXPECT_EQ(a.applicationId(), b.applicationId());
    EXPECT_EQ(a.pageCount(), b.pageCount());
    EXPECT_EQ(a.data(), b.data());
    EXPECT_EQ(a.softwareProtocol(), b.softwareProtocol());
    EXPECT_EQ(a.softwareUid(), b.softwareUid());
    EXPECT_EQ(a.deviceUid(), b.deviceUid());
    EXPECT_EQ(a.deviceSerial(), b.deviceSerial());
    EXPECT_EQ(a.firmwareRev(), b.firmwareRev());
    EXPECT_EQ(a.crcCorruption(), b.crcCorruption());
    EXPECT_EQ(a.alreadySynced(), b.alreadySynced());
}

std::vector<std::shared_ptr<ZVSession>> allSessions(ZVSessionFileRepository &repo) {
    auto sessions = repo.getAllSessions();
    EXPECT_TRUE(sessions.ok()) << (sessions.ok() ? "" : sessions.error().description());
    return std::move(sessions).value_or(std::vector<std::shared_ptr<ZVSession>>{});
}

}  // namespace

TEST_F(StoreTest, FolderNamesKeepAPointAndSixDecimalsUnderADecimalCommaLocale) {
    DecimalCommaLocale locale;
    if (!locale.active())
        GTEST_SKIP() << "no German locale available";
    char printed[32];
    std::snprintf(printed, sizeof printed, "%f", 1.5);
    ASSERT_STREQ(printed, "1,500000");  // the locale really formats with a comma

    const struct {
        uint64_t ticks;
        const char *folder;
    } cases[] = {
        {0, "0.000000"},
        {1, "0.003906"},
        {255, "0.996094"},
        {1'700'000'000ull * 256 + 128, "1700000000.500000"},
        {1'700'000'000ull * 256 + 3, "1700000000.011719"},
    };
    for (const auto &c : cases) {
        auto s = makeSession("ZV1", c.ticks);
        EXPECT_EQ(repo.getDirectoryPathForSession(*s).value_or(QString()), root() + "/ZV1/" + c.folder);
        const auto added = repo.addSession(*s);
        ASSERT_TRUE(added.ok()) << added.error().description();
        EXPECT_TRUE(QFileInfo::exists(root() + "/ZV1/" + c.folder + "/session.dat")) << c.folder;
    }
    // The header written under this locale reads back whole.
    EXPECT_EQ(allSessions(repo).size(), std::size(cases));
}

TEST_F(StoreTest, HeaderRoundTripsEveryFieldAndEveryTick) {
    // Starts of k/256 s: the first ticks, the last second before 2001 (the property-list epoch),
    // past 2038 and 2069 (beyond 32-bit seconds), and the last time of the type.
    const uint64_t kEpoch2001 = 978'307'200ull * 256;
    const uint64_t starts[] = {0,
                               1,
                               kEpoch2001 - 1,
                               kEpoch2001 - 64,
                               kEpoch2001,
                               kEpoch2001 + 1,
                               1'700'000'000ull * 256 + 77,
                               2'200'000'000ull * 256 + 255,
                               4'000'000'000ull * 256 + 1,
                               ZorvalinTime::kDistantFutureTicks - 1,
                               ZorvalinTime::kDistantFutureTicks};
    std::map<uint64_t, std::shared_ptr<ZVSession>> written;
    for (const uint64_t ticks : starts) {
        auto s = makeSession("ZV2", ticks);
        s->setEnd(ZorvalinTime(ticks));
        s->setAlreadySynced(ticks % 2 == 1);
        s->setUserId(-7);  // an integer of the whole 64-bit range comes back as itself
        ASSERT_TRUE(repo.addSession(*s).ok()) << ticks;
        written[ticks] = s;
    }
    const auto read = allSessions(repo);
    ASSERT_EQ(read.size(), written.size());
    for (const auto &s : read) {
        ASSERT_TRUE(s->start().has_value());
        SCOPED_TRACE(s->start()->ticks());
        ASSERT_TRUE(written.count(s->start()->ticks()));
        expectSameStoredFields(*s, *written[s->start()->ticks()]);
        EXPECT_EQ(s->syncStatus(), ZVSessionSyncStatusNone);  // not stored
        EXPECT_FALSE(s->zvSession().has_value());
    }
}

TEST_F(StoreTest, PythonPlistlibReadsTheHeaderWithItsTypes) {
    auto s = makeSession("ZV3", 1'700'000'000ull * 256 + 128);
    s->setEnd(ZorvalinTime::distantFuture());  // "no time": the platform's distant future
    ASSERT_TRUE(repo.addSession(*s).ok());
    const QString path = repo.getSessionFilePath(*s).value_or(QString());
    ASSERT_TRUE(readAll(path).startsWith("bplist00"));

    const QByteArray out =
        python("import plistlib, sys, json\n"
               "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
               "print(json.dumps({'types': {k: type(v).__name__ for k, v in d.items()},\n"
               "                  'start': d['start'].isoformat(), 'end': d['end'].isoformat(),\n"
               "                  'data': d['data'].hex(), 'deviceUid': d['deviceUid'], 'userId': d['userId']}))\n",
               {path});
    const QJsonObject o = QJsonDocument::fromJson(out).object();
    const QJsonObject types = o["types"].toObject();
    const std::map<QString, QString> expected = {
        {"start", "datetime"},       {"end", "datetime"},       {"startPage", "int"},     {"endPage", "int"},
        {"userId", "int"},           {"applicationId", "str"},  {"pageCount", "int"},     {"data", "bytes"},
        {"softwareProtocol", "int"}, {"softwareUid", "str"},    {"deviceUid", "str"},     {"deviceSerial", "str"},
        {"firmwareRev", "str"},      {"crcCorruption", "bool"}, {"alreadySynced", "bool"}};
    ASSERT_EQ(types.size(), qsizetype(expected.size())) << out.toStdString();
    for (const auto &[key, type] : expected)
        EXPECT_EQ(types[key].toString(), type) << key.toStdString();
    EXPECT_EQ(o["start"].toString(), "2023-11-14T22:13:20.500000");
    EXPECT_EQ(o["end"].toString(), "4001-01-01T00:00:00");
    EXPECT_EQ(o["data"].toString(), QString::fromLatin1(s->data().toHex()));
    EXPECT_EQ(o["deviceUid"].toString(), QString("DEVUID-\u00e9"));
    EXPECT_EQ(o["userId"].toInt(), 4711);
}

TEST_F(StoreTest, HeadersOfAnotherWriterReadBackToTheNearestTickWithMissingKeysUnset) {
    // plistlib keeps microseconds: 1/256 s ticks arrive rounded and land on their tick again.
    writeHeadersWithPython({{root() + "/ZV4/1.003906",
                             "{'start': datetime.datetime(2001, 1, 1) + datetime.timedelta(microseconds=-996094),"
                             " 'end': datetime.datetime(2024, 1, 1, 0, 0, 0, 3906), 'deviceSerial': 'ZV4',"
                             " 'firmwareRev': '1.2\\x003', 'unknownKey': [1, 2]}"}});
    const auto read = allSessions(repo);
    ASSERT_EQ(read.size(), 1u);
    const ZVSession &s = *read[0];
    EXPECT_EQ(s.start(), ZorvalinTime(978'307'199ull * 256 + 1));  // 0.003906 s past a second
    EXPECT_EQ(s.end(), ZorvalinTime(1'704'067'200ull * 256 + 1));
    EXPECT_EQ(s.deviceSerial(), "ZV4");
    EXPECT_EQ(s.firmwareRev(), "1.2");  // a text ends at a zero character
    EXPECT_FALSE(s.startPage().has_value());
    EXPECT_FALSE(s.userId().has_value());
    EXPECT_FALSE(s.pageCount().has_value());
    EXPECT_TRUE(s.applicationId().isNull());
    EXPECT_TRUE(s.data().isNull());
    EXPECT_FALSE(s.crcCorruption());
    EXPECT_FALSE(s.alreadySynced());
}

TEST_F(StoreTest, ADamagedHeaderOrOneWithAWrongTypeIsSkippedAndTheOthersReturned) {
    auto good = makeSession("ZV5", 1'700'000'000ull * 256);
    ASSERT_TRUE(repo.addSession(*good).ok());

    const QString okDict = "'deviceSerial': 'ZV5', 'start': datetime.datetime(2020, 1, 1)";
    const QStringList damaged = {
        "{" + okDict + ", 'startPage': 'one'}",
        "{" + okDict + ", 'userId': 1.5}",
        "{" + okDict + ", 'applicationId': 7}",
        "{" + okDict + ", 'data': 'not bytes'}",
        "{" + okDict + ", 'crcCorruption': 1}",
        "{" + okDict + ", 'alreadySynced': 'yes'}",
        "{'deviceSerial': 'ZV5', 'start': 1600000000}",
        "{'deviceSerial': 'ZV5', 'start': datetime.datetime(1969, 12, 31)}",  // before device time
        "[1, 2, 3]",
        "b'bplist00'",
        "b'bplist00' + bytes(range(64))",
        "b'garbage'",
        "b''",
        "plistlib.dumps({" + okDict + "}, fmt=plistlib.FMT_BINARY)[:-20]",
        "plistlib.dumps({" + okDict + "})",  // the XML form: never written by the store
    };
    QList<std::pair<QString, QString>> headers;
    for (int i = 0; i < damaged.size(); ++i)
        headers.append({root() + "/ZV5/" + QString::number(i) + ".000000", damaged[i]});
    writeHeadersWithPython(headers);

    logCapture().clear();
    const auto read = allSessions(repo);
    ASSERT_EQ(read.size(), 1u);
    expectSameStoredFields(*read[0], *good);
    EXPECT_EQ(logCapture().lines().filter("Error in convertToSession [NSData=").size(), damaged.size());
}

TEST_F(StoreTest, SerialsThatCouldLeaveTheirFolderAreRefusedEverywhere) {
    const QString refused[] = {"",     ".",   "..",        "../x",           "a/b",
                               "/abs", "x y", "ZV\u00e91", QString(65, 'A'), QString("ZV") + QChar(0) + "1",
                               "ZV*",  "~",   "-\n"};
    for (const QString &serial : refused) {
        SCOPED_TRACE(serial.toStdString());
        auto s = makeSession(serial);
        const auto added = repo.addSession(*s);
        ASSERT_FALSE(added.ok());
        EXPECT_EQ(added.error().domain, kZVSessionRepositoryErrorDomain);
        EXPECT_EQ(added.error().code, ZVSessionRepositoryErrorInvalidSession);

        const std::function<zvapiusb::ZvResult<QString>()> lookUps[] = {
            [&] { return repo.getSessionFilePath(*s); },         [&] { return repo.getSessionDataFilePath(*s); },
            [&] { return repo.getTempSessionDataFilePath(*s); }, [&] { return repo.getOLDSessionDataFilePath(*s); },
            [&] { return repo.getDirectoryPathForSession(*s); }, [&] { return repo.createDirectoryForSession(*s); },
        };
        for (const auto &lookUp : lookUps)
            EXPECT_FALSE(lookUp().ok());
        EXPECT_FALSE(repo.updateSession(*s).ok());
        EXPECT_FALSE(repo.doesSessionExist(*s).ok());
        EXPECT_FALSE(repo.removeSession(*s).ok());
        EXPECT_FALSE(repo.deleteDataForSession(*s).ok());
    }
    // A session without a start has no folder either.
    auto noStart = makeSession("ZV6");
    noStart->setStart(std::nullopt);
    const auto added = repo.addSession(*noStart);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().code, ZVSessionRepositoryErrorInvalidSession);
    EXPECT_EQ(tree(), QStringList{});

    for (const QString &serial : {QString("a.b-c_D9"), QString(64, 'z'), QString("...")})
        EXPECT_TRUE(repo.addSession(*makeSession(serial)).ok()) << serial.toStdString();
}

TEST_F(StoreTest, QuestionsAndPathLookUpsCreateNothing) {
    auto s = makeSession("ZV7");
    const auto exists = repo.doesSessionExist(*s);
    ASSERT_TRUE(exists.ok());
    EXPECT_FALSE(*exists);
    EXPECT_TRUE(logCapture().contains(QString("(ZV7)-does session [%1]/[%2] exists : [0]")
                                          .arg(s->description(), repo.getSessionFilePath(*s).value_or(QString()))));
    EXPECT_EQ(repo.getSessionDataFilePath(*s).value_or(QString()), root() + "/ZV7/1700000000.500000/session_data.enc");
    EXPECT_EQ(repo.getTempSessionDataFilePath(*s).value_or(QString()),
              root() + "/ZV7/1700000000.500000/temp_session_data.enc");
    EXPECT_EQ(repo.getOLDSessionDataFilePath(*s).value_or(QString()),
              root() + "/ZV7/1700000000.500000/session_data.dat");
    EXPECT_EQ(repo.getDirectoryPathForSession(*s).value_or(QString()), root() + "/ZV7/1700000000.500000");
    EXPECT_EQ(repo.getStoragePath(), root());
    EXPECT_TRUE(repo.removeSession(*s).ok());  // no header: nothing to remove
    EXPECT_EQ(allSessions(repo).size(), 0u);
    EXPECT_TRUE(repo.deleteAllSessionsInfo().ok());
    const auto deleted = repo.deleteDataForSession(*s);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().code, ZVSessionRepositoryErrorFileNotFound);
    EXPECT_EQ(tree(), QStringList{});

    // Writers do create the folder, then the questions see the header.
    ASSERT_TRUE(repo.addSession(*s).ok());
    EXPECT_TRUE(repo.doesSessionExist(*s).value_or(false));
    EXPECT_TRUE(logCapture().contains("(ZV7)-does session [" + s->description()));
}

TEST_F(StoreTest, AddSessionAnswersNoWhenTheWriteFails) {
    auto s = makeSession("ZV8");
    const QString folder = repo.createDirectoryForSession(*s).value_or(QString());
    // A folder in the header's place, with something in it: the new header cannot be renamed there.
    ASSERT_TRUE(QDir().mkpath(folder + "/session.dat/x"));
    const auto added = repo.addSession(*s);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().code, ZVSessionRepositoryErrorFileOperation);
    ASSERT_TRUE(added.error().cause);
    EXPECT_EQ(added.error().cause->domain, kZVPosixErrorDomain);
    // No half-written header is left beside it.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"session.dat"});
}

TEST_F(StoreTest, ARewriteReplacesTheHeaderAndAFailedOneKeepsTheOldOne) {
    auto s = makeSession("ZV9");
    ASSERT_TRUE(repo.addSession(*s).ok());
    s->setAlreadySynced(true);
    s->setFirmwareRev("2.0.0");
    ASSERT_TRUE(repo.updateSession(*s).ok());
    auto read = allSessions(repo);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(read[0]->alreadySynced());
    EXPECT_EQ(read[0]->firmwareRev(), "2.0.0");

    // A rewrite that fails, in a read-only folder or on a full disk, keeps the old header whole
    // and leaves nothing beside it.
    const QString folder = repo.getDirectoryPathForSession(*s).value_or(QString());
    const QByteArray nativeFolder = QFile::encodeName(folder);
    std::optional<zvapiusb::ZvResult<void>> rewritten;
    const std::pair<const char *, std::function<void()>> failures[] = {
        {"read-only folder",
         [&] {
             ASSERT_EQ(::chmod(nativeFolder.constData(), 0500), 0);
             {
                 PermissionsEnforced asUser;
                 rewritten = repo.updateSession(*s);
             }
             ::chmod(nativeFolder.constData(), 0700);
         }},
        {"full disk",
         [&] {
             FileSizeLimit limit(100);
             rewritten = repo.updateSession(*s);
         }},
    };
    for (const auto &[name, rewrite] : failures) {
        SCOPED_TRACE(name);
        s->setFirmwareRev("3.0.0");
        s->setCrcCorruption(false);
        rewritten.reset();
        rewrite();
        ASSERT_TRUE(rewritten.has_value());
        ASSERT_FALSE(rewritten->ok());
        EXPECT_EQ(rewritten->error().code, ZVSessionRepositoryErrorFileOperation);
        read = allSessions(repo);
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0]->firmwareRev(), "2.0.0");
        EXPECT_TRUE(read[0]->crcCorruption());
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{"session.dat"});
    }
}

TEST_F(StoreTest, RemovingTouchesOnlyItsOwnFile) {
    auto s = makeSession("ZV10");
    ASSERT_TRUE(repo.addSession(*s).ok());
    const QString folder = repo.getDirectoryPathForSession(*s).value_or(QString());
    ASSERT_TRUE(zvtest::readAll(folder + "/session.dat").size() > 0);
    QFile(folder + "/session_data.enc").open(QIODevice::WriteOnly);
    QFile(folder + "/part_0_0_9.dat").open(QIODevice::WriteOnly);

    EXPECT_TRUE(repo.removeSession(*s).ok());
    EXPECT_FALSE(repo.doesSessionExist(*s).value_or(false));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), (QStringList{"part_0_0_9.dat", "session_data.enc"}));
    EXPECT_TRUE(repo.deleteDataForSession(*s).ok());
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{"part_0_0_9.dat"});
}

TEST_F(StoreTest, ReadingAllSessionsFailsWhenAModuleFolderCannotBeListed) {
    ASSERT_TRUE(repo.addSession(*makeSession("ZV11")).ok());
    ASSERT_TRUE(repo.addSession(*makeSession("ZV12")).ok());
    ASSERT_EQ(::chmod(QFile::encodeName(root() + "/ZV12").constData(), 0), 0);
    std::optional<zvapiusb::ZvResult<std::vector<std::shared_ptr<ZVSession>>>> read;
    {
        PermissionsEnforced asUser;
        read = repo.getAllSessions();
    }
    ::chmod(QFile::encodeName(root() + "/ZV12").constData(), 0700);
    ASSERT_FALSE(read->ok());
    EXPECT_EQ(read->error().code, ZVSessionRepositoryErrorFileOperation);
}

TEST_F(StoreTest, DeletingEverythingEmptiesTheRootWithoutFollowingLinks) {
    ASSERT_TRUE(repo.addSession(*makeSession("ZV13")).ok());
    QTemporaryDir outside;
    QFile(outside.path() + "/keep").open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFile::link(outside.path(), root() + "/linked"));
    QFile(root() + "/stray").open(QIODevice::WriteOnly);

    EXPECT_TRUE(repo.deleteAllSessionsInfo().ok());
    EXPECT_TRUE(QDir(root()).exists());
    EXPECT_EQ(QDir(root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
              QStringList{});
    EXPECT_TRUE(QFileInfo::exists(outside.path() + "/keep"));
}

TEST_F(StoreTest, OnlyADataFileOfTheWholeSizeCountsAndSettlingRemovesAnyOther) {
    // Four pages make 256 + 4 x 512 + 16 = 2320 bytes. The question changes nothing; settling
    // removes a data file that is not whole, and an old unencrypted file beside the data only once
    // the data file is whole.
    const struct {
        const char *name;
        qint64 size;  // -1: no data file
        std::optional<uint64_t> pageCount;
        bool whole;
        const char *logged;  // the line of a removed file
    } cases[] = {
        {"whole", 2320, 4, true, nullptr},
        {"one byte short", 2319, 4, false, "is not whole: 2319 bytes where 2320 are expected. It is removed"},
        {"one byte long", 2321, 4, false, "is not whole: 2321 bytes where 2320 are expected. It is removed"},
        {"empty", 0, 4, false, "is not whole: 0 bytes where 2320 are expected. It is removed"},
        {"without a page count", 2320, std::nullopt, false,
         "is not whole: 2320 bytes where (no page count) are expected"},
        {"no data file", -1, 4, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logCapture().clear();
        auto s = makeSession("ZV14");
        s->setPageCount(c.pageCount);
        const QString folder = repo.createDirectoryForSession(*s).value_or(QString());
        ASSERT_FALSE(folder.isEmpty());
        if (c.size >= 0) {
            QFile data(folder + "/session_data.enc");
            ASSERT_TRUE(data.open(QIODevice::WriteOnly));
            ASSERT_TRUE(data.resize(c.size));
        }
        QFile old(folder + "/session_data.dat");
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.close();

        const auto asked = repo.hasWholeDataFile(*s);
        ASSERT_TRUE(asked.ok()) << asked.error().description();
        EXPECT_EQ(*asked, c.whole);
        EXPECT_EQ(QFileInfo::exists(folder + "/session_data.enc"), c.size >= 0);
        EXPECT_TRUE(QFileInfo::exists(folder + "/session_data.dat"));
        EXPECT_FALSE(logCapture().contains("is not whole"));

        const auto whole = repo.settleDataFile(*s);
        ASSERT_TRUE(whole.ok()) << whole.error().description();
        EXPECT_EQ(*whole, c.whole);
        EXPECT_EQ(QFileInfo::exists(folder + "/session_data.enc"), c.whole);
        EXPECT_EQ(QFileInfo::exists(folder + "/session_data.dat"), !c.whole);
        if (c.logged) {
            EXPECT_TRUE(logCapture().contains(QString("(ZV14)-The data file of session [%1] ").arg(s->description()) +
                                              c.logged));
        }
        ASSERT_EQ(ZVFileSystem::removeTree(folder), 0);
    }
}

namespace {

// Puts a file at the path as a writer that ignores the marks would: settling sweeps the folder
// meanwhile, so no writer of the store's can then.
int putInPlaceUnmarked(const QString &path, const QByteArray &bytes) {
    const QString beside = path + ".unmarked";
    QFile file(beside);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return EIO;
    file.close();
    return ::rename(QFile::encodeName(beside).constData(), QFile::encodeName(path).constData()) == 0 ? 0 : errno;
}

// The store on disk, with something done at the data file's path between the examination of a
// file that is not whole and its removal.
class StoreWithAWriterBetween : public ZVSessionFileRepository {
public:
    using ZVSessionFileRepository::ZVSessionFileRepository;
    std::function<void(const QString &path)> between;

protected:
    void dataFileExamined(const QString &path) override {
        if (const auto act = std::exchange(between, nullptr))
            act(path);
    }
};

}  // namespace

// Settling removes a data file only as it was examined: a file that a store puts at the path
// after the examination (here between it and the removal) stays and is examined in its turn;
// the damaged one it replaced is gone, and nothing else is left in the folder.
TEST_F(StoreTest, SettlingRemovesOnlyTheDataFileItExamined) {
    const QByteArray whole(2320, 'w');  // four pages
    const struct {
        const char *name;
        QByteArray putInPlace;  // empty: nothing
        bool settledWhole;
        qint64 left;  // the size at the path afterwards, -1: nothing
    } cases[] = {
        {"nothing put in place", QByteArray(), false, -1},
        {"a whole file put in place", whole, true, 2320},
        {"another damaged file put in place", QByteArray(77, 'd'), false, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logCapture().clear();
        StoreWithAWriterBetween store(root());
        auto s = makeSession("ZV16");
        s->setPageCount(4);
        const QString folder = store.createDirectoryForSession(*s).value_or(QString());
        ASSERT_FALSE(folder.isEmpty());
        const QString data = folder + "/session_data.enc";
        ASSERT_EQ(ZVFileSystem::replaceFileAtomically(data, QByteArray(300, 'x')), 0);
        if (!c.putInPlace.isEmpty())
            store.between = [&](const QString &path) {
                EXPECT_EQ(path, data);
                ASSERT_EQ(putInPlaceUnmarked(path, c.putInPlace), 0);  // as a writer puts it
            };

        const auto settled = store.settleDataFile(*s);
        ASSERT_TRUE(settled.ok()) << settled.error().description();
        EXPECT_EQ(*settled, c.settledWhole);
        EXPECT_EQ(QFileInfo(data).exists() ? QFileInfo(data).size() : -1, c.left);
        if (c.left >= 0) {
            QFile f(data);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), c.putInPlace);
        }
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden),
                  c.left >= 0 ? QStringList{"session_data.enc"} : QStringList{});
        EXPECT_EQ(logCapture().lines().filter("is not whole: 300 bytes where 2320 are expected").size(), 1);
        ASSERT_EQ(ZVFileSystem::removeTree(folder), 0);
    }
}

// A removal of a damaged data file may be interrupted (a crash, a kill, a power cut) after it made
// its hidden name, after it moved the file aside, or after it compared the file moved aside; the
// file moved aside is the damaged one, or a whole copy a store put in place after the examination.
// Until the next look at the folder, a store may put a new copy at the free path (or, here, a
// damaged file lands there). The next settling puts everything right: a file moved aside goes
// back to a free path and is examined as any data file (whole: stored; cut: removed); where the
// path holds a whole file the one moved aside goes; nothing hidden stays.
TEST_F(StoreTest, WhatAnInterruptedRemovalLeftIsPutRightWhenTheFolderIsSettledAgain) {
    using Step = ZVFileSystem::RemovalStep;
    const QByteArray damaged(300, 'x'), copy(2320, 'w'), newCopy(2320, 'v'), cutAgain(77, 'c');
    const struct {
        const char *name;
        Step stop;
        bool wholeAside;     // a whole copy was put in place after the examination and moved aside
        QByteArray retaken;  // put at the free path before the next look (empty: nothing)
        QByteArray left;     // the data file afterwards (empty: none)
    } cases[] = {
        {"name made, the cut file in place", Step::NameMade, false, {}, {}},
        {"name made, the whole copy in place", Step::NameMade, true, {}, copy},
        {"cut file moved aside, path free", Step::MovedAside, false, {}, {}},
        {"cut file moved aside, path taken again", Step::MovedAside, false, newCopy, newCopy},
        {"whole copy moved aside, path free", Step::MovedAside, true, {}, copy},
        {"whole copy moved aside, path taken again", Step::MovedAside, true, newCopy, newCopy},
        {"whole copy moved aside, a cut file at the path", Step::MovedAside, true, cutAgain, copy},
        {"cut file compared, path free", Step::Compared, false, {}, {}},
        {"cut file compared, path taken again", Step::Compared, false, newCopy, newCopy},
        {"whole copy compared, path free", Step::Compared, true, {}, copy},
        {"whole copy compared, path taken again", Step::Compared, true, newCopy, newCopy},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logCapture().clear();
        auto s = makeSession("ZV17");
        s->setPageCount(4);  // 2320 bytes
        ASSERT_TRUE(repo.addSession(*s).ok());
        const QString folder = repo.getDirectoryPathForSession(*s).value_or(QString());
        const QString data = folder + "/session_data.enc";
        ASSERT_EQ(ZVFileSystem::replaceFileAtomically(data, damaged), 0);
        {
            StoreWithAWriterBetween interrupted(root());
            if (c.wholeAside)
                interrupted.between = [&](const QString &path) { ASSERT_EQ(putInPlaceUnmarked(path, copy), 0); };
            const RemovalStopsAfter killed(c.stop);
            EXPECT_FALSE(interrupted.settleDataFile(*s).ok());
        }
        EXPECT_EQ(entriesOf(folder).filter(QRegularExpression("^\\.session_data\\.enc\\.removing-")).size(), 1);
        if (!c.retaken.isEmpty() && !QFileInfo::exists(data)) {
            ASSERT_EQ(ZVFileSystem::replaceFileAtomically(data, c.retaken), 0);
        }

        ZVSessionFileRepository restarted(root());  // the next look, as after a restart
        const auto settled = restarted.settleDataFile(*s);
        ASSERT_TRUE(settled.ok()) << settled.error().description();
        EXPECT_EQ(*settled, !c.left.isEmpty());
        EXPECT_EQ(readAll(data), c.left);
        const QStringList kept =
            c.left.isEmpty() ? QStringList{"session.dat"} : QStringList{"session.dat", "session_data.enc"};
        EXPECT_EQ(entriesOf(folder), kept);
        if (c.wholeAside && c.left == copy && c.stop != Step::NameMade) {
            EXPECT_TRUE(logCapture().contains("left moved aside (2320 bytes) is put back in its place"));
        }
        ASSERT_EQ(ZVFileSystem::removeTree(folder), 0);
    }
}

// Settling never takes the name of a removal still under way in the program: the file that
// removal moved aside is its own to finish with, and it does.
TEST_F(StoreTest, SettlingLeavesARemovalUnderWayToItself) {
    static ZVSessionFileRepository *settler = nullptr;
    static const ZVSession *settled = nullptr;
    auto s = makeSession("ZV18");
    s->setPageCount(4);
    ASSERT_TRUE(repo.addSession(*s).ok());
    const QString folder = repo.getDirectoryPathForSession(*s).value_or(QString());
    const QString data = folder + "/session_data.enc";
    ASSERT_EQ(ZVFileSystem::replaceFileAtomically(data, QByteArray(2320, 'w')), 0);
    ZVFileSystem::Identity other{};  // not the file's: the removal puts it back
    ASSERT_EQ(ZVFileSystem::identityOf(folder, &other), 0);

    settler = &repo;
    settled = s.get();
    ZVFileSystem::setRemovalStepHook([](ZVFileSystem::RemovalStep step, const QString &) {
        if (step == ZVFileSystem::RemovalStep::MovedAside) {
            const auto whole = settler->settleDataFile(*settled);  // the path is free right now
            EXPECT_TRUE(whole.ok());
            EXPECT_FALSE(whole.value_or(true));
        }
        return false;
    });
    EXPECT_EQ(ZVFileSystem::unlinkIfSame(data, other), ESTALE);
    ZVFileSystem::setRemovalStepHook(nullptr);
    EXPECT_EQ(readAll(data), QByteArray(2320, 'w'));
    EXPECT_EQ(entriesOf(folder), (QStringList{"session.dat", "session_data.enc"}));
}

// While a header is written in the folder (its new file whole under its hidden name), settling
// changes nothing there: neither that file, nor a damaged data file, nor what an earlier write
// that was cut short left; it says the folder is in use. The next settling puts everything right.
TEST_F(StoreTest, SettlingWhileAWriteIsUnderWayInTheFolderOnlyExaminesIt) {
    static ZVSessionFileRepository *settler = nullptr;
    static const ZVSession *settled = nullptr;
    static QStringList seen;
    auto s = makeSession("ZV19");
    s->setPageCount(4);
    ASSERT_TRUE(repo.addSession(*s).ok());
    const QString folder = repo.getDirectoryPathForSession(*s).value_or(QString());
    ASSERT_EQ(ZVFileSystem::replaceFileAtomically(folder + "/session_data.enc", QByteArray(300, 'x')), 0);
    ZVFileSystem::setWriteStepHook([](ZVFileSystem::WriteStep, const QString &) { return true; });
    EXPECT_FALSE(repo.updateSession(*s).ok());  // cut short: its new file stays, as after a crash
    const QStringList before = entriesOf(folder);
    ASSERT_EQ(before.filter(QRegularExpression("^\\.session\\.dat\\.[A-Za-z0-9]{6}$")).size(), 1);

    settler = &repo;
    settled = s.get();
    logCapture().clear();
    ZVFileSystem::setWriteStepHook([](ZVFileSystem::WriteStep, const QString &path) {
        const auto whole = settler->settleDataFile(*settled);
        EXPECT_TRUE(whole.ok());
        EXPECT_FALSE(whole.value_or(true));
        seen = entriesOf(QFileInfo(path).absolutePath());
        return false;
    });
    EXPECT_TRUE(repo.updateSession(*s).ok());
    ZVFileSystem::setWriteStepHook(nullptr);
    EXPECT_EQ(seen.size(), before.size() + 1);  // the write's own new file beside what was there
    for (const QString &name : before)
        EXPECT_TRUE(seen.contains(name)) << name.toStdString();
    EXPECT_EQ(entriesOf(folder), before);
    EXPECT_TRUE(logCapture().contains("(ZV19)-The folder of session [" + s->description() + "] is in use"));

    EXPECT_FALSE(repo.settleDataFile(*s).value_or(true));
    EXPECT_EQ(entriesOf(folder), QStringList{"session.dat"});
}

TEST_F(StoreTest, AnUnreadableHeaderCountsAsNoSessionUntilItIsWrittenAnew) {
    for (const QByteArray &damaged : {QByteArray("bplist00\0garbage", 16), QByteArray()}) {
        SCOPED_TRACE(damaged.toHex().toStdString());
        auto s = makeSession("ZV15");
        const QString folder = repo.createDirectoryForSession(*s).value_or(QString());
        ASSERT_EQ(ZVFileSystem::replaceFileAtomically(folder + "/session.dat", damaged), 0);

        const auto exists = repo.doesSessionExist(*s);
        ASSERT_TRUE(exists.ok());
        EXPECT_FALSE(*exists);
        EXPECT_TRUE(logCapture().contains("(ZV15)-The header of session [" + s->description() + "] cannot be read"));
        ASSERT_TRUE(repo.addSession(*s).ok());
        EXPECT_TRUE(repo.doesSessionExist(*s).value_or(false));
        const auto read = allSessions(repo);
        ASSERT_EQ(read.size(), 1u);
        expectSameStoredFields(*read[0], *s);
        ASSERT_TRUE(repo.deleteAllSessionsInfo().ok());
    }
}
