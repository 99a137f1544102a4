// Files in use are marked where every process sees it: settling in this process leaves alone what
// a writer in another process (the store probe) has under way, and removes what it left once the
// kernel has dropped its marks (killed); a folder is swept only while nothing is under way there;
// leftovers are found by one matcher and only under a sweep; a marked file is never removed.
#include "tests/engine/StoreProbe.h"
#include "tests/engine/StoreTestSupport.h"
#include "tests/engine/StoringTestSupport.h"
#include "tests/support/fixtures/SessionKeyFixtures.h"

#include "zvservices/engine/ZVEncryptor.h"
#include "zvservices/engine/ZVFileSystem.h"

#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>

using namespace zvtest;
using namespace zvservices;

namespace {

// A session of three pages in the store, and the probe that writes its data file in another
// process.
class MarksTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        keyPath = home() + "/public.pem";
        ASSERT_TRUE(zvfixtures::writeFixtureFile(keyPath, enginetest::storingKeyPair().publicKeyPem));
        session = makeSession("ZV40");
        session->setPageCount(3);
        ASSERT_TRUE(repo.addSession(*session).ok());
        folder = repo.getDirectoryPathForSession(*session).value_or(QString());
        pages = QByteArray(3 * 512, '\0');
        for (qsizetype i = 0; i < pages.size(); ++i)
            pages[i] = char((i * 7 + i / 512) & 0xFF);
        ASSERT_TRUE(zvfixtures::writeFixtureFile(home() + "/pages", pages));
    }

    // Set up in another process, with the first page written; it waits there.
    std::unique_ptr<StoreProbe> writerElsewhere() {
        auto probe = std::make_unique<StoreProbe>(QStringList{
            "write", root(), keyPath, "ZV40", QString::number(session->start()->ticks()), home() + "/pages"});
        EXPECT_EQ(probe->line(), "ready");
        return probe;
    }
    QString temp() const { return folder + "/temp_session_data.enc"; }
    QString data() const { return folder + "/session_data.enc"; }

    QString keyPath;
    std::shared_ptr<ZVSession> session;
    QString folder;
    QByteArray pages;
};

}  // namespace

// Settling here between the writer's first page and the rest leaves its file alone; a writer for
// the same session is refused here meanwhile; the other's file becomes the whole data file.
TEST_F(MarksTest, AWriterInAnotherProcessIsLeftAloneAndItsFileBecomesTheDataFile) {
    const auto probe = writerElsewhere();
    ASSERT_TRUE(QFileInfo::exists(temp()));

    EXPECT_FALSE(repo.settleDataFile(*session).value_or(true));
    EXPECT_TRUE(QFileInfo::exists(temp()));
    logCapture().clear();
    EXPECT_FALSE(ZVEncryptor::initWithSession(*session, keyPath, repo));
    EXPECT_TRUE(logCapture().contains("(ZV40)-Another writer is storing the data of session"));
    EXPECT_EQ(entriesOf(folder), (QStringList{"session.dat", "temp_session_data.enc"}));

    probe->goOn();
    EXPECT_EQ(probe->line(), "final 0");
    EXPECT_TRUE(repo.settleDataFile(*session).value_or(false));
    EXPECT_EQ(zvfixtures::decryptSessionDataFile(data(), enginetest::storingKeyPair().privateKeyPem), pages);
    EXPECT_EQ(entriesOf(folder), (QStringList{"session.dat", "session_data.enc"}));
}

// Killed half-way, the writer's mark goes with it: the next settling removes its file, the session
// is not stored, and a writer here may start.
TEST_F(MarksTest, WhatAKilledWriterOfAnotherProcessLeftIsRemovedByTheNextSettling) {
    writerElsewhere()->kill();
    ASSERT_TRUE(QFileInfo::exists(temp()));

    EXPECT_FALSE(repo.settleDataFile(*session).value_or(true));
    EXPECT_EQ(entriesOf(folder), QStringList{"session.dat"});
    EXPECT_FALSE(repo.hasWholeDataFile(*session).value_or(true));
    EXPECT_TRUE(ZVEncryptor::initWithSession(*session, keyPath, repo));
}

