// The whole program, as a user starts it: ZvServices on a virtual X server and a private session
// bus (this test runs under xvfb-run and dbus-run-session), with an emulated module and the mock
// cloud, in temporary XDG folders. It takes its modules from the emulation list and says so, a
// second start shows the first one's window and ends with 0, and SIGTERM ends it with 0. A start
// that finds its data folder held by a program it cannot reach (another bus, or none) names the
// folder and the process and ends without touching the folder; a program killed with SIGKILL
// leaves no claim behind.
#include "tests/support/emulator/ModuleEmulator.h"
#include "tests/support/fixtures/SdImageFixtures.h"
#include "tests/support/mockcloud/MockCloud.h"
#include "tests/support/systemfakes/PrivateBus.h"

#include "zvconfig.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

class QtCoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "ui_whole_program";
        static char *argv[] = {name, nullptr};
        app_ = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QCoreApplication> app_;
};
::testing::Environment *const kEnv = ::testing::AddGlobalTestEnvironment(new QtCoreEnvironment);

// How long a wait for the program (or a tool it is looked at with) may take before the program
// counts as stuck: a start under the sanitizers beside other heavy jobs on two cores takes tens of
// seconds, so only a stuck program reaches this.
constexpr int kStuckMs = 180000;

// A started ZvServices with everything it wrote to standard error so far.
struct Program {
    QProcess process;
    QByteArray output;

    void read() { output += process.readAllStandardError(); }
    bool waitForLine(const QByteArray &text, int timeoutMs = kStuckMs) {
        QElapsedTimer t;
        t.start();
        while (!output.contains(text) && t.elapsed() < timeoutMs) {
            process.waitForReadyRead(100);
            read();
            if (process.state() == QProcess::NotRunning) {
                read();
                break;
            }
        }
        return output.contains(text);
    }
};

class WholeProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "run under xvfb-run";
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) << "run under dbus-run-session";
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(mock.ok()) << "the mock cloud did not start";
        ASSERT_TRUE(mock.setState(R"({"users": [{"id": 1, "first_name": "Casey", "last_name": "Coach",
            "username": "coach@example.org", "password": "s3cret pw", "resource_uri": "/api/user/1/"}]})"));

        const auto sd = zvtest::SdImageBuilder::threeSessions();
        emulator.setSdImage(sd.image(), sd.firstPage());
        ASSERT_TRUE(emulator.start());
        modulesList = folder.filePath("modules");
        QFile list(modulesList);
        ASSERT_TRUE(list.open(QIODevice::WriteOnly));
        list.write("normal " + QByteArray::fromStdString(emulator.path()) + " 0x14200000\n");
        list.close();

        environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "xcb");
        for (const char *var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
            environment.insert(var, folder.filePath(var));
        environment.insert("ZV_EMULATED_MODULES", modulesList);
        environment.insert("ZV_SERVER_URL", QString::fromStdString(mock.serverUrl()));
        environment.insert("ZV_TIME_HOST_URL", QString::fromStdString(mock.timeHostUrl()));
        environment.insert("ZV_FW_FILE_URL", QString::fromStdString(mock.baseUrl() + "/firmware/"));
    }

    void TearDown() override { emulator.unplug(); }

    void start(Program &program) { start(program, environment); }
    void start(Program &program, const QProcessEnvironment &env, const QStringList &arguments = {}) {
        program.process.setProcessEnvironment(env);
        program.process.setProcessChannelMode(QProcess::SeparateChannels);
        program.process.start(QStringLiteral(ZV_PROGRAM), arguments);
        ASSERT_TRUE(program.process.waitForStarted(kStuckMs));
    }

    // The session bus a program is started with.
    enum class Bus { Session, OwnPrivate, None };
    QProcessEnvironment environmentOn(Bus bus, const QString &dataHome) {
        QProcessEnvironment env = environment;
        env.insert("XDG_DATA_HOME", dataHome);
        if (bus == Bus::OwnPrivate)
            env.insert("DBUS_SESSION_BUS_ADDRESS", privateBus->address());
        else if (bus == Bus::None)
            env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder.filePath("no-bus-here"));
        return env;
    }

    // The X server's view of the main window.
    QByteArray windowInfo() { return xwininfo({"-name", "ZvServices (DEV)"}); }

    // Whether a top-level window titled just "ZvServices" (a message box of the program; its main
    // window's title says more) is on the screen. Qt's own hidden helper windows carry that name
    // too, but no window class.
    bool messageBoxShown() {
        const QRegularExpression box(QStringLiteral(R"re(^\s*(0x[0-9a-f]+) "ZvServices": \("ZvServices")re"),
                                     QRegularExpression::MultilineOption);
        for (auto m = box.globalMatch(QString::fromUtf8(xwininfo({"-root", "-children"}))); m.hasNext();) {
            if (xwininfo({"-id", m.next().captured(1)}).contains("Map State: IsViewable"))
                return true;
        }
        return false;
    }

    // Waits (bounded) until the program's message box shows, or the program has ended.
    bool waitForMessageBox(Program &program) {
        QElapsedTimer waited;
        waited.start();
        bool shown = false;
        while (!(shown = messageBoxShown()) && waited.elapsed() < kStuckMs &&
               program.process.state() == QProcess::Running)
            QThread::msleep(50);
        return shown;
    }

    static QByteArray xwininfo(const QStringList &arguments) {
        QProcess xwininfo;
        xwininfo.start("xwininfo", arguments);
        xwininfo.waitForFinished(kStuckMs);
        return xwininfo.readAllStandardOutput() + xwininfo.readAllStandardError();
    }

    QTemporaryDir folder;
    zvtest::MockCloud mock{zvconfig::kApiKey, zvconfig::kApiSecret};
    zvtest::ModuleEmulator emulator;
    QString modulesList;
    QProcessEnvironment environment;
    std::unique_ptr<zvtest::PrivateBus> privateBus;  // the bus of "another login", where a test wants one
};

