/*
 * Reads, checks, builds and writes encrypted firmware packages, and turns their texts into flash
 * images. A package is AES-256 encrypted JSON. It carries a TI-TXT text for the main processor, an
 * optional row-file text for the second processor, MD5 sums, a revision, a version, a description
 * and a date. Loading assigns the members only after every field has passed its type check;
 * checkIntegrity then compares the texts against their sums. bin and cybin build their images on
 * first request and cache them. setRevision drops the main image, because whether that image may
 * be built depends on the revision.
 */
#include "zvapiusb/firmware/ZorvalinFirmwareFile.h"

#include "zvapiusb/firmware/RowFileReader.h"
#include "zvapiusb/firmware/TITextReader.h"
#include "zvapiusb/firmware/ZvCrypto.h"
#include "zvapiusb/firmware/ZvFirmwareError.h"
#include "zvapiusb/transport/ZvLog.h"
#include "zvconfig.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringDecoder>

#include <algorithm>
#include <cstring>
#include <vector>

using zvapiusb::firmwareError;
using zvapiusb::within;
using zvapiusb::ZvResult;

namespace {

zvapiusb::ZvError invalidPackage(std::string why) {
    return firmwareError(zvapiusb::ZvFirmwareErrorPackageInvalid, std::move(why));
}

zvapiusb::ZvError noImage(std::string why) { return firmwareError(zvapiusb::ZvFirmwareErrorNoImage, std::move(why)); }

std::string tooOldForOwnBootLoader(const QString &revision) {
    return "revision \"" + revision.toStdString() + "\" is older than the module's own boot loader takes";
}

// The key is taken with its configured length, not up to a terminating zero.
QByteArrayView packageKey() {
    return QByteArrayView(zvconfig::kFirmwarePackageKey, qsizetype(zvconfig::kFirmwarePackageKeyLength));
}

// The message is passed as an argument of "%s", so percent signs in it are not read as format
// directives.
void logLine(const char *message) { zvapiusb::zvLogWarning("%s", message); }

std::optional<QString> strictUtf8(const QByteArray &bytes) {
    // The stateless decoder reports any invalid or truncated sequence through hasError.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    // An empty input decodes to a null QString. It is made empty and non-null so that callers can
    // use isNull to mean absent.
    if (text.isNull())
        text = QLatin1String("");
    return text;
}

bool ownBootLoaderRule(const QString &revision) {
    uint8_t v[3];
    const QByteArray text = revision.toUtf8();
    if (revision.isNull() || zvversion_from_string(text.constData(), v) != 0)
        return false;
    // Combines the second and third parsed bytes. For example, {x, 0, 7} gives 7 and is accepted,
    // and {x, 128, 7} gives 32775 and is refused. A null revision or one that does not parse is
    // refused.
    const unsigned n = unsigned(v[1]) * 256 + v[2];
    return n >= 7 && n <= 32774;
}

}  // namespace

// ---- opening and checking -------------------------------------------------------------------

ZvResult<ZorvalinFirmwareFile> ZorvalinFirmwareFile::zffWithFile(const QByteArray &zffBytes) {
    ZorvalinFirmwareFile f;
    if (auto loaded = f._tryLoadFromZff(zffBytes); !loaded) {
        logLine("Could not load firmware file! Invalid format!");
        return loaded.error();
    }
    return f;
}

ZvResult<ZorvalinFirmwareFile> ZorvalinFirmwareFile::openChecked(const QString &path) {
    const std::string where = path.toStdString();
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return firmwareError(zvapiusb::ZvFirmwareErrorPackageUnreadable,
                             "opening " + where + ": " + file.errorString().toStdString());
    // The size is checked before readAll, so an oversized file is never loaded into memory.
    if (file.size() > kMaxPackageFileSize)
        return firmwareError(zvapiusb::ZvFirmwareErrorPackageUnreadable, where + " is too large for a firmware file");
    auto package = zffWithFile(file.readAll());
    if (!package)
        return within(package.error(), "opening " + where);
    if (auto intact = package->checkIntegrity(); !intact)
        return within(intact.error(), "checking " + where);
    return package;
}

