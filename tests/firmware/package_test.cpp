// Firmware package: opening and checking, revision rules, the two boot-loader images, scrambling.
#include "tests/support/fixtures/FirmwareFixtures.h"
#include "zvapiusb/firmware/ZorvalinFirmwareFile.h"
#include "zvapiusb/firmware/ZvCrypto.h"

#include <gtest/gtest.h>

#include <functional>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace zvfixtures;

namespace {

// The object is complete and consistent: both digests are computed from the texts they cover, so
// it opens and passes the integrity check.
QJsonObject goodObject() {
    const QString txt = QString::fromUtf8(sampleTITxt());
    const QString cy = QString::fromUtf8(sampleRowFile());
    QJsonObject o;
    o["version"] = "2";
    o["description"] = "Zorvalin Firmware File";
    o["date"] = qint64(1700000000) * 256;
    o["revision"] = "1.0.7";
    o["md5"] = zvcrypto::md5Sum(txt);
    o["txt"] = txt;
    o["cymd5"] = zvcrypto::md5Sum(cy);
    o["cytxt"] = cy;
    return o;
}

// The JSON text of the object is turned into package bytes with the fixture's package encryption.
QByteArray pack(const QJsonObject &o) { return encryptPackageText(QJsonDocument(o).toJson()); }

}  // namespace