// Every entry of a folder, the folder itself included, with its type and permissions, size and
// modification time (to the nanosecond), sorted; symbolic links are not followed.
QStringList listing(const QString &root) {
    QStringList lines;
    const auto describe = [&](const QString &path) {
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
            lines << path + " (gone)";
            return;
        }
        lines << QStringLiteral("%1 mode %2 size %3 mtime %4.%5")
                     .arg(QDir(root).relativeFilePath(path))
                     .arg(st.st_mode, 0, 8)
                     .arg(qint64(st.st_size))
                     .arg(qint64(st.st_mtim.tv_sec))
                     .arg(qint64(st.st_mtim.tv_nsec), 9, 10, QLatin1Char('0'));
    };
    describe(root);
    for (QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
         it.hasNext();)
        describe(it.next());
    lines.sort();
    return lines;
}

TEST_F(WholeProgram, RunsOnceShowsItsWindowToALaterStartAndQuitsOnSigterm) {
    Program first;
    start(first);
    ASSERT_TRUE(first.waitForLine("The main window is shown")) << first.output.toStdString();
    EXPECT_TRUE(first.waitForLine("Modules are taken from the emulation list " + modulesList.toUtf8()))
        << first.output.toStdString();
    EXPECT_TRUE(windowInfo().contains("Map State: IsViewable"));

    Program second;
    start(second);
    ASSERT_TRUE(second.process.waitForFinished(kStuckMs));
    second.read();
    EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process.exitCode(), 0) << second.output.toStdString();
    EXPECT_TRUE(second.output.contains("ZvServices is already running; its window is shown."))
        << second.output.toStdString();
    EXPECT_TRUE(first.waitForLine("Another start of ZvServices asked for the window")) << first.output.toStdString();
    EXPECT_TRUE(windowInfo().contains("Map State: IsViewable"));

    // Its settings went to the temporary folders.
    EXPECT_TRUE(QFile::exists(folder.filePath("XDG_CONFIG_HOME/ZvServices/ZvServices.conf")));
    EXPECT_TRUE(QFile::exists(folder.filePath("XDG_CONFIG_HOME/autostart/") + zvconfig::kAppId + ".desktop"));

    first.process.terminate();  // SIGTERM
    ASSERT_TRUE(first.process.waitForFinished(kStuckMs));
    first.read();
    EXPECT_EQ(first.process.exitStatus(), QProcess::NormalExit) << first.output.toStdString();
    EXPECT_EQ(first.process.exitCode(), 0) << first.output.toStdString();
    EXPECT_TRUE(first.output.contains("Signal 15: quitting"));
    // Without an update feed (the default build) that is said once.
    if (zvconfig::kUpdateFeedUrl[0] == '\0') {
        EXPECT_EQ(first.output.count("No update feed is configured"), 1) << first.output.toStdString();
    }
}

