// Firmware download against the mock cloud's file server: which packages of a listing are kept,
// and which folder addresses are refused.
#include "zvservices/engine/ZVFirmwareDownloader.h"

#include "tests/cloud/CloudTestSupport.h"
#include "tests/engine/StoreProbe.h"
#include "tests/support/fixtures/FirmwareFixtures.h"
#include "tests/support/systemfakes/LogRecorder.h"
#include "tests/support/testutils/EventLoopWait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace zvservices;
using namespace zvtest;

namespace {

// Preferences fake whose server file address is whatever the test last put in fileUrl. Setting
// fileUrl before runDownload is how each test points the downloader at a folder on the mock
// server, or at an address it must refuse.
class FirmwarePreferences : public FakePreferences {
public:
    QString fileUrl;
    QString getServerFileUrl() override { return fileUrl; }
};

// The cloud tests' fixture brings the one mock cloud of the program, reset for each test.
class FirmwareDownload : public CloudTest {
protected:
    // The base SetUp runs first so the mock cloud is reset before anything is stored on it. The
    // firmware folder is only a path under the temporary home and is not created here, which lets
    // later tests check that a refused or failed run never creates it. fileUrl stays empty until a
    // test sets it.
    void SetUp() override {
        CloudTest::SetUp();
        ASSERT_TRUE(home.isValid());
        fwPrefs = std::make_shared<FirmwarePreferences>();
        folder = home.path() + "/ZvServices/FIRMWARE";
        downloader = ZVFirmwareDownloader::create(folder);
        downloader->setPrefMgr(fwPrefs);
    }

    // A status other than 201 is a fatal failure reported with the path. Being an ASSERT inside a
    // helper, it leaves only this helper, and the calling test goes on.
    void put(const std::string &path, const QByteArray &bytes) {
        ASSERT_EQ(mock->request("PUT", path, bytes.toStdString()).status, 201) << path;
    }
    std::string base() { return mock->baseUrl(); }

    // Starts one download and spins the event loop until the callback has filled the report. It
    // also checks that the callback ran on the application's main thread. If waitFor gives up, a
    // default report comes back so the caller's checks fail on its fields instead of crashing on
    // an empty optional.
    ZVFirmwareDownloadReport runDownload() {
        std::optional<ZVFirmwareDownloadReport> report;
        bool onMainThread = false;
        downloader->download([&](const ZVFirmwareDownloadReport &r) {
            report = r;
            onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        });
        EXPECT_TRUE(waitFor([&] { return report.has_value(); }));
        EXPECT_TRUE(onMainThread);
        return report.value_or(ZVFirmwareDownloadReport{});
    }

