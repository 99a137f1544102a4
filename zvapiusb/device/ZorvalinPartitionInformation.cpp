/*
 * Converts partition descriptor records between the 512-byte page stored on the device and the
 * partition_info_t struct, reading and writing each field at a fixed little-endian offset, and
 * wraps the struct in value classes. partitionInfoWithData parses a page and picks the firmware
 * subclass when part_type is 2. data() serializes the struct again, so copy() and hash() both go
 * through a full page round trip. The firmware subclass edits fields in place, keeps the page
 * counts in step with data_length, and renders the revision, digests and date as text.
 */
#include "zvapiusb/device/ZorvalinPartitionInformation.h"

#include "zvapiusb/protocol/ZorvalinVersionText.h"

#include <QHash>

#include <cstdio>
#include <cstring>

namespace {

// The mark has no terminating zero; every compare and copy uses exactly six bytes.
constexpr char kMark[6] = {'F', 'T', 'A', 'B', 'L', 'E'};

// Builds the value byte by byte, so the host's byte order and the alignment of p do not matter;
// bytes 34 12 read as uint16_t give 0x1234.
template <typename T>
T getLE(const uint8_t *p) {
    T v = 0;
    for (size_t k = 0; k < sizeof(T); ++k)
        v |= T(p[k]) << (8 * k);
    return v;
}

// Writes the low byte first; the narrowing cast keeps only bits 8k to 8k+7 of each shift.
template <typename T>
void putLE(uint8_t *p, T v) {
    for (size_t k = 0; k < sizeof(T); ++k)
        p[k] = uint8_t(v >> (8 * k));
}

// Gives 32 lowercase hex characters for the 16 bytes.
QString hex16(const uint8_t *b) {
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(b), 16).toHex());
}

// Only text of exactly 32 characters is considered, and anything rejected leaves dst unchanged.
void setHex16(uint8_t *dst, const QString &text) {
    const QByteArray latin = text.toLatin1();
    if (latin.size() != 32)
        return;
    const QByteArray bytes = QByteArray::fromHex(latin);
    // fromHex skips characters that are not hex, so comparing the re-encoded bytes with the
    // lowercased input rejects such text; uppercase digits still pass.
    if (bytes.size() == 16 && bytes.toHex() == latin.toLower())
        std::memcpy(dst, bytes.constData(), 16);
}

}  // namespace

int partition_info_init(partition_info_t *pi) {
    std::memset(pi, 0, sizeof *pi);
    std::memcpy(pi->reserved, kMark, 6);
    pi->part_id = 0xFF;
    pi->data_status = 1;
    return 0;
}

// A null page, one shorter than six bytes, or any other first six bytes gives -1.
int partition_info_verify(const uint8_t *page, size_t pageLength) {
    return (page && pageLength >= 6 && std::memcmp(page, kMark, 6) == 0) ? 0 : -1;
}

int partition_info_from_page(partition_info_t *pi, const uint8_t *page, size_t pageLength) {
    // The 72-byte length check runs first, so a page that has the mark but is shorter than a
    // record is rejected and *pi is left untouched.
    if (pageLength < kPartitionInfoSize || partition_info_verify(page, pageLength) != 0)
        return -1;
    std::memcpy(pi->reserved, page, 6);
    pi->part_id = page[6];
    pi->part_type = page[7];
    pi->part_size = getLE<uint32_t>(page + 8);
    pi->data_status = page[12];
    std::memcpy(pi->data_rev, page + 13, 3);
    pi->data_addr = getLE<uint32_t>(page + 16);
    pi->data_length = getLE<uint32_t>(page + 20);
    pi->data_full_page = getLE<uint16_t>(page + 24);
    pi->data_last_page = getLE<uint16_t>(page + 26);
    std::memcpy(pi->data_e_md5, page + 28, 16);
    std::memcpy(pi->data_d_md5, page + 44, 16);
    // Bytes 60 to 63 are skipped on read and stay zero on write.
    pi->data_date = getLE<uint64_t>(page + 64);
    return 0;
}

int partition_info_to_page(const partition_info_t *pi, uint8_t page[kPartitionPageSize]) {
    // Zeroing first is what leaves bytes 60 to 63 and 72 to 511 empty; the buffer must hold all
    // 512 bytes.
    std::memset(page, 0, kPartitionPageSize);
    std::memcpy(page, pi->reserved, 6);
    page[6] = pi->part_id;
    page[7] = pi->part_type;
    putLE(page + 8, pi->part_size);
    page[12] = pi->data_status;
    std::memcpy(page + 13, pi->data_rev, 3);
    putLE(page + 16, pi->data_addr);
    putLE(page + 20, pi->data_length);
    putLE(page + 24, pi->data_full_page);
    putLE(page + 26, pi->data_last_page);
    std::memcpy(page + 28, pi->data_e_md5, 16);
    std::memcpy(page + 44, pi->data_d_md5, 16);
    putLE(page + 64, pi->data_date);
    return 0;
}

