// Writing firmware images for the module's own boot loader, against an in-memory partition store.
#include "tests/support/emulator/EmulatorPartitionStore.h"
#include "tests/support/fixtures/FirmwareFixtures.h"
#include "zvapiusb/firmware/ZorvalinFirmwareFile.h"
#include "zvapiusb/firmware/ZorvalinPartitionWriter.h"
#include "zvapiusb/firmware/ZvCrypto.h"
#include "zvapiusb/firmware/ZvFirmwareError.h"

#include "tests/firmware/MainThreadSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <future>

using namespace zvfixtures;
using namespace zvapiusb;
using namespace std::chrono_literals;
using zvtest::PartitionStore;

namespace {

QByteArray qb(const std::vector<uint8_t> &v) {
    return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size()));
}
// Copies the bytes out, so the vector stays valid after the QByteArray is gone.
std::vector<uint8_t> vec(const QByteArray &b) { return std::vector<uint8_t>(b.begin(), b.end()); }

// Reads up to the first four bytes as a little-endian number, so the bytes 00 84 00 00 give
// 0x8400; a shorter array simply contributes fewer bytes and an empty one gives 0.
uint32_t le32(const QByteArray &b) {
    uint32_t v = 0;
    for (int k = 0; k < 4 && k < b.size(); ++k)
        v |= uint32_t(uint8_t(b[k])) << (8 * k);
    return v;
}

// A partition channel straight onto the store: answers at once, on the caller's thread. It can be
// unplugged after a number of commands: that command gets no answer and the port reads as closed.
class StorePartitionChannel : public PartitionChannel {
public:
    StorePartitionChannel(std::shared_ptr<PartitionStore> store, QString model, QString bsl)
        : m_store(std::move(store)), m_model(std::move(model)), m_bsl(std::move(bsl)) {}
    bool isPortOpen() const override { return m_open; }
    QString modelName() const override { return m_model; }
    QString zvBslRevision() const override { return m_bsl; }
    void unplugAfter(int commands) { m_unplugAfter = commands; }
    int commandsSent() const { return m_sent; }

    // A closed port refuses before the command is counted. Once the count passes m_unplugAfter,
    // the command is reported as sent but answer is never called, and the port closes. With
    // unplugAfter(0) the very first command is swallowed this way; with the default of -1 nothing
    // is ever dropped.
    bool sendPartitionCommand(PartitionCommand command, const QByteArray &parameter, Answer answer) override {
        if (!m_open)
            return false;
        const int n = ++m_sent;
        if (m_unplugAfter >= 0 && n > m_unplugAfter) {
            m_open = false;
            return true;
        }
        const PartitionStore::Result r = run(command, parameter);
        answer(r.status, qb(r.payload));
        return true;
    }

private:
    // Open and Flag take only the first parameter byte (0 when the parameter is empty) and Seek
    // reads a little-endian offset. FWInfo, and any command not handled here, gets status -1 with
    // no payload.
    PartitionStore::Result run(PartitionCommand command, const QByteArray &parameter) {
        const uint8_t byte = parameter.isEmpty() ? 0 : uint8_t(parameter[0]);
        switch (command) {
        case PartitionCommand::Open:
            return m_store->activate(byte);
        case PartitionCommand::Seek:
            return m_store->seek(le32(parameter));
        case PartitionCommand::Tell:
            return m_store->tell();
        case PartitionCommand::Read:
            return m_store->read();
        case PartitionCommand::Write:
            return m_store->write(vec(parameter));
        case PartitionCommand::Erase:
            return m_store->erase();
        case PartitionCommand::Flag:
            return m_store->setFlag(byte);
        case PartitionCommand::FWInfo:
            break;
        }
        return {-1, {}};
    }

    std::shared_ptr<PartitionStore> m_store;
    QString m_model;
    QString m_bsl;
    std::atomic<bool> m_open{true};
    std::atomic<int> m_sent{0};
    // Stays -1 until unplugAfter is called, which disables the unplug check.
    int m_unplugAfter = -1;
};

// One store shared by the channel and the test, so every assertion can inspect exactly what the
// writer sent through the channel.
struct Rig {
    std::shared_ptr<PartitionStore> store = std::make_shared<PartitionStore>();
    std::shared_ptr<StorePartitionChannel> channel;
    std::unique_ptr<ZorvalinPartitionWriter> writer;