// Invalid means zffWithFile refuses the package; OpensButFails means it opens but
// validateIntegrity is false; Good passes both.
TEST(Package, OpenAndValidateTable) {
    enum Expect { Invalid, OpensButFails, Good };
    struct Case {
        const char *name;
        std::function<void(QJsonObject &)> edit;
        Expect expect;
    };
    const Case cases[] = {
        {"complete", [](QJsonObject &) {}, Good},
        {"without second image",
         [](QJsonObject &o) {
             // Dropping both second-image members is allowed; dropping only the digest is the
             // OpensButFails case below.
             o.remove("cytxt");
             o.remove("cymd5");
         },
         Good},
        {"another version text", [](QJsonObject &o) { o["version"] = "7-beta"; }, Good},
        {"missing description", [](QJsonObject &o) { o.remove("description"); }, Invalid},
        {"missing date", [](QJsonObject &o) { o.remove("date"); }, Invalid},
        {"missing md5", [](QJsonObject &o) { o.remove("md5"); }, Invalid},
        {"second text without its md5", [](QJsonObject &o) { o.remove("cymd5"); }, OpensButFails},
        {"uppercase md5", [](QJsonObject &o) { o["md5"] = o["md5"].toString().toUpper(); }, OpensButFails},
        {"wrong second md5", [](QJsonObject &o) { o["cymd5"] = zvcrypto::md5Sum(QString("x")); }, OpensButFails},
        {"no reset vector line",
         [](QJsonObject &o) {
             // The replacement text has a correct digest but no reset-vector line at 0xFFFE, so
             // only the content check can catch it.
             const QString t = QString::fromUtf8(makeTITxt({{0x8400, "ab"}}));
             o["txt"] = t;
             o["md5"] = zvcrypto::md5Sum(t);
         },
         OpensButFails},
        // Members of the wrong JSON type.
        {"number as revision", [](QJsonObject &o) { o["revision"] = 107; }, Invalid},
        {"number as txt", [](QJsonObject &o) { o["txt"] = 1; }, Invalid},
        {"array as md5", [](QJsonObject &o) { o["md5"] = QJsonArray(); }, Invalid},
        {"null second text", [](QJsonObject &o) { o["cytxt"] = QJsonValue(); }, Invalid},
        {"object as second md5", [](QJsonObject &o) { o["cymd5"] = QJsonObject(); }, Invalid},
        {"text as date", [](QJsonObject &o) { o["date"] = "today"; }, Invalid},
        {"fraction as date", [](QJsonObject &o) { o["date"] = 1.5; }, Invalid},
        {"negative date", [](QJsonObject &o) { o["date"] = -256; }, Invalid},
        {"bool as version", [](QJsonObject &o) { o["version"] = true; }, Invalid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject o = goodObject();
        c.edit(o);
        const auto f = ZorvalinFirmwareFile::zffWithFile(pack(o));
        // Wrong JSON types and missing required members are rejected when the package is opened,
        // not later by the integrity check.
        ASSERT_EQ(f.ok(), c.expect != Invalid);
        if (f) {
            EXPECT_EQ(f->validateIntegrity(), c.expect == Good);
        }
    }
}

TEST(Package, UnreadableBytes) {
    const QByteArray good = pack(goodObject());
    ASSERT_TRUE(ZorvalinFirmwareFile::zffWithFile(good));
    // These are the same JSON bytes encrypted under another key, which cannot be opened.
    const auto wrongKey = zvcrypto::AES256EncryptWithKey(QJsonDocument(goodObject()).toJson(), "another key");
    EXPECT_FALSE(ZorvalinFirmwareFile::zffWithFile(*wrongKey));
    // Cutting off a whole block leaves a length that is a multiple of 16, but the new last block
    // has bad padding; cutting 3 bytes breaks the length itself.
    EXPECT_FALSE(ZorvalinFirmwareFile::zffWithFile(good.left(good.size() - 16)));
    EXPECT_FALSE(ZorvalinFirmwareFile::zffWithFile(good.left(good.size() - 3)));
    EXPECT_FALSE(ZorvalinFirmwareFile::zffWithFile(QByteArray()));
    EXPECT_FALSE(ZorvalinFirmwareFile::zffWithFile(encryptPackageText("not json at all")));
    // Valid JSON is still refused unless the top level is an object.
    EXPECT_FALSE(ZorvalinFirmwareFile::zffWithFile(encryptPackageText("[1,2,3]")));
    // The string contains an invalid UTF-8 sequence.
    EXPECT_FALSE(ZorvalinFirmwareFile::zffWithFile(encryptPackageText("{\"version\":\"\xC3\x28\"}")));
}

TEST(Package, WriterRoundTrip) {
    auto built = ZorvalinFirmwareFile::zffWithTxtFile(sampleTITxt(), sampleRowFile());
    ASSERT_TRUE(built);
    // A package built from text has no revision, and it cannot be written until setRevision is
    // called.
    EXPECT_FALSE(built->zff()) << "no revision yet";
    built.value().setRevision("1.2.3");
    const auto bytes = built->zff();
    ASSERT_TRUE(bytes);
    const auto opened = ZorvalinFirmwareFile::zffWithFile(*bytes);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->validateIntegrity());
    EXPECT_TRUE(opened->isEqualTo(*built));
    EXPECT_EQ(opened->version(), "2");
    EXPECT_EQ(opened->description(), "Zorvalin Firmware File");
    // The stored md5 is the text digest of the TI-TXT source, not of the built image.
    EXPECT_EQ(opened->md5(), zvcrypto::md5Sum(QString::fromUtf8(sampleTITxt())));

    // Text without a reset-vector line is refused when the package is built.
    EXPECT_FALSE(ZorvalinFirmwareFile::zffWithTxtFile(makeTITxt({{0x8400, "ab"}}), {}));
    // Either form of the reset-vector line passes the text check.
    EXPECT_TRUE(ZorvalinFirmwareFile::zffWithTxtFile("@FFFE\n00 84\nq\n", {}));
    EXPECT_TRUE(ZorvalinFirmwareFile::zffWithTxtFile("@0FFFE\n00 84\nq\n", {}));
    auto plain = ZorvalinFirmwareFile::zffWithTxtFile(sampleTITxt(), {});
    // Without row text, there is no second image and cymd5 is a null string.
    EXPECT_FALSE(plain->hasCyFirmware());
    EXPECT_TRUE(plain->cymd5().isNull());
}