// ---- ZorvalinPartitionInformation -----------------------------------------------------------

ZorvalinPartitionInformation::ZorvalinPartitionInformation() {
    (void)partition_info_init(&m_pi);  // always 0
}

std::shared_ptr<ZorvalinPartitionInformation>
ZorvalinPartitionInformation::partitionInfoWithData(const QByteArray &page) {
    // Left uninitialized because a successful parse assigns every field.
    partition_info_t pi;
    if (partition_info_from_page(&pi, reinterpret_cast<const uint8_t *>(page.constData()), size_t(page.size())) != 0)
        return nullptr;
    if (pi.part_type == 2)
        return std::make_shared<ZorvalinFWPartitionInformation>(pi);
    // make_shared cannot reach the protected constructor, so the object is built with new.
    return std::shared_ptr<ZorvalinPartitionInformation>(new ZorvalinPartitionInformation(pi));
}

std::shared_ptr<ZorvalinPartitionInformation> ZorvalinPartitionInformation::copy() const {
    // The page is built from the stored reserved bytes, so after setPi without the mark this
    // returns null, and the class follows the current part_type rather than this object's class.
    return partitionInfoWithData(data());
}

QString ZorvalinPartitionInformation::partitionType() const {
    switch (m_pi.part_type) {
    case 1:
        return QStringLiteral("data");
    case 2:
        return QStringLiteral("firmware");
    case 3:
        return QStringLiteral("info");
    default:
        return QStringLiteral("unknown");
    }
}

QByteArray ZorvalinPartitionInformation::data() const {
    QByteArray page(kPartitionPageSize, '\0');
    (void)partition_info_to_page(&m_pi, reinterpret_cast<uint8_t *>(page.data()));
    return page;
}

// Hashes the serialized page, so two objects with equal fields hash alike whatever their class.
size_t ZorvalinPartitionInformation::hash() const { return qHash(data()); }

QString ZorvalinPartitionInformation::description() const {
    return QStringLiteral("Partition %1 type %2 size %3").arg(partitionID()).arg(partitionType()).arg(partitionSize());
}

// ---- ZorvalinFWPartitionInformation ---------------------------------------------------------

QString ZorvalinFWPartitionInformation::dataRevision() const {
    char text[12];
    (void)string_from_zvversion(
        uint32_t(m_pi.data_rev[0]) | uint32_t(m_pi.data_rev[1]) << 8 | uint32_t(m_pi.data_rev[2]) << 16, text);
    return QString::fromLatin1(text);
}

void ZorvalinFWPartitionInformation::setDataRevision(const QString &revision) {
    // A bad text of wrong length stores FF FF FF; another bad text leaves the bytes as they were.
    (void)zvversion_from_string(revision.toUtf8().constData(), m_pi.data_rev);
}

void ZorvalinFWPartitionInformation::setDataLength(quint64 length) {
    // The page counts come from the clamped value and keep only their low 16 bits; a length of
    // 1300 gives 2 full pages and 276 bytes in the last page.
    const uint32_t n = length > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(length);
    m_pi.data_length = n;
    m_pi.data_full_page = uint16_t(n / kPartitionPageSize);
    m_pi.data_last_page = uint16_t(n % kPartitionPageSize);
}

QString ZorvalinFWPartitionInformation::dataEncodedMD5() const { return hex16(m_pi.data_e_md5); }
void ZorvalinFWPartitionInformation::setDataEncodedMD5(const QString &t) { setHex16(m_pi.data_e_md5, t); }
QString ZorvalinFWPartitionInformation::dataDecodedMD5() const { return hex16(m_pi.data_d_md5); }
void ZorvalinFWPartitionInformation::setDataDecodedMD5(const QString &t) { setHex16(m_pi.data_d_md5, t); }

QString ZorvalinFWPartitionInformation::description() const {
    char addr[16];
    // At least five uppercase hex digits with zero padding: 0x1A00 prints as 01A00.
    std::snprintf(addr, sizeof addr, "%05X", unsigned(m_pi.data_addr));
    // The three-argument arg fills %1 to %3, each later single arg fills the lowest marker left,
    // and the last call fills %7 to %9.
    return ZorvalinPartitionInformation::description() +
           QStringLiteral(" %1 rev %2 addr 0x%3 length %4 full pages %5 last page %6 md5 %7 / %8 date %9")
               .arg(pending() ? QStringLiteral("Pending") : QStringLiteral("Complete"), dataRevision(),
                    QString::fromLatin1(addr))
               .arg(dataLength())
               .arg(dataFullPage())
               .arg(dataLastPage())
               .arg(dataEncodedMD5(), dataDecodedMD5(), QString::fromStdString(dataDate().description()));
}
