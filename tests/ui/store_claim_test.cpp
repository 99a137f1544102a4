// The claim on the data folder: one holder at a time, across processes and within one; the holder
// is named by its process id; a holder killed with SIGKILL leaves the store free; what stands at
// the lock file's name is never followed; and the program's claim covers its store and firmware
// folder.
#include "tests/support/testutils/PeerProcess.h"

#include "zvservices/engine/ZVSessionFileRepository.h"
#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/ui/ZVStoreClaim.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zvservices;

namespace {

// zv_store_claim_holder in a process of its own: it claims the folder it is given, says so in one
// line ("claimed <pid>", "held <pid>", "failed <why>") and holds what it claimed until it is
// killed.
class HolderProcess : public zvtest::PeerProcess {
public:
    explicit HolderProcess(const QString &folder, const QStringList &options = {})
        : PeerProcess(ZV_STORE_CLAIM_HOLDER, options + QStringList{folder}) {}
};

QStringList asNobodyWhenRoot() { return ::geteuid() == 0 ? QStringList{"--as-nobody"} : QStringList{}; }

QString pidLine(const char *word, qint64 pid) { return QStringLiteral("%1 %2").arg(QLatin1String(word)).arg(pid); }

QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

TEST(StoreClaim, AnotherProcessesClaimIsRefusedAndThatProcessIsNamed) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString folder = home.filePath("share/ZvServices");  // neither folder is there yet