    explicit Rig(QString model = "ZV", QString bsl = "1.0.0") {
        channel = std::make_shared<StorePartitionChannel>(store, model, bsl);
        writer = std::make_unique<ZorvalinPartitionWriter>(channel, 50ms);
        // A no-op progress callback, so progress reports go nowhere during tests.
        writer->setProgress([](const char *) {});
    }

    // Partition 4 holds one descriptor page per partition: page n is parsed as the descriptor for
    // partition n.
    std::shared_ptr<ZorvalinFWPartitionInformation> descriptor(int n) const {
        return zvfixtures::firmwareDescriptor(qb(store->page(4, uint32_t(n))));
    }
};

// Dereferences without checking, so the sample package must always parse; second selects the
// variant that also carries the second image.
ZorvalinFirmwareFile package(const QString &revision = "1.0.7", bool second = false) {
    return *ZorvalinFirmwareFile::zffWithFile(samplePackage(revision, second));
}

}  // namespace

TEST(Writer, PrepareWritesScrambledImageDescriptorAndFlag) {
    Rig rig;
    auto pkg = package();
    ASSERT_EQ(statusOf(rig.writer->_performPrepareFirmwareUpdate(pkg)), 0);

    const QByteArray bin = *pkg.bin();
    const QByteArray scrambled = ZorvalinFirmwareFile::encodeData(bin);
    // Only the image's own length is compared, because the store keeps the rest of the partition's
    // bytes beyond it.
    EXPECT_EQ(qb(rig.store->contents(1)).left(bin.size()), scrambled);
    EXPECT_EQ(rig.store->pageWrites(), 224 + 2) << "image pages plus the descriptor twice";
    // The image is 114688 bytes, and 114688 / 512 = 224 full pages, which is where 224 comes from
    // in both counts.
    EXPECT_EQ(rig.store->pageReads(), 224 + 1);

    const auto d = rig.descriptor(1);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->pending());
    EXPECT_EQ(d->partitionID(), 1u);
    // Because 114688 is an exact multiple of 512, the last-page remainder below is 0.
    EXPECT_EQ(d->dataLength(), 114688u);
    EXPECT_EQ(d->dataFullPage(), 224u);
    EXPECT_EQ(d->dataLastPage(), 0u);
    // The expected values below show the descriptor carrying digests of both the plain and the
    // scrambled bytes, so either form can be checked.
    EXPECT_EQ(d->dataAddr(), 0x8400u);
    EXPECT_EQ(d->dataRevision(), "1.0.7");
    EXPECT_EQ(d->dataDecodedMD5(), zvcrypto::md5Sum(bin));
    EXPECT_EQ(d->dataEncodedMD5(), zvcrypto::md5Sum(scrambled));
    EXPECT_GT(d->dataDate().ticks(), zvapiusb::ZorvalinTime::fromSecondsSince1970(1.6e9).ticks());
    EXPECT_EQ(rig.store->flagByte(), 0x01);
    // Partition 3 must still read as 256 pages of 0xFF.
    EXPECT_EQ(qb(rig.store->contents(3)), QByteArray(256 * 512, char(0xFF))) << "second partition untouched";
    EXPECT_EQ(rig.store->openPartition(), -1) << "left closed";
}

TEST(Writer, ModuleNeedingTheSecondImageGetsPartitionThreeAndCombinedFlag) {
    // This model and boot loader revision fall on the needs-second-image side of the table tested
    // near the end of the file.
    Rig rig("ZVPRIME", "2.0.0");
    auto pkg = package("1.1.0", true);
    ASSERT_EQ(statusOf(rig.writer->_performPrepareFirmwareUpdate(pkg)), 0);
    const QByteArray cy = *pkg.cybin();
    EXPECT_EQ(qb(rig.store->contents(3)).left(cy.size()), ZorvalinFirmwareFile::encodeData(cy));
    const auto d3 = rig.descriptor(3);
    EXPECT_FALSE(d3->pending());
    EXPECT_EQ(d3->dataAddr(), 512u);
    // 130560 = 255 * 512, so this image also ends on a page boundary and its last-page remainder
    // is 0.
    EXPECT_EQ(d3->dataLength(), 130560u);
    EXPECT_EQ(d3->dataLastPage(), 0u);
    EXPECT_EQ(d3->dataRevision(), "1.1.0");
    EXPECT_FALSE(rig.descriptor(1)->pending());
    // Matches flagByte(1, true) from the rules test: the combined flag for partition 1 plus the
    // second image.
    EXPECT_EQ(rig.store->flagByte(), 0x31);

    // A package without a second image keeps the combined flag and leaves partition 3 alone.
    Rig plain("Zv Prime", "2.1.0");
    auto noCy = package("1.1.0", false);
    ASSERT_EQ(statusOf(plain.writer->_performPrepareFirmwareUpdate(noCy)), 0);
    EXPECT_EQ(plain.store->flagByte(), 0x31);
    // Length 0 means partition 3's descriptor was never filled in.
    EXPECT_TRUE(plain.descriptor(3)->dataLength() == 0);
}