// Each row gives a revision text, whether it parses, the parsed bytes, and whether a package with
// that revision builds a main image; for example, 1.0.6 does not build one while 1.0.7 does.
TEST(Package, RevisionRules) {
    struct Case {
        const char *revision;
        bool parses;
        uint8_t v[3];
        bool ownBootLoader;
    };
    const Case cases[] = {
        {"1.0.6", true, {1, 0, 6}, false},
        {"1.0.7", true, {1, 0, 7}, true},
        {"0.0.7", true, {0, 0, 7}, true},
        {"1.1.0", true, {1, 1, 0}, true},
        {"107", true, {1, 0, 7}, true},
        {"2.-1.0", true, {2, 255, 0}, false},
        {"128.128.6", true, {128, 128, 6}, true},
        {"1.128.7", true, {1, 128, 7}, false},
        {"1.0", false, {}, false},
        {"1.0.0.1", false, {}, false},
        {"1.0.1000", false, {}, false},
        {"a.b.c", false, {}, false},
        {"1..7", false, {}, false},
        {"", false, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.revision);
        // The bytes start as 9s, so a failed parse is visible as bytes that were never written.
        uint8_t v[3] = {9, 9, 9};
        EXPECT_EQ(zvversion_from_string(c.revision, v) == 0, c.parses);
        if (c.parses) {
            EXPECT_EQ(QByteArray(reinterpret_cast<char *>(v), 3), QByteArray(reinterpret_cast<const char *>(c.v), 3));
        }
        auto f = ZorvalinFirmwareFile::zffWithFile(samplePackage(c.revision));
        ASSERT_TRUE(f);
        // Without an accepted revision, binAddr is 0xFFFFFFFF and both bin and
        // encodeDataForRevision fail.
        EXPECT_EQ(f->binAddr(), c.ownBootLoader ? 0x8400u : 0xFFFFFFFFu);
        EXPECT_EQ(f->bin().ok(), c.ownBootLoader);
        EXPECT_EQ(f->encodeDataForRevision("x").ok(), c.ownBootLoader);
    }
    uint8_t v[3] = {1, 2, 3};
    // "12" is too short; the parse fails with -1 and sets all three bytes to 0xFF.
    EXPECT_EQ(zvversion_from_string("12", v), -1);
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(v), 3), QByteArray("\xFF\xFF\xFF"));
    v[0] = 1;
    EXPECT_EQ(zvversion_from_string("1.2.3.4", v), -1);
    EXPECT_EQ(v[0], 1) << "a bad text of valid length leaves the bytes alone";
    // A leading minus followed by digits counts as an integer, which is how "2.-1.0" parses with
    // -1 stored as 255.
    EXPECT_TRUE(is_valid_int("-12"));
    EXPECT_FALSE(is_valid_int("-"));
    EXPECT_FALSE(is_valid_int("1a"));
    const uint8_t a[3] = {9, 1, 2}, b[3] = {1, 0, 7};
    EXPECT_EQ(zff_zv_version_compare(a, b), 256 + 2 - 7);
}

TEST(Package, MainImageGoldenBytes) {
    auto f = ZorvalinFirmwareFile::zffWithFile(samplePackage("1.0.7"));
    const auto bin = f->bin();
    ASSERT_TRUE(bin);
    // The image is 0x1C000 bytes starting at address 0x8400, so it covers 0x8400 up to 0x243FF.
    ASSERT_EQ(bin->size(), 0x1C000);
    const auto blocks = sampleMainBlocks();
    EXPECT_EQ(bin->mid(0, 300), blocks.at(0x8400)) << "address 0x8400 is the first byte";
    // Address 0x10000 lies 0x7C000 - 0x74400 = 0x7C00 bytes into the image, because offsets are
    // addresses minus 0x8400.
    EXPECT_EQ(bin->mid(0x10000 - 0x8400, 40), blocks.at(0x10000));
    // The reset vector at 0xFFFE holds the bytes 00 84.
    EXPECT_EQ(bin->mid(0xFFFE - 0x8400, 2), QByteArray("\x00\x84", 2));
    // Addresses the text does not name hold 3F at even and FF at odd addresses.
    EXPECT_EQ(bin->mid(300, 4).toHex(), "3fff3fff");
    // The last two bytes are at an even and an odd address, so they are 3f then ff.
    EXPECT_EQ(bin->mid(0x1C000 - 2).toHex(), "3fff");

    // A block that starts below the image keeps only its part from 0x8400 on.
    QByteArray straddle(32, 0);
    for (int k = 0; k < 32; ++k)
        straddle[k] = char(k);
    // The 32-byte block at 0x83F0 begins 16 bytes below the image start.
    auto g = ZorvalinFirmwareFile::zffWithTxtFile(makeTITxt({{0x83F0, straddle}, {0xFFFE, "ab"}}), {});
    g.value().setRevision("1.0.7");
    // Bytes 16 to 31 land at 0x8400 to 0x840F; 0x8410 and 0x8411 are unnamed, so they hold the
    // fill 3f ff.
    EXPECT_EQ(g->bin()->left(18), straddle.mid(16) + QByteArray("\x3f\xff", 2));
}