    // Every entry of the firmware folder, hidden ones too.
    QStringList folderEntries() {
        // Hidden entries are included so that dot-prefixed temporary names show up in the
        // comparisons. Sorting by name makes the list comparable with a sorted expectation.
        return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    // The paths of the file server's GET requests, in order.
    QStringList fileRequests() {
        // Reads the mock's request log and keeps only GETs under /files/, in log order. This lets
        // a test see exactly which addresses the downloader fetched, and that a refused run
        // fetched none.
        QStringList paths;
        for (const auto &v : parseArray(mock->requestLog())) {
            const QJsonObject entry = v.toObject();
            if (entry["method"].toString() == "GET" && entry["path"].toString().startsWith("/files/"))
                paths.append(entry["path"].toString());
        }
        return paths;
    }

    // The temporary home is removed with the fixture, so each test starts with no firmware folder.
    QTemporaryDir home;
    QString folder;
    std::shared_ptr<FirmwarePreferences> fwPrefs;
    std::shared_ptr<ZVFirmwareDownloader> downloader;
};

// The listing mixes a duplicate, a non-package file, an upper-case A element, links pointing above
// or outside the folder, a package the server lacks, a truncated package, and a name without a
// version. Only zorvalin_1_2_3.zff may be kept. Links to 5_0_0 and 6_0_0 are fetched by their name
// from the listed folder, where the server has nothing, so they land in notKept. The copies stored
// at the places those links point are never requested.
TEST_F(FirmwareDownload, KeepsOnlyTheValidPackageOfAHostileListing) {
    const QByteArray package = zvfixtures::samplePackage("1.0.7");
    const QByteArray listing = QStringLiteral("<?xml version=\"1.0\"?>\n<html><body>\n"
                                              "<a href=\"zorvalin_1_2_3.zff\">zorvalin_1_2_3.zff</a>\n"
                                              "<a href=\"zorvalin_1_2_3.zff\">the same again</a>\n"
                                              "<a href=\"release-notes.txt\">notes</a>\n"
                                              "<A href=\"zorvalin_2_0_0.zff\">upper case</A>\n"
                                              "<a href=\"../\">parent folder</a>\n"
                                              "<a href=\"../zorvalin_5_0_0.zff\">a package above the folder</a>\n"
                                              "<a href=\"%1/elsewhere/zorvalin_6_0_0.zff\">absolute</a>\n"
                                              "<a href=\"zorvalin_7_0_0.zff\">missing</a>\n"
                                              "<a href=\"zorvalin_8_0_0.zff\">damaged</a>\n"
                                              "<a href=\"zorvalin_firmware.txt\">the word, no package</a>\n"
                                              "</body></html>\n")
                                   .arg(QString::fromStdString(base()))
                                   .toUtf8();
    put("/files/fw/", listing);
    put("/files/fw/zorvalin_1_2_3.zff", package);
    put("/files/fw/zorvalin_2_0_0.zff", package);
    put("/files/zorvalin_5_0_0.zff", package);
    put("/files/elsewhere/zorvalin_6_0_0.zff", package);
    // The package minus its last 7 bytes is fetched but must not be kept, so 8_0_0 ends up in
    // notKept and not in the folder.
    put("/files/fw/zorvalin_8_0_0.zff", package.left(package.size() - 7));
    // The address ends in a slash, so it names the folder itself, and its listing is the first
    // GET.
    fwPrefs->fileUrl = QString::fromStdString(base() + "/files/fw/");

    const ZVFirmwareDownloadReport report = runDownload();
    EXPECT_TRUE(report.error.isEmpty()) << report.error.toStdString();
    // 2_0_0 is on the server, but its link is in an upper-case A element, so it appears in no list
    // of the report and is never requested.
    EXPECT_EQ(report.kept, QStringList({"zorvalin_1_2_3.zff"}));
    EXPECT_EQ(report.notKept,
              QStringList({"zorvalin_5_0_0.zff", "zorvalin_6_0_0.zff", "zorvalin_7_0_0.zff", "zorvalin_8_0_0.zff"}));
    EXPECT_EQ(report.ignoredLinks, QStringList({"zorvalin_firmware.txt"}));
    ASSERT_EQ(folderEntries(), QStringList({"zorvalin_1_2_3.zff"}));
    QFile kept(folder + "/zorvalin_1_2_3.zff");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), package);
    // The "../" link must not make the downloader write a file one level above the firmware
    // folder.
    EXPECT_FALSE(QFile::exists(home.path() + "/ZvServices/zorvalin_5_0_0.zff"));
    // Every package came from the folder, the duplicate once; nothing from where links pointed.
    EXPECT_EQ(fileRequests(), QStringList({"/files/fw/", "/files/fw/zorvalin_1_2_3.zff", "/files/fw/zorvalin_5_0_0.zff",
                                           "/files/fw/zorvalin_6_0_0.zff", "/files/fw/zorvalin_7_0_0.zff",
                                           "/files/fw/zorvalin_8_0_0.zff"}));

