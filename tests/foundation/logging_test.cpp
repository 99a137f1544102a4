// The logger, its line form, the rolling log files and their zip archive, in a temporary folder.
#include "zvservices/foundation/ZVFileLogger.h"
#include "zvservices/foundation/ZVFileLoggerManager.h"
#include "zvservices/foundation/ZVLogMessageFormatter.h"
#include "zvservices/foundation/ZVLogger.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

using namespace zvservices;

namespace {

class LogFolder : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    // ZVLogger::turnLogOff is called on the class rather than on a logger, so the on/off switch
    // outlives each test; turning it off here keeps the next test from starting with logging on.
    void TearDown() override { ZVLogger::turnLogOff(); }

    // Joins a bare file name onto the temporary folder, giving the full path that the manager's
    // answers are compared with.
    QString path(const QString &name) const { return dir.path() + "/" + name; }
    // Creates files in this order, each with a later creation time than the one before.
    void create(const QStringList &names, const QByteArray &content = "x\n") {
        // Files are made in list order, so the last name in the list is the newest by creation
        // time, which is what the manager's numbering follows.
        for (const QString &name : names) {
            std::this_thread::sleep_for(std::chrono::milliseconds(12));  // past the file system's clock tick
            // QFile closes when f leaves scope at the end of each pass, so the content is on disk
            // before the next file is made.
            QFile f(path(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
    }
    // Lists plain files only, sorted by name, so a test compares it with a list sorted the same
    // way, not with the order the files were made in.
    QStringList names() const {
        QStringList list = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
        return list;
    }
    // A file that cannot be opened reads as an empty array, the same as an empty file; tests that
    // need the file itself check names() first.
    QByteArray read(const QString &name) const {
        QFile f(path(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Each call builds a new manager over the folder, so each call sees the folder as it is at
    // that moment, as a logger started later would.
    std::shared_ptr<ZVFileLoggerManager> manager() { return std::make_shared<ZVFileLoggerManager>(dir.path()); }
    // The fixed number 42 lands in the second bracket of the formatted line, the place
    // FormatterLine shows for 1234.
    ZVLogMessage message(const QString &text) { return ZVLogMessage{QDateTime::currentDateTime(), 42, text}; }

    QTemporaryDir dir;
};

}  // namespace

TEST_F(LogFolder, SwitchedOffWritesNothingAndPercentSignsArriveUnchanged) {
    ZVLogger logger;
    auto fileLogger = std::make_shared<ZVFileLogger>(manager(), std::make_shared<ZVLogMessageFormatter>());
    logger.addOutput(fileLogger);

    // While switched off, neither log nor logf writes anything, and no file is even created, flush
    // included.
    ZVLogger::turnLogOff();
    logger.log("not written");
    logger.logf("not %s", "written");
    logger.flush();
    EXPECT_TRUE(names().isEmpty());

    ZVLogger::turnLogOn();
    // log takes its text as it stands, so "%s", "%n" and "%%" must arrive unchanged; only logf
    // reads a format.
    logger.log("GET /api/record/?q=a%20b%s%n%%");
    // logf formats printf-style: "%%" becomes one "%", and the argument "100%" is inserted as it
    // is, giving "100% and 5%".
    logger.logf("%s and %d%%", "100%", 5);
    logger.flush();
    // The first file is numbered 1 and appears only once a line is written.
    ASSERT_EQ(names(), QStringList{"log-DEV-1.txt"});
    const QList<QByteArray> lines = read("log-DEV-1.txt").split('\n');
    // Splitting "a\nb\n" on line feeds gives three parts, the last one empty.
    ASSERT_EQ(lines.size(), 3);  // two lines, each ended by a line feed
    EXPECT_TRUE(lines[0].endsWith("] \tGET /api/record/?q=a%20b%s%n%%")) << lines[0].constData();
    EXPECT_TRUE(lines[1].endsWith("] \t100% and 5%")) << lines[1].constData();
    // Date with slashes, time with milliseconds after a colon, the number in brackets, then a
    // space and a tab before the text.
    static const QRegularExpression form(R"(^\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d:\d{3}\] \[\d+\] \t)");
    EXPECT_TRUE(form.match(QString::fromUtf8(lines[0])).hasMatch()) << lines[0].constData();
}

// An output that throws: the others still get every line, and are told of the failure at its
// 1st and 10th time, not at every line; a flush still returns.
TEST(Logger, AnOutputThatThrowsIsToldOfAndStopsNothing) {
    struct Throwing : ZVLogOutput {
        void logMessage(const ZVLogMessage &) override { throw std::runtime_error("the disk is gone"); }
    };
    struct Kept : ZVLogOutput {
        QStringList lines;  // read after flush(), which waits for the worker
        // Collects each line's text in arrival order, so the position of a failure notice among
        // the lines is checked too.
        void logMessage(const ZVLogMessage &m) override { lines << m.text; }
    };
    auto kept = std::make_shared<Kept>();
    ZVLogger logger;
    logger.addOutput(std::make_shared<Throwing>());
    logger.addOutput(kept);
    ZVLogger::turnLogOn();
    // Twelve lines: enough to pass the 10th failure and show that the 11th and 12th bring no
    // notice.
    for (int i = 1; i <= 12; ++i)
        logger.logf("line %d", i);
    logger.flush();
    ZVLogger::turnLogOff();

    QStringList expected;
    for (int i = 1; i <= 12; ++i) {
        expected << QStringLiteral("line %1").arg(i);
        // Each notice follows the line whose write failed, and the count in it equals that line's
        // number, since the throwing output fails on every line.
        if (i == 1 || i == 10)
            expected << QStringLiteral("A log output failed (%1 time(s) so far): the disk is gone").arg(i);
    }
    EXPECT_EQ(kept->lines, expected);
}

TEST_F(LogFolder, FormatterLine) {
    // 12 ms must print as "012": milliseconds are padded to three digits.
    const ZVLogMessage m{QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9, 12)), 1234, "hello"};
    EXPECT_EQ(ZVLogMessageFormatter().formatLogMessage(m), "[2024/03/05 07:08:09:012] [1234] \thello");
}

TEST_F(LogFolder, RecognisesOnlyItsOwnNames) {
    EXPECT_EQ(ZVFileLoggerManager::getNumberFromFileName("log-DEV-12.txt"), 12);
    EXPECT_TRUE(ZVFileLoggerManager::isLogFileName("log-DEV-3.txt"));
    // A name must be exactly "log-DEV-", digits only, then ".txt"; a different case, a missing
    // number, a missing ".txt" and the archive's name are all foreign.
    for (const char *foreign : {"log-DEV-x.txt", "log-2.txt", "notes.txt", "log-DEV-.txt", "log-DEV-7",
                                "log-DEV-1a.txt", "ZvServices_logs_20240101000000.zip", "log-dev-1.txt"})
        EXPECT_FALSE(ZVFileLoggerManager::isLogFileName(foreign)) << foreign;
}

TEST_F(LogFolder, NextNumberFollowsTheNewestFileByCreationTime) {
    // An empty folder starts at 1; after seven files the newest is 7, so the next is 8.
    EXPECT_EQ(manager()->newLogFileName(), "log-DEV-1.txt");
    create({"log-DEV-1.txt", "log-DEV-2.txt", "log-DEV-3.txt", "log-DEV-4.txt", "log-DEV-5.txt", "log-DEV-6.txt",
            "log-DEV-7.txt"});
    EXPECT_EQ(manager()->newLogFileName(), "log-DEV-8.txt");
}

TEST_F(LogFolder, NewestByCreationNotHighestNumber) {
    // 3 is made after 9, so it is the newest and the next number is 4, though 9 exists; the
    // foreign names are not counted.
    create({"log-DEV-9.txt", "log-DEV-3.txt", "log-DEV-x.txt", "notes.txt"});
    EXPECT_EQ(manager()->newLogFileName(), "log-DEV-4.txt");
}

TEST_F(LogFolder, TakenNumberIsPassedOver) {
    create({"log-DEV-5.txt", "log-DEV-6.txt", "log-DEV-4.txt"});
    // The newest is 4; 5 and 6 exist from before: the next free number is 7, and forming it ends.
    EXPECT_EQ(manager()->newLogFileName(), "log-DEV-7.txt");
    const QString created = manager()->createNewLogFile();
    EXPECT_EQ(created, path("log-DEV-7.txt"));
    // Passing over taken numbers leaves the earlier 5 with its content.
    EXPECT_EQ(read("log-DEV-5.txt"), "x\n");  // nothing overwritten
}

TEST_F(LogFolder, TenFilesKeptAndForeignFilesLeftAlone) {
    const QStringList foreign{"log-DEV-x.txt", "log-2.txt", "notes.txt", "log-DEV-9"};
    create(foreign);
    QStringList logs;
    for (int i = 1; i <= 12; ++i)
        logs << QString("log-DEV-%1.txt").arg(i);
    create(logs);
    auto m = manager();
    m->setMaximumNumberOfLogFiles(10);
    // Making 13 gives thirteen log files; deleteOldLogFiles then removes the three oldest, 1 to 3,
    // and keeps ten.
    EXPECT_EQ(m->createNewLogFile(), path("log-DEV-13.txt"));
    m->deleteOldLogFiles();
    // "log-DEV-9" has no ".txt", so it counts as foreign and stays, as do the other names that do
    // not match.
    QStringList expected = foreign;
    for (int i = 4; i <= 13; ++i)
        expected << QString("log-DEV-%1.txt").arg(i);
    expected.sort();
    EXPECT_EQ(names(), expected);
}

TEST_F(LogFolder, RollsAtOneMebibyteAndContinuesOnlyItsOwnFiles) {
    create({"log-DEV-x.txt"});
    ZVFileLogger logger(manager(), std::make_shared<ZVLogMessageFormatter>());
    const QString chunk(100 * 1024, QLatin1Char('a'));
    // Lines of a bit over 100 KiB: the 11th takes the file past 1 MiB, so the 12th begins a new one.
    for (int i = 0; i < 12; ++i)
        logger.logMessage(message(chunk));
    // log-DEV-x.txt is not counted, so the first file is still number 1, and it is left as it was.
    EXPECT_EQ(names(), (QStringList{"log-DEV-1.txt", "log-DEV-2.txt", "log-DEV-x.txt"}));
    EXPECT_GE(QFileInfo(path("log-DEV-1.txt")).size(), 1024 * 1024);
    EXPECT_LT(QFileInfo(path("log-DEV-2.txt")).size(), 1024 * 1024);
    EXPECT_EQ(read("log-DEV-x.txt"), "x\n");

    // A logger started later continues the newest file while it is young and small.
    ZVFileLogger next(manager(), std::make_shared<ZVLogMessageFormatter>());
    next.logMessage(message("continued"));
    // 2 is young and under 1 MiB, so the new logger writes to it instead of making 3.
    EXPECT_EQ(next.currentLogFilePath(), path("log-DEV-2.txt"));
    EXPECT_TRUE(read("log-DEV-2.txt").endsWith("\tcontinued\n"));
}

TEST_F(LogFolder, RollsWhenTheFileIsOlderThanTheRollingFrequency) {
    ZVFileLogger logger(manager(), std::make_shared<ZVLogMessageFormatter>());
    // With a frequency of 0 every file is due at once, so the second message rolls to file 2.
    logger.setRollingFrequency(0);  // every file is already due
    logger.logMessage(message("one"));
    logger.logMessage(message("two"));
    EXPECT_EQ(names(), (QStringList{"log-DEV-1.txt", "log-DEV-2.txt"}));
}

TEST_F(LogFolder, ArchiveHoldsEveryLogFileByteForByte) {
    // Bytes that are not valid UTF-8, so the check shows the archive copies bytes and does not
    // decode and re-encode text.
    const QByteArray latin1("caf\xe9 \xff\xfe not UTF-8\n");
    const QByteArray utf8("gr\xc3\xbc\xc3\x9f \xe2\x82\xac\n");
    create({"log-DEV-1.txt"}, latin1);
    create({"log-DEV-2.txt"}, utf8);
    // An empty log file is still packed, as an empty entry.
    create({"log-DEV-3.txt"}, QByteArray());
    // Foreign files in the same folder must stay out of the archive.
    create({"notes.txt", "log-2.txt"}, "foreign\n");
    const auto zipped = manager()->zipLogFiles();
    ASSERT_TRUE(zipped.ok()) << zipped.error().description();
    const QString archive = *zipped;
    // The name is "ZvServices_logs_" followed by fourteen digits and ".zip".
    static const QRegularExpression name(R"(/ZvServices_logs_\d{14}\.zip$)");
    EXPECT_TRUE(name.match(archive).hasMatch()) << archive.toStdString();
    EXPECT_TRUE(archive.startsWith(dir.path()));

    // Python's zipfile prints one JSON object mapping each entry name to its base64 content and
    // its compression method.
    const char *script = "import base64, json, sys, zipfile\n"
                         "z = zipfile.ZipFile(sys.argv[1])\n"
                         "print(json.dumps({i.filename: [base64.b64encode(z.read(i)).decode(), i.compress_type]"
                         " for i in z.infolist()}))\n";
    // Through popen (posix_spawn), not QProcess: a QProcess child runs library calls in this
    // process's memory before it execs, which leaves ThreadSanitizer blind to later locks here.
    ASSERT_FALSE(archive.contains('\''));
    // Script and path are each wrapped in single quotes for sh; the check above makes sure the
    // path holds none that would end the quoting early.
    const QByteArray command = "python3 -c '" + QByteArray(script) + "' '" + archive.toLocal8Bit() + "'";
    FILE *python = ::popen(command.constData(), "r");
    ASSERT_NE(python, nullptr);
    QByteArray listing;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, python)) > 0;)
        listing.append(chunk, qsizetype(n));
    // pclose returns 0 only when python3 exited with status 0, so a failed read of the archive
    // fails here and not at the JSON parse.
    ASSERT_EQ(::pclose(python), 0);
    const QJsonObject entries = QJsonDocument::fromJson(listing).object();
    // QJsonObject keys come back sorted, so the order here does not depend on the order in the
    // archive.
    EXPECT_EQ(entries.keys(), (QStringList{"log-DEV-1.txt", "log-DEV-2.txt", "log-DEV-3.txt"}));
    const auto content = [&](const char *n) {
        return QByteArray::fromBase64(entries.value(n).toArray().at(0).toString().toLatin1());
    };
    EXPECT_EQ(content("log-DEV-1.txt"), latin1);
    EXPECT_EQ(content("log-DEV-2.txt"), utf8);
    EXPECT_EQ(content("log-DEV-3.txt"), QByteArray());
    EXPECT_EQ(entries.value("log-DEV-1.txt").toArray().at(1).toInt(), 8);  // deflated