TEST(Writer, FailuresLeaveTheDescriptorPending) {
    struct Case {
        const char *name;
        std::function<void(Rig &)> fault;
        int status;
    };
    // Each fault is injected into a fresh Rig before the write. unplugAfter(1000) lets the first
    // 1000 commands through and swallows the 1001st, which lands inside the 224-page image.
    const Case cases[] = {
        {"error reply on page 100", [](Rig &r) { r.store->failWriteOnPage(1, 100, -323); }, -323},
        {"bad read-back", [](Rig &r) { r.store->corruptReadBack(1); }, -1},
        {"unplugged mid-image", [](Rig &r) { r.channel->unplugAfter(1000); }, -4365},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.fault(rig);
        auto pkg = package();
        EXPECT_EQ(statusOf(rig.writer->_performPrepareFirmwareUpdate(pkg)), c.status);
        const auto d = rig.descriptor(1);
        ASSERT_TRUE(d);
        EXPECT_TRUE(d->pending());
        // The full length is already present while the descriptor is still pending, so the
        // descriptor is written before the image and only marked complete at the end.
        EXPECT_EQ(d->dataLength(), 114688u);
        EXPECT_FALSE(rig.store->flagByte().has_value());
        // After an unplug the store cannot be reached to close the partition, so the closed check
        // applies only while the port is still open.
        if (rig.channel->isPortOpen()) {
            EXPECT_EQ(rig.store->openPartition(), -1) << "partition closed";
        }
    }
}

TEST(Writer, RefusesBeforeTouchingTheModule) {
    struct Case {
        const char *name;
        QString model, bsl;
        QByteArray zff;
    };
    // The row file's only row holds data the second image cannot be built from. The revision is
    // then set so that the first image is still accepted on its own.
    auto brokenSecond = ZorvalinFirmwareFile::zffWithTxtFile(sampleTITxt(), makeRowFile({{3, 0, "ab"}})).value();
    brokenSecond.setRevision("1.0.7");
    const Case cases[] = {
        {"revision without an own-boot-loader image", "ZV", "1.0.0", samplePackage("1.0.6")},
        {"second image needed but cannot be built", "ZVPRIME", "2.0.0", *brokenSecond.zff()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.model, c.bsl);
        auto pkg = *ZorvalinFirmwareFile::zffWithFile(c.zff);
        EXPECT_EQ(statusOf(rig.writer->_performPrepareFirmwareUpdate(pkg)), -1);
        // No command at all reaches the channel, so the refusal happens before the module is
        // touched.
        EXPECT_EQ(rig.channel->commandsSent(), 0);
    }
    // A module that does not need the second image takes the same package.
    Rig old("ZV", "2.0.0");
    auto pkg = *ZorvalinFirmwareFile::zffWithFile(*brokenSecond.zff());
    EXPECT_EQ(statusOf(old.writer->_performPrepareFirmwareUpdate(pkg)), 0);
}

TEST(Writer, DescriptorMustCarryMarkAndPartitionId) {
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        Rig rig;
        // Starts from the store's initial descriptor page and alters one byte per variant.
        QByteArray page = qb(rig.store->page(4, 1));
        if (variant == 0)
            page[0] = 'X';  // no mark
        else if (variant == 1)
            page[6] = 3;  // another partition's record
        else
            page[7] = 1;  // not a firmware descriptor
        rig.store->setPage(4, 1, vec(page));
        auto pkg = package();
        EXPECT_EQ(statusOf(rig.writer->_performPrepareFirmwareUpdate(pkg)), -1);
        EXPECT_EQ(qb(rig.store->page(4, 1)), page) << "nothing written back";
        // Zero writes shows the check happens before any page, image or descriptor, is written.
        EXPECT_EQ(rig.store->pageWrites(), 0);
    }
    Rig rig;
    // Only a limited number of descriptor pages exist, so partition 9's seek fails with -1.
    EXPECT_EQ(statusOf(rig.writer->_performReadPartitionInfo(9)), -1) << "seek past the descriptor pages";
    const auto info = rig.writer->_performReadPartitionInfo(3);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)->partitionID(), 3u);
}