TEST(Package, SecondImageGoldenBytes) {
    auto f = ZorvalinFirmwareFile::zffWithFile(samplePackage("1.0.7", true));
    ASSERT_TRUE(f->hasCyFirmware());
    // The sample row text starts its image at 512, and its rows fill the image bytes 0 to 255 in
    // order.
    EXPECT_EQ(f->cybinAddr(), 512u);
    const auto cy = f->cybin();
    ASSERT_TRUE(cy);
    EXPECT_EQ(cy->size(), 130560);
    EXPECT_EQ(uint8_t((*cy)[0]), 0);
    EXPECT_EQ(uint8_t((*cy)[255]), 255);
    EXPECT_EQ(uint8_t((*cy)[256]), 0) << "after the four rows";

    // A row of array 1 lands 0x10000 further on.
    auto g = ZorvalinFirmwareFile::zffWithTxtFile(
        sampleTITxt(), makeRowFile({{0, 2, QByteArray(16, 'a')}, {1, 0, QByteArray(16, 'b')}}));
    EXPECT_EQ(g->cybinAddr(), 32u);
    // Array 1's row 0 lies 0x10000 past array 0's row 0, and the image begins at cybinAddr 32, so
    // those bytes sit at index 0x10000 - 32.
    EXPECT_EQ(g->cybin()->mid(0x10000 - 32, 16), QByteArray(16, 'b'));
    // Rows before the first row's offset are dropped from the image.
    auto h = ZorvalinFirmwareFile::zffWithTxtFile(
        sampleTITxt(), makeRowFile({{0, 4, QByteArray(8, 'c')}, {0, 1, QByteArray(8, 'd')}}));
    EXPECT_EQ(h->cybinAddr(), 32u);
    // Row 4 comes first and fixes the start at 32; row 1 lies before that start and is dropped, so
    // zero follows the 'c' bytes instead of 'd'.
    EXPECT_EQ(h->cybin()->left(9), QByteArray(8, 'c') + QByteArray(1, '\0'));
}

// In every case, building the package still succeeds, and only the broken image fails to build;
// the other image is unaffected.
TEST(Package, ImagesOutsideTheirBufferBuildNothing) {
    struct Case {
        const char *name;
        QByteArray txt;
        QByteArray rows;
    };
    // These lines supply the reset vector, so the TI-TXT cases fail only because of the lines that
    // follow them.
    const QByteArray vec = "@FFFE\n00 84\n";
    const Case cases[] = {
        {"TI-TXT block past the buffer", vec + "@243F0\n" + QByteArray("00 ").repeated(17) + "\nq\n", {}},
        {"TI-TXT address far away", vec + "@FFFFFFF0\n00\nq\n", {}},
        {"TI-TXT address too long", vec + "@100000000\n00\nq\n", {}},
        {"TI-TXT malformed data", vec + "@8400\n0G\nq\n", {}},
        {"TI-TXT data before any address", "00 11\n@FFFE\n00 84\nq\n", {}},
        {"row past the buffer", {}, makeRowFile({{1, 0x1000, QByteArray(16, 'x')}})},
        {"row of array 2", {}, makeRowFile({{2, 0, QByteArray(16, 'x')}})},
        {"row with a bad checksum", {}, "04A611931100\n" + makeRowLine({0, 0, "ab"}, true) + "\n"},
        {"row length disagrees", {}, "04A611931100\n:000000000501020304\n"},
        {"header without rows", {}, "04A611931100\n"},
        {"last row without line end", {}, makeRowFile({{0, 0, "ab"}}).chopped(1)},
        {"empty row text", {}, " "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty txt means the sample text is used, so only the row text is broken.
        const QByteArray txt = c.txt.isEmpty() ? sampleTITxt() : c.txt;
        auto f = ZorvalinFirmwareFile::zffWithTxtFile(txt, c.rows);
        ASSERT_TRUE(f);
        f.value().setRevision("1.0.7");
        if (!c.txt.isEmpty()) {
            EXPECT_FALSE(f->bin());
        }
        if (!c.rows.isEmpty()) {
            EXPECT_TRUE(f->bin());
            EXPECT_FALSE(f->cybin());
            // A failed second image also leaves cybinAddr at 0xFFFFFFFF.
            EXPECT_EQ(f->cybinAddr(), 0xFFFFFFFFu);
        }
    }
}

TEST(Package, EncodeDataTwiceGivesTheDataBack) {
    const QByteArray data = QByteArray("firmware bytes ").repeated(100);
    const QByteArray once = ZorvalinFirmwareFile::encodeData(data);
    EXPECT_EQ(once.size(), data.size());
    EXPECT_NE(once, data);
    // Scrambling is its own inverse and keeps the length, so a second pass restores the data.
    EXPECT_EQ(ZorvalinFirmwareFile::encodeData(once), data);
}
