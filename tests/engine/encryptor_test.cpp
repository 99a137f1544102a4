// The encrypted session data file: its layout, decryption with the private key, one live writer
// per session, refused keys, a final file that is never replaced, failing writes, and what a
// writer that is gone left, removed when its folder is settled.
#include "tests/engine/StoreTestSupport.h"
#include "tests/support/fixtures/SessionKeyFixtures.h"

#include "zvservices/engine/ZVEncryptor.h"
#include "zvservices/engine/ZVFileSystem.h"

#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

using namespace zvtest;
using namespace zvservices;

namespace {

// A writer call's outcome as a number: 0, or its error's code.
int32_t code(const zvapiusb::ZvResult<void> &result) { return result.ok() ? 0 : int32_t(result.error().code); }

const zvfixtures::RsaKeyPair &keyPair() {
    static const zvfixtures::RsaKeyPair pair = zvfixtures::generateRsaKeyPair(2048);
    return pair;
}

class EncryptorTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        keyPath = home() + "/public.pem";
        ASSERT_TRUE(zvfixtures::writeFixtureFile(keyPath, keyPair().publicKeyPem));
    }

    // Page i of a session: 512 bytes that differ from every other page.
    static QByteArray page(int i) {
        QByteArray p(512, '\0');
        for (int j = 0; j < 512; ++j)
            p[j] = char((i * 31 + j * 7) & 0xFF);
        return p;
    }
    static QByteArray pages(int n) {
        QByteArray all;
        for (int i = 0; i < n; ++i)
            all += page(i);
        return all;
    }
    std::unique_ptr<ZVEncryptor> writer(const ZVSession &s) { return ZVEncryptor::initWithSession(s, keyPath, repo); }
    QString dataFile(const ZVSession &s) { return repo.getSessionDataFilePath(s).value_or(QString()); }
    QString tempFile(const ZVSession &s) { return repo.getTempSessionDataFilePath(s).value_or(QString()); }

    QString keyPath;
};

}  // namespace

TEST_F(EncryptorTest, FileSizesFollowTheLayoutAndDecryptToExactlyTheBytesFed) {
    const struct {
        const char *name;
        std::vector<int> chunks;  // sizes of the Update calls
    } cases[] = {
        {"no page", {}},
        {"one page", {512}},
        {"three pages", {512, 512, 512}},
        {"more pages than the write buffer holds", std::vector<int>(200, 512)},
        {"uneven chunks", {1000, 7, 0, 70000, 9}},
    };
    uint64_t start = 1'700'000'000ull * 256;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto s = makeSession("ZV1", ++start);
        QByteArray fed;
        for (int size : c.chunks)
            fed += pages(size / 512 + 1).left(size);

        auto w = writer(*s);
        ASSERT_TRUE(w);
        EXPECT_EQ(QFileInfo(tempFile(*s)).size(), 256);
        // Fed and finished from other threads, one after another, as the page chain does.
        std::thread([&] {
            qsizetype at = 0;
            for (int size : c.chunks) {
                EXPECT_EQ(code(w->Update(fed.mid(at, size))), 0);
                at += size;
            }
        }).join();
        std::thread([&] { EXPECT_EQ(code(w->Final()), 0); }).join();
        EXPECT_TRUE(w->renamedIntoPlace());

        const qsizetype p = fed.size();
        EXPECT_EQ(QFileInfo(dataFile(*s)).size(), 256 + p + 16 - p % 16);
        if (std::all_of(c.chunks.begin(), c.chunks.end(), [](int size) { return size == 512; })) {  // N pages
            EXPECT_EQ(QFileInfo(dataFile(*s)).size(), 256 + 512 * qsizetype(c.chunks.size()) + 16);
        }
        EXPECT_FALSE(QFileInfo::exists(tempFile(*s)));
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(dataFile(*s)).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        QString why;
        const auto plain = zvfixtures::decryptSessionDataFile(dataFile(*s), keyPair().privateKeyPem, &why);
        ASSERT_TRUE(plain) << why.toStdString();
        EXPECT_EQ(*plain, fed);
    }
}

