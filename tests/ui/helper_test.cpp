// ZvServicesHelper: it starts ZvServices from its own folder, else from the installation's bin
// folder, in a session of its own without waiting for it, and says so by its exit status.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <sys/types.h>

namespace {

// A stand-in for ZvServices: writes its /proc stat line (pid, session) to the marker file and
// stays running for a while.
QByteArray fakeApplication(const QString &marker) {
    return QStringLiteral("#!/bin/sh\nread -r stat < /proc/$$/stat\necho \"$stat\" > '%1.tmp'\n"
                          "mv '%1.tmp' '%1'\nexec sleep 30\n")
        .arg(marker)
        .toUtf8();
}

bool writeFile(const QString &path, const QByteArray &content, bool executable) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        return false;
    f.close();
    return !executable || f.setPermissions(f.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
}

struct HelperRun {
    int exitCode = -1;
    QString standardError;
};

HelperRun runHelper(const QString &helper) {
    QProcess p;
    p.start(helper, {});
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardError())};
}

class Helper : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        helper = dir.filePath("ZvServicesHelper");
        ASSERT_TRUE(QFile::copy(ZV_HELPER_UNDER_TEST, helper));
        ASSERT_TRUE(QFile(helper).setPermissions(QFile(ZV_HELPER_UNDER_TEST).permissions()));
        marker = dir.filePath("started");
        QDir(installBin).removeRecursively();
    }
    void TearDown() override {
        // The stand-in was started by this test: end it by its id.
        if (startedPid > 0)
            ::kill(startedPid, SIGTERM);
        QDir(installBin).removeRecursively();
    }

    // Waits for the stand-in's marker; returns its pid and session id.
    bool waitForStart(pid_t *pid, pid_t *session) {
        QElapsedTimer t;
        t.start();
        while (!QFile::exists(marker) && t.elapsed() < 10000)
            QThread::msleep(10);
        QFile f(marker);
        if (!f.open(QIODevice::ReadOnly))
            return false;
        // "pid (comm) state ppid pgrp session ..."
        const QString stat = QString::fromUtf8(f.readAll());
        const QStringList rest = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        *pid = pid_t(stat.section(' ', 0, 0).toInt());
        *session = pid_t(rest.value(3).toInt());
        startedPid = *pid;
        return *pid > 0;
    }

    QTemporaryDir dir;
    QString helper;
    QString marker;
    const QString installBin = QStringLiteral(ZV_HELPER_INSTALL_BINDIR);
    pid_t startedPid = 0;
};

}  // namespace

TEST_F(Helper, StartsTheProgramInItsFolderInANewSessionAndExitsZero) {
    ASSERT_TRUE(writeFile(dir.filePath("ZvServices"), fakeApplication(marker), true));
    const HelperRun run = runHelper(helper);
    EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
    pid_t pid = 0;
    pid_t session = 0;
    ASSERT_TRUE(waitForStart(&pid, &session));
    EXPECT_EQ(session, pid);       // the leader of a session of its own
    EXPECT_EQ(::kill(pid, 0), 0);  // still running: the helper did not wait for it
}

TEST_F(Helper, FallsBackToTheInstallationsBinFolder) {
    ASSERT_TRUE(QDir().mkpath(installBin));
    ASSERT_TRUE(writeFile(installBin + "/ZvServices", fakeApplication(marker), true));
    const HelperRun run = runHelper(helper);
    EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
    pid_t pid = 0;
    pid_t session = 0;
    EXPECT_TRUE(waitForStart(&pid, &session));
}

TEST_F(Helper, ExitsOneWithTheReasonWhenTheProgramCannotBeStarted) {
    struct Case {
        const char *name;
        QByteArray content;  // empty: no program at all
        bool executable;
        const char *reason;
    };
    const Case cases[] = {
        {"missing", {}, false, "no such program"},
        {"not executable", "#!/bin/sh\nexit 0\n", false, "no such program"},
        {"cannot be run", "#!/nonexistent/interpreter\n", true, "cannot start"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(dir.filePath("ZvServices"));
        if (!c.content.isEmpty()) {
            ASSERT_TRUE(writeFile(dir.filePath("ZvServices"), c.content, c.executable));
        }
        const HelperRun run = runHelper(helper);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.standardError.startsWith("ZvServicesHelper: ")) << run.standardError.toStdString();
        EXPECT_TRUE(run.standardError.contains(c.reason)) << run.standardError.toStdString();
        EXPECT_FALSE(QFile::exists(marker));
    }
}