    // The archive is no log file: it is neither counted nor packed again.
    EXPECT_EQ(manager()->newLogFileName(), "log-DEV-4.txt");
}

TEST_F(LogFolder, ArchiveThatCannotBeCreatedFails) {
    ZVFileLoggerManager m(dir.path() + "/missing/deeper");
    // Removing the parent after the manager is built leaves no folder for the archive, whether or
    // not the manager made one itself.
    QDir(dir.path() + "/missing").removeRecursively();
    const auto zipped = m.zipLogFiles();
    ASSERT_FALSE(zipped.ok());
    // A failure must carry a message, not only a code.
    EXPECT_FALSE(zipped.error().message.empty());
}

TEST_F(LogFolder, DefaultFolderIsUnderTheStateHome) {
    const QByteArray saved = qgetenv("XDG_STATE_HOME");
    // An absolute XDG_STATE_HOME is used with "ZvServices/logs" appended.
    qputenv("XDG_STATE_HOME", dir.path().toUtf8());
    EXPECT_EQ(ZVLogger::defaultLogsDirectory(), dir.path() + "/ZvServices/logs");
    qputenv("XDG_STATE_HOME", "relative/path");  // not absolute: ignored
    // A relative value falls back to ".local/state" under the home folder.
    EXPECT_TRUE(ZVLogger::defaultLogsDirectory().endsWith("/.local/state/ZvServices/logs"));
    qputenv("XDG_STATE_HOME", saved);
}