// Every use of a folder excludes its sweep, in one process as in several; under a sweep, the
// sweeping thread makes no name in the folder (refused, where waiting would never end).
TEST_F(MarksTest, AFolderIsSweptOnlyWhileNothingIsUnderWayThere) {
    {
        const ZVFileSystem::FolderUse use(folder);
        EXPECT_TRUE(use.marked());
        const ZVFileSystem::FolderSweep sweep(folder);
        EXPECT_FALSE(sweep);
        EXPECT_EQ(sweep.error(), EWOULDBLOCK);
    }
    {
        const ZVFileSystem::FolderSweep sweep(folder);
        ASSERT_TRUE(sweep);
        EXPECT_FALSE(ZVFileSystem::FolderSweep(folder));
        EXPECT_EQ(ZVFileSystem::FolderUse(folder).error(), EDEADLK);
        EXPECT_EQ(ZVFileSystem::replaceFileAtomically(folder + "/session.dat", "new"), EDEADLK);
        EXPECT_EQ(entriesOf(folder), QStringList{"session.dat"});
    }
    EXPECT_TRUE(ZVFileSystem::FolderSweep(folder));
    EXPECT_EQ(ZVFileSystem::FolderSweep(home() + "/no such folder").error(), ENOENT);
}

// One matcher knows every form an interrupted operation leaves (a new file, a removal's name, an
// earlier version's download) and answers only under a sweep of that very folder.
TEST_F(MarksTest, LeftoversAreFoundInEveryFormAndOnlyUnderASweepOfTheirFolder) {
    using Form = ZVFileSystem::Leftover::Form;
    const struct {
        const char *name;
        std::optional<Form> form;  // nothing: not a leftover
    } entries[] = {
        {".x.Ab12Cd", Form::NewFile},       {".x.removing-Ab12Cd", Form::MovedAside},
        {".x.part-Ab12Cd", Form::Download}, {".x.part-Ab12C", std::nullopt},
        {".x.Ab12C!", std::nullopt},        {"x.Ab12Cd", std::nullopt},
        {"..Ab12Cd", std::nullopt},         {".x.removing-", std::nullopt},
    };
    for (const auto &e : entries)
        ASSERT_TRUE(zvfixtures::writeFixtureFile(folder + "/" + e.name, "left"));
    {
        const ZVFileSystem::FolderUse use(folder);
        EXPECT_TRUE(ZVFileSystem::leftoversIn(folder, ZVFileSystem::FolderSweep(folder)).empty());
    }
    const ZVFileSystem::FolderSweep elsewhere(home());
    ASSERT_TRUE(elsewhere);
    EXPECT_TRUE(ZVFileSystem::leftoversIn(folder, elsewhere).empty());

    const ZVFileSystem::FolderSweep sweep(folder);
    ASSERT_TRUE(sweep);
    std::map<QString, Form> found;
    for (const ZVFileSystem::Leftover &l : ZVFileSystem::leftoversIn(folder, sweep)) {
        EXPECT_EQ(l.name, "x");
        EXPECT_EQ(l.size, 4);
        EXPECT_EQ(ZVFileSystem::putRight(l, elsewhere), EBUSY);
        found[QFileInfo(l.path).fileName()] = l.form;
    }
    std::map<QString, Form> expected;
    for (const auto &e : entries) {
        if (e.form)
            expected[e.name] = *e.form;
    }
    EXPECT_EQ(found, expected);
    EXPECT_EQ(ZVFileSystem::leftoversOf(folder + "/y", sweep).size(), 0u);
}

// A file is removed only when no one holds it marked, and a symbolic link is removed itself.
TEST_F(MarksTest, AFileMarkedInUseIsNeverRemoved) {
    int fd = -1;
    ASSERT_EQ(ZVFileSystem::createInUse(temp(), &fd), 0);
    EXPECT_EQ(ZVFileSystem::createInUse(temp(), &fd), EEXIST);
    EXPECT_EQ(ZVFileSystem::removeUnlessInUse(temp()), EBUSY);
    EXPECT_TRUE(QFileInfo::exists(temp()));
    ::close(fd);  // its writer is gone
    EXPECT_EQ(ZVFileSystem::removeUnlessInUse(temp()), 0);
    EXPECT_EQ(ZVFileSystem::removeUnlessInUse(temp()), ENOENT);

    ASSERT_EQ(::symlink(QFile::encodeName(folder + "/session.dat").constData(), QFile::encodeName(temp()).constData()),
              0);
    EXPECT_EQ(ZVFileSystem::removeUnlessInUse(temp()), 0);
    EXPECT_EQ(entriesOf(folder), QStringList{"session.dat"});
}
