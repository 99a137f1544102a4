// The whole program, as a user starts it: ZvServices on a virtual X server and a private session
// bus (this test runs under xvfb-run and dbus-run-session), with an emulated module and the mock
// cloud, in temporary XDG folders. It takes its modules from the emulation list and says so, a
// second start shows the first one's window and ends with 0, and SIGTERM ends it with 0.
#include "tests/support/emulator/ModuleEmulator.h"
#include "tests/support/fixtures/SdImageFixtures.h"
#include "tests/support/mockcloud/MockCloud.h"

#include "zvconfig.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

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

// A started ZvServices with everything it wrote to standard error so far.
struct Program {
    QProcess process;
    QByteArray output;

    void read() { output += process.readAllStandardError(); }
    bool waitForLine(const QByteArray &text, int timeoutMs = 30000) {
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

    void start(Program &program) {
        program.process.setProcessEnvironment(environment);
        program.process.setProcessChannelMode(QProcess::SeparateChannels);
        program.process.start(QStringLiteral(ZV_PROGRAM), {});
        ASSERT_TRUE(program.process.waitForStarted(10000));
    }

    // The X server's view of the main window.
    QByteArray windowInfo() {
        QProcess xwininfo;
        xwininfo.start("xwininfo", {"-name", "ZvServices (DEV)"});
        xwininfo.waitForFinished(10000);
        return xwininfo.readAllStandardOutput() + xwininfo.readAllStandardError();
    }

    QTemporaryDir folder;
    zvtest::MockCloud mock{zvconfig::kApiKey, zvconfig::kApiSecret};
    zvtest::ModuleEmulator emulator;
    QString modulesList;
    QProcessEnvironment environment;
};

TEST_F(WholeProgram, RunsOnceShowsItsWindowToALaterStartAndQuitsOnSigterm) {
    Program first;
    start(first);
    ASSERT_TRUE(first.waitForLine("The main window is shown")) << first.output.toStdString();
    EXPECT_TRUE(first.waitForLine("Modules are taken from the emulation list " + modulesList.toUtf8()))
        << first.output.toStdString();
    EXPECT_TRUE(windowInfo().contains("Map State: IsViewable"));

    Program second;
    start(second);
    ASSERT_TRUE(second.process.waitForFinished(30000));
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
    ASSERT_TRUE(first.process.waitForFinished(30000));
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
    ASSERT_TRUE(program.process.waitForFinished(30000));
    EXPECT_EQ(program.process.exitCode(), 0) << program.output.toStdString();
}

}  // namespace