ZvResult<void> ZorvalinFirmwareFile::_tryLoadFromZff(const QByteArray &zffBytes) {
    const auto plain = zvcrypto::AES256DecryptWithKeyBytes(zffBytes, packageKey());
    if (!plain)
        return firmwareError(zvapiusb::ZvFirmwareErrorPackageInvalid, "decrypting the package with the package key",
                             plain.error());
    // The decoded string is discarded; the check only guarantees that the JSON parser sees valid
    // UTF-8.
    if (!strictUtf8(*plain))
        return invalidPackage("the package text is not UTF-8");
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(*plain, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return invalidPackage("the package text is not a JSON object");
    const QJsonObject o = doc.object();

    // Every member must have the type the package format gives it.
    std::string wrong;
    auto text = [&o, &wrong](const char *key, QString &out, bool required) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined()) {
            if (required)
                wrong = std::string("no \"") + key + "\"";
            // A missing optional member leaves out null. A missing required member records the
            // reason in wrong.
            return !required;
        }
        if (!v.isString()) {
            wrong = std::string("\"") + key + "\" is not a string";
            return false;
        }
        out = v.toString();
        // An empty JSON string is stored as empty and non-null, so a present member is never
        // mistaken for an absent one.
        if (out.isNull())
            out = QLatin1String("");
        return true;
    };
    QString version, description, revision, md5, txt, cymd5, cytxt;
    if (!text("version", version, true) || !text("description", description, true) ||
        !text("revision", revision, true) || !text("md5", md5, true) || !text("txt", txt, true) ||
        !text("cymd5", cymd5, false) || !text("cytxt", cytxt, false))
        return invalidPackage(wrong);
    const QJsonValue d = o.value(QLatin1String("date"));
    if (!d.isDouble())
        return invalidPackage("no \"date\" number");
    // A non-integral number such as 1.5 gives -1 and is refused. The double comparison also
    // catches values that toInteger rounds.
    const qint64 date = d.toInteger(-1);
    if (date < 0 || double(date) != d.toDouble())
        return invalidPackage("\"date\" is not a non-negative integer");

    // Members are assigned only after every check has passed, so a failed load leaves the object
    // unchanged.
    m_version = version;
    m_description = description;
    m_revision = revision;
    m_md5 = md5;
    m_txt = txt;
    m_cymd5 = cymd5;
    m_cytxt = cytxt;
    m_date = quint64(date);
    // The cached images belonged to the previous texts and revision, so they are cleared together
    // with the second image's start.
    m_bin.reset();
    m_cybin.reset();
    m_cybinAddr = kNoAddress;
    return ZvResult<void>::success();
}

bool ZorvalinFirmwareFile::_validateTITxtFile(const QString &txt) {
    // This is a plain substring test anywhere in the text; either spelling of the address line is
    // accepted.
    return txt.contains(QLatin1String("@0FFFE")) || txt.contains(QLatin1String("@FFFE"));
}

bool ZorvalinFirmwareFile::_validateMD5() const {
    if (zvcrypto::md5Sum(m_txt) != m_md5)
        return false;
    // Without a second text, the second sum is not checked at all. With one, its sum must be
    // present and match.
    if (!m_cytxt.isNull() && (m_cymd5.isNull() || zvcrypto::md5Sum(m_cytxt) != m_cymd5))
        return false;
    return true;
}

bool ZorvalinFirmwareFile::validateIntegrity() const { return _validateTITxtFile(m_txt) && _validateMD5(); }

ZvResult<void> ZorvalinFirmwareFile::checkIntegrity() const {
    if (!_validateTITxtFile(m_txt))
        return firmwareError(zvapiusb::ZvFirmwareErrorPackageIntegrity, "the TI-TXT has no reset vector line");
    if (!_validateMD5())
        return firmwareError(zvapiusb::ZvFirmwareErrorPackageIntegrity, "a text does not match its MD5 sum");
    return ZvResult<void>::success();
}

void ZorvalinFirmwareFile::setRevision(const QString &r) {
    // Only the main image depends on the revision; the second image's cache is kept.
    m_revision = r;
    m_bin.reset();
}

// ---- building a package ---------------------------------------------------------------------

ZvResult<ZorvalinFirmwareFile> ZorvalinFirmwareFile::zffWithTxtFile(const QByteArray &txtFile,
                                                                    const QByteArray &cypressFile) {
    const auto txt = strictUtf8(txtFile);
    // An empty second file decodes to an empty, valid text. Because m_cytxt is assigned only for a
    // non-empty file, it stays null in that case.
    const auto cy = strictUtf8(cypressFile);
    if (!txt || !cy || !_validateTITxtFile(*txt)) {
        logLine("Invalid TI text file!");
        return firmwareError(zvapiusb::ZvFirmwareErrorText,
                             !txt || !cy ? "a text is not UTF-8" : "the TI-TXT has no reset vector line");
    }
    ZorvalinFirmwareFile f;
    f.m_txt = *txt;
    if (!cypressFile.isEmpty())
        f.m_cytxt = *cy;
    f._calculateMD5();
    f.m_version = QStringLiteral("2");
    // Milliseconds are scaled by 256/1000; for example, 1000 ms becomes 256. No revision is set
    // here, so zff refuses until setRevision has been called.
    f.m_date = quint64(QDateTime::currentMSecsSinceEpoch()) * 256 / 1000;
    f.m_description = QStringLiteral("Zorvalin Firmware File");
    return f;
}