TEST_F(WholeProgram, AModuleWhoseNodeCannotBeOpenedIsToldOnStandardErrorWithItsNodeAndWhy) {
    // Listed, but its node is gone by the time it is opened.
    const QByteArray gone = folder.filePath("gone-node").toUtf8();
    QFile list(modulesList);
    ASSERT_TRUE(list.open(QIODevice::Append));
    list.write("normal " + gone + " 0x14300000\n");
    list.close();
    Program program;
    start(program);
    ASSERT_TRUE(program.waitForLine("The main window is shown")) << program.output.toStdString();
    EXPECT_TRUE(program.waitForLine("zvapiusb: CDC Connection error - could not open the module at 0x14300000: " +
                                    gone + ": No such file or directory"))
        << program.output.toStdString();
    program.process.terminate();
    ASSERT_TRUE(program.process.waitForFinished(kStuckMs));
    EXPECT_EQ(program.process.exitCode(), 0) << program.output.toStdString();
}

TEST_F(WholeProgram, AStartFindingItsDataFolderHeldFromAnotherBusOrNoneNamesItsHolderAndLeavesItAlone) {
    privateBus = std::make_unique<zvtest::PrivateBus>();
    ASSERT_TRUE(privateBus->ok()) << privateBus->problem().toStdString();
    struct Case {
        const char *name;
        Bus first;
        Bus second;
    };
    const Case cases[] = {
        {"the first without a session bus, the second on one", Bus::None, Bus::Session},
        {"the first on the session bus, the second without one", Bus::Session, Bus::None},
        {"the first on a bus of another login, the second on this one", Bus::OwnPrivate, Bus::Session},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString dataHome = folder.filePath(QStringLiteral("data-%1").arg(++n));
        const QString dataFolder = dataHome + "/ZvServices";
        Program first;
        start(first, environmentOn(c.first, dataHome));
        ASSERT_TRUE(first.waitForLine("The main window is shown")) << first.output.toStdString();

        // Held still, so that whatever changes in the folder from here on is the second start's doing.
        const qint64 firstPid = first.process.processId();
        ASSERT_EQ(::kill(pid_t(firstPid), SIGSTOP), 0);
        const QStringList before = listing(dataFolder);
        ASSERT_TRUE(before.join('\n').contains("instance.lock")) << before.join('\n').toStdString();

        Program second;
        start(second, environmentOn(c.second, dataHome));
        EXPECT_TRUE(second.waitForLine("ZvServices is already running with the data folder " + dataFolder.toUtf8() +
                                       " (held by process " + QByteArray::number(firstPid) + ")"))
            << second.output.toStdString();
        // It says so in a box too, on the display, and waits for the user to close it.
        EXPECT_TRUE(waitForMessageBox(second));
        second.process.terminate();
        ASSERT_TRUE(second.process.waitForFinished(kStuckMs));
        second.read();
        EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit) << second.output.toStdString();
        EXPECT_EQ(second.process.exitCode(), 0) << second.output.toStdString();
        EXPECT_FALSE(second.output.contains("The main window is shown")) << second.output.toStdString();
        EXPECT_EQ(listing(dataFolder), before);

        // The first runs on. Its SIGTERM goes to its main thread: right after SIGCONT the system
        // may hand a signal for the process to any of its threads, and under ThreadSanitizer the
        // handler of a thread that waits outside the calls it intercepts (a Qt thread asleep on
        // a futex of its own) runs only once that thread wakes.
        ASSERT_EQ(::kill(pid_t(firstPid), SIGCONT), 0);
        EXPECT_EQ(first.process.state(), QProcess::Running);
        ASSERT_EQ(::syscall(SYS_tgkill, pid_t(firstPid), pid_t(firstPid), SIGTERM), 0);
        ASSERT_TRUE(first.process.waitForFinished(kStuckMs));
        first.read();
        EXPECT_EQ(first.process.exitCode(), 0) << first.output.toStdString();
        EXPECT_TRUE(first.output.contains("Signal 15: quitting")) << first.output.toStdString();
    }
}