TEST(Writer, FileLengthsAndPadding) {
    Rig rig;
    const QByteArray data = QByteArray(513, 'd');
    // 513 bytes fill one 512-byte page plus 1 byte, giving the 2 page writes checked next.
    ASSERT_EQ(statusOf(rig.writer->_performWriteFile(data, 2)), 0);
    EXPECT_EQ(rig.store->pageWrites(), 2);
    // The partial last page is padded with 511 zero bytes.
    EXPECT_EQ(qb(rig.store->page(2, 1)), QByteArray(1, 'd') + QByteArray(511, '\0'));
    ASSERT_EQ(statusOf(rig.writer->_openPart(2)), 0);
    // Reading by length returns exactly 513 bytes, dropping the padding.
    EXPECT_EQ(rig.writer->_readFilePartLength(513).value(), data);
    // After reading two pages the position is page 2.
    EXPECT_EQ(rig.writer->_tellPart().value(), 2u);
    EXPECT_EQ(statusOf(rig.writer->_closePart()), 0);

    Rig empty;
    // Empty data writes no image pages, so every page count in the descriptor is 0.
    EXPECT_EQ(statusOf(empty.writer->_performWriteBinaryData(QByteArray(), 0x8400, "1.0.7", 1)), 0);
    EXPECT_EQ(empty.store->pageWrites(), 2) << "only the descriptor, twice";
    const auto d = empty.descriptor(1);
    EXPECT_EQ(d->dataLength(), 0u);
    EXPECT_EQ(d->dataFullPage(), 0u);
    EXPECT_EQ(d->dataLastPage(), 0u);
}

TEST(Writer, ClosedPortAndModuleRules) {
    Rig rig;
    rig.channel->unplugAfter(0);
    // The first open is sent and swallowed by the unplug, so it ends with a different status from
    // the later calls.
    EXPECT_EQ(statusOf(rig.writer->_openPart(1)), -4365) << "sent, never answered";
    // The port now reads as closed, so each later call fails with -4100 without sending anything.
    EXPECT_EQ(statusOf(rig.writer->_openPart(1)), -4100);
    EXPECT_EQ(statusOf(rig.writer->_seekPart(0)), -4100);
    EXPECT_FALSE(rig.writer->_readPagePart());
    EXPECT_EQ(statusOf(rig.writer->_tellPart()), -4100);

    EXPECT_EQ(ZorvalinPartitionWriter::_fwIntegerFromVersion("1.1.0"), 0x010100);
    // A two-part version, and a part of 255, both give 0. A non-numeric third part is read as 0,
    // so "2.0.x" gives 0x020000.
    EXPECT_EQ(ZorvalinPartitionWriter::_fwIntegerFromVersion("1.1"), 0);
    EXPECT_EQ(ZorvalinPartitionWriter::_fwIntegerFromVersion("1.255.0"), 0);
    EXPECT_EQ(ZorvalinPartitionWriter::_fwIntegerFromVersion("2.0.x"), 0x020000);
    EXPECT_EQ(ZorvalinPartitionWriter::_fwIntegerFromVersion("XX"), 0);
    struct Need {
        const char *model, *bsl;
        bool needs;
    };
    // A ZVPRIME or "Zv Prime" module needs the second image only when its boot loader revision is
    // at least 2.0.0. An unparseable revision, 1.9.9, or the plain ZV model does not.
    for (const Need &n : {Need{"ZVPRIME", "XX", false}, Need{"ZVPRIME", "2.0.0", true}, Need{"Zv Prime", "3.1.4", true},
                          Need{"ZVPRIME", "1.9.9", false}, Need{"ZV", "2.0.0", false}}) {
        Rig r(n.model, n.bsl);
        EXPECT_EQ(r.writer->_needsCyFirmware(), n.needs) << n.model << " " << n.bsl;
    }
    EXPECT_EQ(ZorvalinPartitionWriter::flagByte(1, true), 0x31);
    EXPECT_EQ(ZorvalinPartitionWriter::flagByte(1, false), 0x01);
}