void ZorvalinFirmwareFile::_calculateMD5() {
    m_md5 = zvcrypto::md5Sum(m_txt);
    m_cymd5 = m_cytxt.isNull() ? QString() : zvcrypto::md5Sum(m_cytxt);
}

ZvResult<QByteArray> ZorvalinFirmwareFile::zff() const {
    // These are the members a freshly built package may still lack; the revision is the usual one.
    if (m_txt.isNull() || m_version.isNull() || m_revision.isNull()) {
        logLine("No text, version or revision... This a major problem...");
        return firmwareError(zvapiusb::ZvFirmwareErrorArgument, "writing a package without text, version or revision");
    }
    QJsonObject o;
    o.insert(QStringLiteral("version"), m_version);
    o.insert(QStringLiteral("description"), m_description.isNull() ? QLatin1String("") : m_description);
    o.insert(QStringLiteral("date"), qint64(m_date));
    o.insert(QStringLiteral("revision"), m_revision);
    o.insert(QStringLiteral("md5"), m_md5);
    o.insert(QStringLiteral("txt"), m_txt);
    // The second processor's members are written only when its text exists, which mirrors how they
    // are loaded.
    if (!m_cytxt.isNull()) {
        o.insert(QStringLiteral("cymd5"), m_cymd5);
        o.insert(QStringLiteral("cytxt"), m_cytxt);
    }
    // Compact JSON is encrypted with the same key that _tryLoadFromZff decrypts with.
    return zvcrypto::AES256EncryptWithKeyBytes(QJsonDocument(o).toJson(QJsonDocument::Compact), packageKey());
}

bool ZorvalinFirmwareFile::isEqualTo(const ZorvalinFirmwareFile &other) const {
    // Only the persisted members are compared; the cached images are not.
    return m_revision == other.m_revision && m_version == other.m_version && m_md5 == other.m_md5 &&
           m_cymd5 == other.m_cymd5 && m_description == other.m_description && m_date == other.m_date &&
           m_txt == other.m_txt && m_cytxt == other.m_cytxt;
}

// ---- images ---------------------------------------------------------------------------------

bool ZorvalinFirmwareFile::allowsOwnBootLoader() const { return ownBootLoaderRule(m_revision); }

quint32 ZorvalinFirmwareFile::binAddr() const { return allowsOwnBootLoader() ? kBinAddress : kNoAddress; }

ZvResult<QByteArray> ZorvalinFirmwareFile::bin() const {
    // A cached image is returned even if it was built under a revision that setRevision has since
    // cleared away.
    if (m_bin)
        return *m_bin;
    if (!allowsOwnBootLoader())
        return noImage(tooOldForOwnBootLoader(m_revision));
    // Read and check every block before anything is placed: the MSP430 address is the buffer
    // offset, and data outside the buffer builds nothing.
    const QByteArray text = m_txt.toUtf8();
    std::vector<TITextBlock> blocks;
    TITextReader reader(text);
    while (reader.moreDataToRead()) {
        TITextBlock block;
        if (reader.readTI_TextFile(block, 1024) != 0)
            return noImage("the TI-TXT is malformed at line " + std::to_string(reader.errorLine()));
        // The sum is taken in 64 bits so that a large address cannot wrap past the buffer-size
        // test.
        if (uint64_t(block.address) + block.data.size() > kBinBufferSize)
            return noImage("the TI-TXT places data beyond the main processor's memory");
        if (!block.data.empty())
            blocks.push_back(std::move(block));
    }
    // Only the part of the buffer from kBinAddress on is kept, so only that part is made. It
    // starts at an even address: the fill still reads 3F at even and FF at odd addresses.
    QByteArray image = zvcrypto::dataWithLengthInitU16(kBinBufferSize - kBinAddress, 0xFF3F).value();
    for (const TITextBlock &b : blocks) {
        // A block that starts below kBinAddress is clipped. For example, 8 bytes at kBinAddress-4
        // copy their last 4 bytes to image offset 0. Blocks lying wholly below it copy nothing,
        // and later blocks overwrite earlier ones where they overlap.
        const uint64_t begin = std::max<uint64_t>(b.address, kBinAddress);
        const uint64_t end = uint64_t(b.address) + b.data.size();
        if (begin < end)
            std::memcpy(image.data() + (begin - kBinAddress), b.data.data() + (begin - b.address), size_t(end - begin));
    }
    m_bin = image;
    return image;
}