// A start from the desktop or at login has no terminal: whatever ends a start before its window
// shows is said in a box as well as on standard error, and the start ends with its code once the
// box is closed.
TEST_F(WholeProgram, AStartThatCannotGoOnSaysWhyInABoxAndEnds) {
    QFile file(folder.filePath("a-file"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    QProcessEnvironment notEmulated = environment;
    notEmulated.remove("ZV_EMULATED_MODULES");
    struct Case {
        const char *name;
        QProcessEnvironment env;
        QStringList arguments;
        QByteArray says;
        int code;
    };
    const Case cases[] = {
        {"its data folder cannot be made",
         environmentOn(Bus::Session, file.fileName() + "/share"),
         {},
         "ZvServices cannot make sure that it runs alone on its data folder: Cannot create the data folder " +
             file.fileName().toUtf8() + "/share/ZvServices: Not a directory",
         1},
        {"an option it does not accept",
         notEmulated,
         {"--public-key", folder.filePath("key.pem")},
         "--public-key is accepted only in an emulated run",
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Program program;
        start(program, c.env, c.arguments);
        EXPECT_TRUE(program.waitForLine(c.says)) << program.output.toStdString();
        EXPECT_TRUE(waitForMessageBox(program));
        program.process.terminate();  // as the box's OK would
        ASSERT_TRUE(program.process.waitForFinished(kStuckMs));
        program.read();
        EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit) << program.output.toStdString();
        EXPECT_EQ(program.process.exitCode(), c.code) << program.output.toStdString();
        EXPECT_FALSE(program.output.contains("The main window is shown")) << program.output.toStdString();
    }
}

// An internal error stops the program: its box says so and that a new start goes on. The name on
// the session bus and the data folder are let go before the box waits for the user, so a start
// made while it shows runs.
TEST_F(WholeProgram, AStopAfterAnInternalErrorLetsGoOfItsBusNameAndDataFolderBeforeItsBoxWaits) {
    QProcessEnvironment failing = environment;
    failing.insert("LD_PRELOAD", ZV_THROW_ONCE_ON_EXIT);
    Program first;
    start(first, failing);
    ASSERT_TRUE(first.waitForLine("The main window is shown")) << first.output.toStdString();
    first.process.terminate();  // its quit meets the internal error
    EXPECT_TRUE(first.waitForLine("ZvServices stopped after an internal error: the test's internal error"))
        << first.output.toStdString();
    ASSERT_TRUE(waitForMessageBox(first)) << first.output.toStdString();

    Program next;
    start(next);
    EXPECT_TRUE(next.waitForLine("The main window is shown")) << next.output.toStdString();
    EXPECT_FALSE(next.output.contains("already running")) << next.output.toStdString();
    next.process.terminate();
    ASSERT_TRUE(next.process.waitForFinished(kStuckMs));
    EXPECT_EQ(next.process.exitCode(), 0) << next.output.toStdString();

    EXPECT_EQ(first.process.state(), QProcess::Running);  // its box still waits
    first.process.terminate();                            // as the box's OK would
    ASSERT_TRUE(first.process.waitForFinished(kStuckMs));
    first.read();
    EXPECT_EQ(first.process.exitStatus(), QProcess::NormalExit) << first.output.toStdString();
    EXPECT_EQ(first.process.exitCode(), 70) << first.output.toStdString();  // an internal error's code
}

TEST_F(WholeProgram, AProgramKilledWithSigkillLeavesItsDataFolderFreeForTheNextStart) {
    // Without a bus, so that only the claim on the data folder could keep the next start out.
    const QProcessEnvironment env = environmentOn(Bus::None, folder.filePath("XDG_DATA_HOME"));
    Program first;
    start(first, env);
    ASSERT_TRUE(first.waitForLine("The main window is shown")) << first.output.toStdString();
    first.process.kill();  // SIGKILL
    ASSERT_TRUE(first.process.waitForFinished(kStuckMs));
    EXPECT_EQ(first.process.exitStatus(), QProcess::CrashExit);

    Program next;
    start(next, env);
    ASSERT_TRUE(next.waitForLine("The main window is shown")) << next.output.toStdString();
    EXPECT_FALSE(next.output.contains("already running")) << next.output.toStdString();
    next.process.terminate();
    ASSERT_TRUE(next.process.waitForFinished(kStuckMs));
    EXPECT_EQ(next.process.exitCode(), 0) << next.output.toStdString();
}

}  // namespace