TEST_F(EncryptorTest, TwoWritersForOneSessionGiveDifferentFilesOfTheSamePages) {
    auto s = makeSession("ZV2");
    QByteArray files[2];
    for (QByteArray &file : files) {
        auto w = writer(*s);
        ASSERT_TRUE(w);
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(code(w->Update(page(i))), 0);
        ASSERT_EQ(code(w->Final()), 0);
        file = readAll(dataFile(*s));
        ASSERT_TRUE(QFile::remove(dataFile(*s)));
    }
    EXPECT_NE(files[0].left(256), files[1].left(256));
    EXPECT_NE(files[0].mid(256), files[1].mid(256));
    for (const QByteArray &file : files)
        EXPECT_EQ(zvfixtures::decryptSessionData(file, keyPair().privateKeyPem), pages(4));
}

TEST_F(EncryptorTest, OneLiveWriterPerSession) {
    auto s = makeSession("ZV3");
    auto first = writer(*s);
    ASSERT_TRUE(first);
    ASSERT_EQ(code(first->Update(page(0))), 0);
    logCapture().clear();

    // The second set-up fails and leaves the first writer's file alone.
    EXPECT_FALSE(writer(*s));
    EXPECT_TRUE(logCapture().contains("Another writer is storing the data of session"));
    EXPECT_EQ(QFileInfo(tempFile(*s)).size(), 256);
    // Another session of the same module has its own writer meanwhile.
    EXPECT_TRUE(writer(*makeSession("ZV3", 1'600'000'000ull * 256)));

    ASSERT_EQ(code(first->Update(page(1))), 0);
    ASSERT_EQ(code(first->Final()), 0);
    EXPECT_EQ(zvfixtures::decryptSessionDataFile(dataFile(*s), keyPair().privateKeyPem), pages(2));
    // Once the first has put its file in place, the session may get a writer again.
    EXPECT_TRUE(writer(*s));
}

TEST_F(EncryptorTest, OnlyA2048BitRsaPublicKeyIsAcceptedAndARefusedOneLeavesNoTemporaryFile) {
    const auto rsa1024 = zvfixtures::generateRsaKeyPair(1024);
    const auto rsa4096 = zvfixtures::generateRsaKeyPair(4096);
    const struct {
        const char *name;
        std::optional<QByteArray> content;  // nothing: no key file
        const char *logged;
    } cases[] = {
        {"missing", std::nullopt, "The provided public key to encrypt the secret cannot be found."},
        {"empty", QByteArray(), "no PEM public key"},
        {"garbage", QByteArray("-----BEGIN PUBLIC KEY-----\nnot base64 at all\n-----END PUBLIC KEY-----\n"),
         "no PEM public key"},
        {"private key only", keyPair().privateKeyPem, "no PEM public key"},
        {"EC key", zvfixtures::generateEcPublicKeyPem(), "sessions are encrypted only with a 2048-bit RSA key"},
        {"1024-bit RSA", rsa1024.publicKeyPem, "is a 1024-bit RSA key"},
        {"4096-bit RSA", rsa4096.publicKeyPem, "is a 4096-bit RSA key"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = home() + "/key-" + c.name + ".pem";
        if (c.content) {
            ASSERT_TRUE(zvfixtures::writeFixtureFile(path, *c.content));
        }
        auto s = makeSession("ZV4");
        // A leftover of an earlier writer goes first, whatever the key.
        ASSERT_FALSE(repo.createDirectoryForSession(*s).value_or(QString()).isEmpty());
        ASSERT_TRUE(zvfixtures::writeFixtureFile(tempFile(*s), "leftover"));
        logCapture().clear();

        EXPECT_FALSE(ZVEncryptor::initWithSession(*s, path, repo));
        EXPECT_TRUE(logCapture().contains(c.logged)) << logCapture().lines().join("\n").toStdString();
        EXPECT_FALSE(QFileInfo::exists(tempFile(*s)));
        EXPECT_FALSE(QFileInfo::exists(dataFile(*s)));
    }
    // Refused before anything is written: no folder for a session that had none.
    auto fresh = makeSession("ZV5");
    EXPECT_FALSE(ZVEncryptor::initWithSession(*fresh, home() + "/key-1024-bit RSA.pem", repo));
    EXPECT_FALSE(QFileInfo::exists(root() + "/ZV5"));
    // Nor for a session that has no place in the store.
    EXPECT_FALSE(writer(*makeSession("../ZV6")));
    EXPECT_FALSE(QFileInfo::exists(home() + "/ZvServices/DATA/ZV6"));
}

TEST_F(EncryptorTest, TheProgramLooksForTheInstalledKeyUnlessToldOtherwise) {
    const QString installed = ZVEncryptor::installedPublicKeyPath();
    EXPECT_TRUE(installed.endsWith("/ZvServices/public.pem")) << installed.toStdString();
    EXPECT_EQ(ZVEncryptor::publicKeyPath(), installed);
    ZVEncryptor::setPublicKeyPath(keyPath);
    EXPECT_EQ(ZVEncryptor::publicKeyPath(), keyPath);
    EXPECT_TRUE(ZVEncryptor::initWithSession(*makeSession("ZV7"), ZVEncryptor::publicKeyPath(), repo));
    ZVEncryptor::setPublicKeyPath(QString());
    EXPECT_EQ(ZVEncryptor::publicKeyPath(), installed);

    if (QFileInfo::exists(installed))
        GTEST_SKIP() << "a key is installed on this machine";
    logCapture().clear();
    EXPECT_FALSE(ZVEncryptor::initWithSession(*makeSession("ZV8"), installed, repo));
    EXPECT_TRUE(logCapture().contains("No deployment public key is installed at " + installed));
}

TEST_F(EncryptorTest, FinalNeverReplacesAnExistingDataFile) {
    auto s = makeSession("ZV9");
    ASSERT_FALSE(repo.createDirectoryForSession(*s).value_or(QString()).isEmpty());
    ASSERT_TRUE(zvfixtures::writeFixtureFile(dataFile(*s), "older data"));

    auto w = writer(*s);
    ASSERT_TRUE(w);
    ASSERT_EQ(code(w->Update(page(0))), 0);
    logCapture().clear();
    EXPECT_EQ(code(w->Final()), -1);
    EXPECT_FALSE(w->renamedIntoPlace());
    EXPECT_TRUE(
        logCapture().contains("Failed to move temp session " + tempFile(*s) + " to final session " + dataFile(*s)));
    // Both files are kept: the older one untouched, the new one complete beside it.
    EXPECT_EQ(readAll(dataFile(*s)), "older data");
    EXPECT_EQ(zvfixtures::decryptSessionDataFile(tempFile(*s), keyPair().privateKeyPem), page(0));
    EXPECT_NE(code(w->Final()), 0);
    EXPECT_EQ(code(w->deleteFinalFile()), -1);  // it put nothing in place, so it removes nothing

    // Given up, the writer removes its own temporary file and nothing else.
    w.reset();
    EXPECT_FALSE(QFileInfo::exists(tempFile(*s)));
    EXPECT_EQ(readAll(dataFile(*s)), "older data");
}

TEST_F(EncryptorTest, AWriterRemovesOnlyFilesItWrote) {
    auto s = makeSession("ZV10");
    auto aborted = writer(*s);
    ASSERT_TRUE(aborted);
    ASSERT_EQ(code(aborted->Update(page(0))), 0);
    aborted->abort();
    EXPECT_FALSE(QFileInfo::exists(tempFile(*s)));
    EXPECT_NE(code(aborted->Update(page(1))), 0);
    EXPECT_NE(code(aborted->Final()), 0);

    // Its own final file, while it is still the one it wrote.
    auto w = writer(*s);
    ASSERT_EQ(code(w->Final()), 0);
    EXPECT_EQ(code(w->deleteFinalFile()), 0);
    EXPECT_FALSE(QFileInfo::exists(dataFile(*s)));

    // A file put there by someone else since is left alone.
    auto w2 = writer(*s);
    ASSERT_EQ(code(w2->Final()), 0);
    ASSERT_TRUE(zvfixtures::writeFixtureFile(home() + "/other", "someone else's"));
    ASSERT_EQ(::rename(QFile::encodeName(home() + "/other").constData(), QFile::encodeName(dataFile(*s)).constData()),
              0);
    EXPECT_EQ(code(w2->deleteFinalFile()), ESTALE);
    EXPECT_EQ(readAll(dataFile(*s)), "someone else's");
}

TEST_F(EncryptorTest, AFailingWriteIsReportedAndNothingIsPutInPlace) {
    auto s = makeSession("ZV11");
    std::vector<int32_t> results;
    std::unique_ptr<ZVEncryptor> w;
    {
        FileSizeLimit limit(256 + 100 * 512);
        w = writer(*s);
        ASSERT_TRUE(w);
        for (int i = 0; i < 300; ++i)
            results.push_back(code(w->Update(page(i))));
        results.push_back(code(w->Final()));
    }
    const auto firstFailure = std::find_if(results.begin(), results.end(), [](int32_t r) { return r != 0; });
    ASSERT_NE(firstFailure, results.end());
    EXPECT_EQ(*firstFailure, EFBIG);
    // Every call after the failure fails too, Final included.
    EXPECT_TRUE(std::all_of(firstFailure, results.end(), [](int32_t r) { return r == EFBIG; }));
    EXPECT_EQ(code(w->Update(page(0))), EFBIG);
    EXPECT_EQ(w->Final().error().domain, kZVPosixErrorDomain);
    EXPECT_FALSE(QFileInfo::exists(dataFile(*s)));
    w.reset();
    EXPECT_FALSE(QFileInfo::exists(tempFile(*s)));

    // Not even the wrapped block fits: no writer and no temporary file.
    {
        FileSizeLimit limit(100);
        EXPECT_FALSE(writer(*s));
    }
    EXPECT_FALSE(QFileInfo::exists(tempFile(*s)));
}

TEST_F(EncryptorTest, RenamingNeverReplacesInEitherForm) {
    for (const auto rename : {&ZVFileSystem::renameNoReplace, &ZVFileSystem::renameNoReplaceByLink}) {
        const QString from = home() + "/from", to = home() + "/to";
        ASSERT_TRUE(zvfixtures::writeFixtureFile(from, "new"));
        ASSERT_TRUE(zvfixtures::writeFixtureFile(to, "old"));
        EXPECT_EQ(rename(from, to), EEXIST);
        EXPECT_EQ(readAll(from), "new");
        EXPECT_EQ(readAll(to), "old");
        ASSERT_TRUE(QFile::remove(to));
        EXPECT_EQ(rename(from, to), 0);
        EXPECT_FALSE(QFileInfo::exists(from));
        EXPECT_EQ(readAll(to), "new");
        QFile::remove(to);
    }
}

// Someone who ignores the marks removes a writer's temporary file and puts another file at its
// name: the writer puts nothing in place, and the other file is neither placed nor removed.
TEST_F(EncryptorTest, AWriterWhoseFileWasTakenFromItPutsNothingInPlace) {
    auto s = makeSession("ZV12");
    auto w = writer(*s);
    ASSERT_TRUE(w);
    ASSERT_EQ(code(w->Update(page(0))), 0);
    ASSERT_TRUE(QFile::remove(tempFile(*s)));
    ASSERT_TRUE(zvfixtures::writeFixtureFile(tempFile(*s), "someone else's"));
    logCapture().clear();

    EXPECT_EQ(code(w->Final()), ENOENT);
    EXPECT_FALSE(w->renamedIntoPlace());
    EXPECT_TRUE(logCapture().contains("Failed to move temp session " + tempFile(*s)));
    EXPECT_FALSE(QFileInfo::exists(dataFile(*s)));
    w.reset();
    EXPECT_EQ(readAll(tempFile(*s)), "someone else's");
}

// Both ways of giving an open file its final name (a link of the open file; where links cannot be
// made, a rename once the name is seen to be still its own) place only that file, and never over
// another.
TEST_F(EncryptorTest, PuttingAFileInPlaceTakesOnlyThatFileInEitherForm) {
    using Place = std::function<int(int fd, const QString &from, const QString &to)>;
    const struct {
        const char *name;
        Place place;
    } forms[] = {
        {"link", [](int fd, const QString &, const QString &to) { return ZVFileSystem::linkNoReplace(fd, to); }},
        {"rename",
         [](int fd, const QString &from, const QString &to) {
             ZVFileSystem::Identity identity;
             const int err = ZVFileSystem::identityOf(fd, &identity);
             return err != 0 ? err : ZVFileSystem::renameNoReplaceIfSame(from, to, identity);
         }},
    };
    const QString from = home() + "/from", to = home() + "/to";
    for (const auto &form : forms) {
        SCOPED_TRACE(form.name);
        int fd = -1;
        ASSERT_EQ(ZVFileSystem::createInUse(from, &fd), 0);
        ASSERT_EQ(ZVFileSystem::writeAll(fd, "mine", 4), 0);
        ASSERT_TRUE(zvfixtures::writeFixtureFile(to, "older"));
        EXPECT_EQ(form.place(fd, from, to), EEXIST);
        EXPECT_EQ(readAll(to), "older");
        ASSERT_TRUE(QFile::remove(to));
        ASSERT_TRUE(QFile::remove(from));
        ASSERT_TRUE(zvfixtures::writeFixtureFile(from, "another's"));
        EXPECT_NE(form.place(fd, from, to), 0);
        EXPECT_FALSE(QFileInfo::exists(to));
        ASSERT_TRUE(QFile::remove(from));
        ::close(fd);

        ASSERT_EQ(ZVFileSystem::createInUse(from, &fd), 0);
        ASSERT_EQ(ZVFileSystem::writeAll(fd, "mine", 4), 0);
        EXPECT_EQ(form.place(fd, from, to), 0);
        EXPECT_EQ(readAll(to), "mine");
        ::close(fd);
        QFile::remove(from);
        QFile::remove(to);
    }
}

// A writer killed mid-write leaves "temp_session_data.enc"; one killed while it gave up leaves its
// temporary file moved aside; a header write killed before its rename leaves its new file. The
// next settling of the folder removes them all, but never the temporary file of a writer that
// lives: that one becomes the data file.
TEST_F(EncryptorTest, WhatAWriterThatIsGoneLeftIsRemovedWhenItsFolderIsSettledAndALiveWritersStays) {
    auto s = makeSession("ZV27");
    s->setPageCount(2);
    ASSERT_TRUE(repo.addSession(*s).ok());
    const QString folder = repo.getDirectoryPathForSession(*s).value_or(QString());
    {
        auto gaveUp = writer(*s);
        ASSERT_TRUE(gaveUp);
        ASSERT_TRUE(gaveUp->Update(page(0)).ok());
        const RemovalStopsAfter killed(ZVFileSystem::RemovalStep::MovedAside);
        gaveUp->abort();
    }
    ASSERT_TRUE(zvfixtures::writeFixtureFile(tempFile(*s), QByteArray(800, 't')));  // a killed writer's
    ASSERT_TRUE(zvfixtures::writeFixtureFile(folder + "/.session.dat.Ab12Cd", QByteArray(90, 'h')));
    const QStringList notOurs{".session.dat.toolong7", ".session_data.enc.removing-", "notes"};
    for (const QString &name : notOurs)
        ASSERT_TRUE(zvfixtures::writeFixtureFile(folder + "/" + name, QByteArray(5, 'n')));
    EXPECT_EQ(entriesOf(folder).size(), 4u + notOurs.size());

    auto live = writer(*s);  // replaces the killed writer's file with its own
    ASSERT_TRUE(live);
    ASSERT_TRUE(live->Update(page(0)).ok());
    EXPECT_FALSE(repo.settleDataFile(*s).value_or(true));
    EXPECT_EQ(entriesOf(folder), (QStringList{".session.dat.toolong7", ".session_data.enc.removing-", "notes",
                                              "session.dat", "temp_session_data.enc"}));
    ASSERT_TRUE(live->Update(page(1)).ok());
    ASSERT_TRUE(live->Final().ok());
    EXPECT_TRUE(repo.settleDataFile(*s).value_or(false));
    EXPECT_EQ(QFileInfo(dataFile(*s)).size(), 256 + 2 * 512 + 16);

    // Killed again: nothing is left once the folder is settled.
    ASSERT_TRUE(zvfixtures::writeFixtureFile(tempFile(*s), QByteArray(800, 't')));
    EXPECT_TRUE(repo.settleDataFile(*s).value_or(false));
    EXPECT_FALSE(QFileInfo::exists(tempFile(*s)));
}