TEST(Writer, AsynchronousOperationsAndTheirRefusals) {
    QTemporaryDir dir;
    const QString good = dir.filePath("good.zff"), bad = dir.filePath("bad.zff"), broken = dir.filePath("broken.zff");
    auto save = [](const QString &path, const QByteArray &bytes) {
        QFile f(path);
        // An ASSERT inside the lambda only returns from the lambda, not from the test.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    save(good, samplePackage("1.0.7"));
    save(bad, "not a package");
    // The declared md5 of "0" does not match the content, so this package is expected to fail its
    // integrity check.
    save(broken, encryptPackageText(
                     R"({"version":"2","description":"d","date":1,"revision":"1.0.7","md5":"0","txt":"@FFFE\n"})"));

    // Ensures an application object exists, which main-thread delivery needs.
    updatetest::app();
    Rig rig;
    using W = ZorvalinPartitionWriter;
    struct Refusal {
        const char *name;
        ZvResult<W::Operation> result;
        const char *domain;
        std::int64_t code;
    } refusals[] = {
        {"no path", W::prepareFirmwareUpdate(rig.channel, QString(), {}, 50ms), kZvFirmwareErrorDomain,
         ZvFirmwareErrorPackageUnreadable},
        {"missing", W::prepareFirmwareUpdate(rig.channel, dir.filePath("missing.zff"), {}, 50ms),
         kZvFirmwareErrorDomain, ZvFirmwareErrorPackageUnreadable},
        {"not a package", W::prepareFirmwareUpdate(rig.channel, bad, {}, 50ms), kZvFirmwareErrorDomain,
         ZvFirmwareErrorPackageInvalid},
        {"fails its integrity check", W::writeFirmware(rig.channel, broken, {}, 50ms), kZvFirmwareErrorDomain,
         ZvFirmwareErrorPackageIntegrity},
        {"no data", W::writeFile(rig.channel, QByteArray(), 2, {}, 50ms), kZvFirmwareErrorDomain,
         ZvFirmwareErrorArgument},
        {"too long", W::writeFile(rig.channel, QByteArray(128000, 'x'), 2, {}, 50ms), kZvFirmwareErrorDomain,
         ZvFirmwareErrorArgument},
        {"no descriptor", W::writePartitionInfo(rig.channel, nullptr, {}, 50ms), kZvFirmwareErrorDomain,
         ZvFirmwareErrorArgument},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.result.error().domain, r.domain);
        EXPECT_EQ(r.result.error().code, r.code);
    }
    EXPECT_EQ(rig.channel->commandsSent(), 0);

    // Each operation answers once, on the main thread.
    const auto descriptor = rig.descriptor(1);
    struct Start {
        const char *name;
        std::function<ZvResult<W::Operation>(W::Done)> start;
    } starts[] = {
        {"writeFile", [&](W::Done d) { return W::writeFile(rig.channel, QByteArray(600, 'f'), 2, d, 50ms); }},
        {"writePartitionInfo", [&](W::Done d) { return W::writePartitionInfo(rig.channel, descriptor, d, 50ms); }},
        {"writeFirmware", [&](W::Done d) { return W::writeFirmware(rig.channel, good, d, 50ms); }},
        {"prepareFirmwareUpdate", [&](W::Done d) { return W::prepareFirmwareUpdate(rig.channel, good, d, 50ms); }},
    };
    for (const Start &start : starts) {
        SCOPED_TRACE(start.name);
        updatetest::Answer<W::Step> answer;
        ASSERT_TRUE(start.start(answer.callback()));
        // Waits for the single Done answer; the Step value inside it must indicate success.
        ASSERT_TRUE(answer.wait());
        EXPECT_TRUE(*answer.result);
        EXPECT_TRUE(answer.onMainThread);
    }
    // The ZV model gets the flag without the second-image bit, matching flagByte(1, false).
    EXPECT_EQ(rig.store->flagByte(), 0x01);

    updatetest::Answer<ZvResult<W::Descriptor>> read;
    ASSERT_TRUE(W::readPartitionInfo(rig.channel, 1, read.callback(), 50ms));
    ASSERT_TRUE(read.wait());
    ASSERT_TRUE(*read.result);
    EXPECT_TRUE(read.onMainThread);
    // The revision read back is the one the good package just wrote.
    EXPECT_EQ(std::dynamic_pointer_cast<ZorvalinFWPartitionInformation>(read.result->value())->dataRevision(), "1.0.7");

    rig.channel->unplugAfter(0);
    // The dropped open leaves the port closed. The asynchronous start below is therefore refused
    // at once with the closed-port status instead of returning an operation.
    EXPECT_EQ(statusOf(rig.writer->_openPart(1)), -4365);
    const auto closed = W::prepareFirmwareUpdate(rig.channel, good, {}, 50ms);
    ASSERT_FALSE(closed) << "port closed";
    EXPECT_EQ(statusOf(closed), -4100);
}