ZvResult<void> ZorvalinFirmwareFile::_createCyBinary() const {
    if (m_cytxt.isNull())
        return noImage("the package has no second processor's firmware");
    const QByteArray text = m_cytxt.toUtf8();
    RowFileReader reader(text);
    QByteArrayView line;
    if (reader.readLine(line) != RowFileReader::Line)
        return noImage("the row file is empty");
    RowFileHeader header;
    (void)RowFileReader::parseHeader(line, header);  // the header's values are not needed

    std::optional<quint32> start;
    struct Placed {
        quint32 offset;
        std::vector<uint8_t> data;
    };
    std::vector<Placed> rows;
    RowFileRow row;
    RowFileReader::ReadResult r;
    while ((r = reader.readLine(line)) == RowFileReader::Line) {
        if (line.isEmpty())
            continue;
        if (RowFileReader::parseRowData(line, row) != 0) {
            logLine("Error parsing Cypress file row");
            return noImage("a row of the row file is malformed");
        }
        // A row's place comes from the file: one that lands outside the buffer builds nothing.
        const quint64 offset = quint64(row.arrayId) * 0x10000 + quint64(row.rowNumber) * row.length;
        if (offset + row.length > kCyBufferSize) {
            logLine("Error parsing Cypress file row");
            return noImage("a row of the row file lies beyond the second processor's memory");
        }
        rows.push_back({quint32(offset), std::move(row.data)});
        if (rows.size() == 1)
            start = quint32(quint64(row.rowNumber) * row.length);
    }
    // A final line without a line end fails the whole build rather than being taken as a row.
    if (r == RowFileReader::EndAlreadyReached) {
        logLine("Error reading Cypress file");
        return noImage("the row file's last line has no line end");
    }
    // With no rows, start stays empty. A start at or beyond the buffer size would leave no image.
    if (!start || *start >= kCyBufferSize)
        return noImage("the row file has no rows");
    // The image is the buffer from the start offset to its end; rows before it are dropped.
    QByteArray image(kCyBufferSize - *start, '\0');
    for (const Placed &p : rows) {
        // Rows that begin before the start are clipped as in bin; rows wholly before it are
        // dropped.
        const quint64 begin = std::max<quint64>(p.offset, *start);
        const quint64 end = quint64(p.offset) + p.data.size();
        if (begin < end)
            std::memcpy(image.data() + (begin - *start), p.data.data() + (begin - p.offset), size_t(end - begin));
    }
    // The address and the image are cached together, so a failed build leaves both unset.
    m_cybinAddr = *start;
    m_cybin = image;
    return ZvResult<void>::success();
}

ZvResult<QByteArray> ZorvalinFirmwareFile::cybin() const {
    if (!m_cybin) {
        if (auto built = _createCyBinary(); !built)
            return built.error();
    }
    return *m_cybin;
}

quint32 ZorvalinFirmwareFile::cybinAddr() const {
    // A failed build leaves kNoAddress, and the error itself is not reported here.
    if (m_cybinAddr == kNoAddress)
        (void)_createCyBinary();  // kNoAddress stays when it cannot be built
    return m_cybinAddr;
}

// ---- scrambling -----------------------------------------------------------------------------

QByteArray ZorvalinFirmwareFile::encodeData(const QByteArray &data) {
    // A fresh RC4 state per call makes the output depend only on the input. Because RC4 XORs a
    // keystream, applying encodeData twice restores the input.
    rc4_state state;
    rc4_init(&state, reinterpret_cast<const uint8_t *>(zvconfig::kFirmwareScrambleKey),
             int16_t(zvconfig::kFirmwareScrambleKeyLength));
    // The output has exactly the input's length.
    QByteArray out(data.size(), Qt::Uninitialized);
    rc4_crypt(&state, reinterpret_cast<const uint8_t *>(data.constData()), reinterpret_cast<uint8_t *>(out.data()),
              uint32_t(data.size()));
    return out;
}

ZvResult<QByteArray> ZorvalinFirmwareFile::encodeDataForRevision(const QByteArray &data) const {
    // Scrambling follows the same revision rule as bin, so neither is produced for a revision that
    // rule refuses.
    if (!allowsOwnBootLoader())
        return noImage(tooOldForOwnBootLoader(m_revision));
    return encodeData(data);
}