    // The next start fetches only what is still missing.
    ASSERT_TRUE(mock->reset());
    // The local folder survives the mock's reset, so the second run finds the package already
    // present, reports it as alreadyThere, and does not request it again.
    const ZVFirmwareDownloadReport again = runDownload();
    EXPECT_EQ(again.alreadyThere, QStringList({"zorvalin_1_2_3.zff"}));
    EXPECT_TRUE(again.kept.isEmpty());
    EXPECT_FALSE(fileRequests().contains("/files/fw/zorvalin_1_2_3.zff"));
    EXPECT_EQ(folderEntries(), QStringList({"zorvalin_1_2_3.zff"}));
}

TEST_F(FirmwareDownload, KeepsAPackageOnlyFromAWholeAnswerWithStatus200) {
    const QByteArray package = zvfixtures::samplePackage("1.0.7");
    const struct {
        const char *query;
        bool kept;
    } cases[] = {{"", true},          {"?status=203", false}, {"?status=206", false}, {"?status=500", false},
                 {"?cut=100", false}, {"?status=404", false}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        // n is bumped in the name before dir reads it. So the first case is zorvalin_3_0_0.zff
        // listed in /files/status1/, and the last is zorvalin_3_0_5.zff in /files/status6/, giving
        // each case its own listing folder.
        const std::string name = "zorvalin_3_0_" + std::to_string(n++) + ".zff";
        const std::string dir = "/files/status" + std::to_string(n) + "/";
        put(dir, QByteArray::fromStdString("<a href=\"" + name + "\"/>"));
        put(dir + name + c.query, package);
        fwPrefs->fileUrl = QString::fromStdString(base() + dir);
        const ZVFirmwareDownloadReport report = runDownload();
        EXPECT_EQ(report.kept.size(), c.kept ? 1 : 0);
        EXPECT_EQ(QFile::exists(folder + "/" + QString::fromStdString(name)), c.kept);
    }
    // Nothing but the one good package, and no temporary file left behind.
    EXPECT_EQ(folderEntries(), QStringList({"zorvalin_3_0_0.zff"}));
}

// Three addresses (http, ftp and empty) are each tried with both download and downloadFirmware.
// Each of the 6 calls must be refused and logged once, which gives the count of 6. No folder is
// created and no file request is sent.
TEST_F(FirmwareDownload, RefusesAPlainHttpAddressAndLogsIt) {
    LogRecorder log;
    for (const char *address : {"http://files.example/ZvServices/firmware/", "ftp://127.0.0.1/fw/", ""}) {
        SCOPED_TRACE(address);
        fwPrefs->fileUrl = QString::fromLatin1(address);
        const ZVFirmwareDownloadReport report = runDownload();
        EXPECT_TRUE(report.error.startsWith("Firmware folder address refused")) << report.error.toStdString();
        std::optional<ZVFirmwarePackageOutcome> outcome;
        downloader->downloadFirmware("zorvalin_1_2_3.zff", [&](ZVFirmwarePackageOutcome o) { outcome = o; });
        ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));
        EXPECT_EQ(*outcome, ZVFirmwarePackageOutcome::Refused);
    }
    EXPECT_EQ(log.count("Firmware folder address refused"), 6);
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(fileRequests().isEmpty());
}

TEST_F(FirmwareDownload, AListingThatCannotBeFetchedIsLoggedAndSkipped) {
    LogRecorder log;
    // Nothing was stored at this path, so the listing GET gets a 404. The exact error text is
    // checked both in the report and as a single log line.
    fwPrefs->fileUrl = QString::fromStdString(base() + "/files/nothing-here/");
    const ZVFirmwareDownloadReport report = runDownload();
    EXPECT_EQ(report.error, "Error getting directory listing. Error: HTTP status 404");
    EXPECT_EQ(log.count("Error getting directory listing. Error: HTTP status 404"), 1);
    EXPECT_FALSE(QFileInfo::exists(folder));
}