    {
        HolderProcess holder(folder);
        ASSERT_GT(holder.pid(), 0);
        ASSERT_EQ(holder.line(), pidLine("claimed", holder.pid()));
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ZVStoreClaim claim(folder);
        EXPECT_EQ(claim.claim(), ZVStoreClaim::Result::Held);
        EXPECT_EQ(claim.holderPid(), holder.pid());
        EXPECT_FALSE(claim.isClaimed());
        ASSERT_EQ(::lstat(QFile::encodeName(claim.lockFilePath()).constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }  // the holder is gone

    ZVStoreClaim claim(folder);
    ASSERT_EQ(claim.claim(), ZVStoreClaim::Result::Claimed);
    HolderProcess later(folder);
    EXPECT_EQ(later.line(), pidLine("held", ::getpid()));
}

TEST(StoreClaim, AHolderKilledWithSigkillLeavesTheStoreFree) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    HolderProcess holder(folder.path());
    ASSERT_EQ(holder.line(), pidLine("claimed", holder.pid()));
    ZVStoreClaim claim(folder.path());
    ASSERT_EQ(claim.claim(), ZVStoreClaim::Result::Held);

    holder.kill();
    EXPECT_EQ(claim.claim(), ZVStoreClaim::Result::Claimed);
    EXPECT_EQ(readAll(claim.lockFilePath()), QByteArray::number(qint64(::getpid())) + "\n");
}

TEST(StoreClaim, ASecondClaimInTheSameProcessIsRefusedUntilTheFirstIsReleased) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString lockFile = folder.filePath(ZVStoreClaim::kLockFileName);
    {  // what an earlier holder with a longer id left
        QFile f(lockFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("1234567890123\n");
    }
    const QByteArray ownPid = QByteArray::number(qint64(::getpid())) + "\n";
    {
        ZVStoreClaim first(folder.path());
        ASSERT_EQ(first.claim(), ZVStoreClaim::Result::Claimed);
        EXPECT_EQ(readAll(lockFile), ownPid);
        ZVStoreClaim second(folder.path());
        EXPECT_EQ(second.claim(), ZVStoreClaim::Result::Held);
        EXPECT_EQ(second.holderPid(), ::getpid());
        first.release();
        EXPECT_EQ(second.claim(), ZVStoreClaim::Result::Claimed);
        EXPECT_EQ(first.claim(), ZVStoreClaim::Result::Held);
    }  // the destructors release
    ZVStoreClaim afterwards(folder.path());
    EXPECT_EQ(afterwards.claim(), ZVStoreClaim::Result::Claimed);
    afterwards.release();

    // A holder that has not written its id (yet), or wrote something else, or another process's:
    // the holder is named all the same, as the system's table of locks has it.
    const int fd = ::open(QFile::encodeName(lockFile).constData(), O_RDWR | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    for (const QByteArray &content : {QByteArray(), QByteArray("12abc\n"), QByteArray("-5\n"), QByteArray("1\n")}) {
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        ASSERT_EQ(::pwrite(fd, content.constData(), size_t(content.size()), 0), content.size());
        ZVStoreClaim claim(folder.path());
        EXPECT_EQ(claim.claim(), ZVStoreClaim::Result::Held) << content.toStdString();
        EXPECT_EQ(claim.holderPid(), ::getpid()) << content.toStdString();
    }
    ::close(fd);
}

// A lock file that is there but cannot be opened for writing (a read-only file system or file) is
// claimed through a read-only open: the claim holds against every other start as any other does,
// and its holder, who could write no id, is named from the system's table of locks, not by what an
// earlier holder left in the file. Where the lock file is not there and cannot be made, the claim
// fails and says why.
TEST(StoreClaim, ALockFileThatCannotBeWrittenIsClaimedThroughAReadOnlyOpen) {
    // As root, files are written whatever their mode: the holder then claims as nobody, and
    // nobody must reach the folder.
    const bool root = ::geteuid() == 0;
    QTemporaryDir home(root ? QStringLiteral("/tmp/zv-claim-XXXXXX") : QDir::tempPath() + "/zv-claim-XXXXXX");
    ASSERT_TRUE(home.isValid());
    ASSERT_TRUE(QFile::setPermissions(home.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                                       QFile::ExeGroup));
    const QString folder = home.filePath("ZvServices");
    ASSERT_TRUE(QDir().mkdir(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0555), 0);  // nothing new is made in it

    {
        HolderProcess holder(folder, asNobodyWhenRoot());
        EXPECT_TRUE(holder.line().startsWith("failed Cannot open the lock file " + folder + "/instance.lock: "));
    }

    const QString lockFile = folder + "/" + ZVStoreClaim::kLockFileName;
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    {  // what an earlier holder left: its id, now this process's
        QFile f(lockFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::number(qint64(::getpid())) + "\n");
    }
    ASSERT_EQ(::chmod(QFile::encodeName(lockFile).constData(), 0444), 0);
    const QByteArray left = readAll(lockFile);

    HolderProcess holder(folder, asNobodyWhenRoot());
    ASSERT_EQ(holder.line(), pidLine("claimed", holder.pid()) + " read-only");
    ZVStoreClaim claim(folder);
    EXPECT_EQ(claim.claim(), ZVStoreClaim::Result::Held);
    EXPECT_EQ(claim.holderPid(), holder.pid());
    EXPECT_EQ(readAll(lockFile), left);

    holder.kill();
    EXPECT_EQ(claim.claim(), ZVStoreClaim::Result::Claimed);
}

// The process that took the lock ends and leaves it to a child that shares its open file: the
// system's table of locks names a process that holds nothing (or nobody), and the file names
// whatever was written there last. The holder is named all the same, never a process that only the
// file or the table names.
TEST(StoreClaim, TheHolderNamedIsTheProcessSeenHoldingTheLockWhateverTheFileOrTheTableSay) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    HolderProcess taker(folder.path(), {"--hand-over"});
    const QStringList said = taker.line().split(' ');
    ASSERT_EQ(said.size(), 5) << said.join(' ').toStdString();
    ASSERT_EQ(said.at(0) + ' ' + said.at(1), pidLine("claimed", taker.pid()));
    const pid_t holder = pid_t(said.at(4).toLongLong());
    ASSERT_GT(holder, 0);
    const qint64 tookIt = taker.pid();
    taker.kill();  // gone already: reaped

    const QString lockFile = folder.filePath(ZVStoreClaim::kLockFileName);
    struct Case {
        const char *name;
        QByteArray content;
    };
    const Case cases[] = {
        {"the id of the process that took the lock, now gone", QByteArray::number(tookIt) + "\n"},
        {"a process that is there but holds nothing", "1\n"},
        {"this process, which has no claim", QByteArray::number(qint64(::getpid())) + "\n"},
        {"nothing", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            QFile f(lockFile);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(c.content);
        }
        ZVStoreClaim claim(folder.path());
        EXPECT_EQ(claim.claim(), ZVStoreClaim::Result::Held);
        EXPECT_EQ(claim.holderPid(), holder);
    }

    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    ZVStoreClaim claim(folder.path());
    // The system lets the lock go once the killed process has ended: bounded only against a
    // process that never ends.
    for (int tries = 0; tries < 6000 && claim.claim() != ZVStoreClaim::Result::Claimed; ++tries)
        ::usleep(10000);
    EXPECT_TRUE(claim.isClaimed());
}

TEST(StoreClaim, WhatStandsAtTheLockFilesNameIsNeitherFollowedNorTaken) {
    struct Case {
        const char *name;
        void (*plant)(const QString &folder, const QString &elsewhere);
    };
    const Case cases[] = {
        {"a symbolic link to a file elsewhere",
         [](const QString &folder, const QString &elsewhere) {
             QFile::link(elsewhere, folder + "/" + ZVStoreClaim::kLockFileName);
         }},
        {"a dangling symbolic link",
         [](const QString &folder, const QString &elsewhere) {
             QFile::link(elsewhere + ".missing", folder + "/" + ZVStoreClaim::kLockFileName);
         }},
        {"a folder", [](const QString &folder, const QString &) { QDir(folder).mkdir(ZVStoreClaim::kLockFileName); }},
        {"a named pipe",
         [](const QString &folder, const QString &) {
             ::mkfifo(QFile::encodeName(folder + "/" + ZVStoreClaim::kLockFileName).constData(), 0600);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        QTemporaryDir other;
        ASSERT_TRUE(folder.isValid() && other.isValid());
        const QString elsewhere = other.filePath("someone-elses-file");
        {
            QFile f(elsewhere);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("keep me\n");
        }
        c.plant(folder.path(), elsewhere);
        ZVStoreClaim claim(folder.path());
        EXPECT_EQ(claim.claim(), ZVStoreClaim::Result::Failed);
        EXPECT_TRUE(claim.errorString().contains(claim.lockFilePath())) << claim.errorString().toStdString();
        EXPECT_FALSE(claim.isClaimed());
        EXPECT_EQ(readAll(elsewhere), "keep me\n");
        EXPECT_FALSE(QFileInfo::exists(elsewhere + ".missing"));
    }

    // A file where the data folder should be.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QFile file(home.filePath("ZvServices"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ZVStoreClaim claim(file.fileName());
    EXPECT_EQ(claim.claim(), ZVStoreClaim::Result::Failed);
    EXPECT_TRUE(claim.errorString().contains(file.fileName())) << claim.errorString().toStdString();
}

TEST(StoreClaim, TheProgramsClaimCoversItsStoreAndItsFirmwareFolder) {
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    const bool wasSet = qEnvironmentVariableIsSet("XDG_DATA_HOME");
    const QString fallback = QDir::homePath() + "/.local/share/ZvServices";
    struct Case {
        const char *xdgDataHome;  // nullptr: unset
        QString folder;
    };
    const Case cases[] = {
        {"/srv/data/alex/", "/srv/data/alex/ZvServices"},
        {nullptr, fallback},
        {"", fallback},
        {"relative/share", fallback},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xdgDataHome ? c.xdgDataHome : "(unset)");
        if (c.xdgDataHome)
            qputenv("XDG_DATA_HOME", c.xdgDataHome);
        else
            qunsetenv("XDG_DATA_HOME");
        const ZVStoreClaim claim;
        EXPECT_EQ(claim.folder(), c.folder);
        EXPECT_EQ(ZVSessionFileRepository::applicationDocumentsDirectory(), c.folder + "/DATA/DEV");
        EXPECT_EQ(ZVHelper::firmwareFolderPath(), c.folder + "/FIRMWARE");
    }
    if (wasSet)
        qputenv("XDG_DATA_HOME", saved);
    else
        qunsetenv("XDG_DATA_HOME");
}

}  // namespace