// A download cut short by a crash leaves its new file under a hidden name (this version's and
// earlier versions' forms): the next run removes it and keeps the packages and anything else.
TEST_F(FirmwareDownload, WhatAnInterruptedDownloadLeftIsRemovedByTheNextRun) {
    // The listing names a single package, so the run's only work besides cleanup is fetching
    // zorvalin_1_2_3.zff.
    const QByteArray package = zvfixtures::samplePackage("1.0.7");
    put("/files/fw/", "<a href=\"zorvalin_1_2_3.zff\">zorvalin_1_2_3.zff</a>\n");
    put("/files/fw/zorvalin_1_2_3.zff", package);
    fwPrefs->fileUrl = QString::fromStdString(base() + "/files/fw/");
    // The folder is made in advance so the leftovers can be planted before the first run.
    ASSERT_TRUE(QDir().mkpath(folder));
    // The leftovers are hidden names carrying a random suffix or a .part- suffix, and only they
    // must go. The others are a hidden file without a package name, a real package name, and a
    // visible .part- file, and all of them must stay.
    const QStringList leftovers = {".zorvalin_1_2_3.zff.Ab3xY9", ".zorvalin_2_0_0.zff.part-Q1w2E3"};
    const QStringList others = {".notes", "zorvalin_0_9_0.zff", "zorvalin_0_9_0.zff.part-Q1w2E3"};
    for (const QString &name : leftovers + others) {
        QFile f(folder + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Each planted file holds only the first 100 bytes of a package, so none of them is a
        // whole package.
        f.write(package.left(100));
    }
    LogRecorder log;
    const ZVFirmwareDownloadReport report = runDownload();
    EXPECT_EQ(report.kept, QStringList({"zorvalin_1_2_3.zff"}));
    QStringList expected = others;
    expected << "zorvalin_1_2_3.zff";
    // Sorted to match the name order that folderEntries returns.
    expected.sort();
    EXPECT_EQ(folderEntries(), expected);
    EXPECT_EQ(log.count("What interrupted downloads left in the firmware folder is removed"), 1);
    QFile kept(folder + "/zorvalin_1_2_3.zff");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), package);
}

// A download that another program is writing (its package whole under its hidden name, not yet
// in place) is no leftover: the run here leaves it and says so. Once that program is gone (killed),
// the next run removes what it left.
TEST_F(FirmwareDownload, ADownloadUnderWayInAnotherProcessIsLeftAloneUntilItIsGone) {
    put("/files/fw/", "<html><body>no packages today</body></html>\n");
    fwPrefs->fileUrl = QString::fromStdString(base() + "/files/fw/");
    ASSERT_TRUE(QDir().mkpath(folder));
    // The test goes on only after the probe prints "ready". After that, exactly one hidden name of
    // the form dot, package name, dot and six letters or digits must exist.
    StoreProbe downloading({"hold-write", folder + "/zorvalin_1_2_3.zff"});
    ASSERT_EQ(downloading.line(), "ready");
    const QStringList underWay = folderEntries();
    ASSERT_EQ(underWay.filter(QRegularExpression("^\\.zorvalin_1_2_3\\.zff\\.[A-Za-z0-9]{6}$")).size(), 1);

    LogRecorder log;
    // The listing has no links, so this run downloads nothing and only its cleanup decision is
    // tested. It must leave the folder untouched and log that the folder is in use.
    EXPECT_TRUE(runDownload().error.isEmpty());
    EXPECT_EQ(folderEntries(), underWay);
    EXPECT_EQ(log.count("The firmware folder is in use"), 1);
    EXPECT_EQ(log.count("What interrupted downloads left in the firmware folder is removed"), 0);

    downloading.kill();
    // With the writing process killed, the same hidden file now counts as a leftover. It is
    // removed, leaving the folder empty, and the removal is logged once.
    EXPECT_TRUE(runDownload().error.isEmpty());
    EXPECT_EQ(folderEntries(), QStringList());
    EXPECT_EQ(log.count("What interrupted downloads left in the firmware folder is removed"), 1);
}

}  // namespace
