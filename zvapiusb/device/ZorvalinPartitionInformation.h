// Descriptor records of the module's SD partitions. The device object reads the running firmware's
// one (getFWPartitionInfoAndNotify); the firmware layer writes them (ZorvalinPartitionWriter).
//
// Partition 4 holds one 512-byte descriptor page per partition (page n describes partition n).
// A page starts with this 72-byte little-endian record; its other bytes are zero. The record is
// read and written field by field at fixed offsets (never by copying the struct):
//
//   0  6  mark "FTABLE"          24 2  data_full_page  (data_length / 512)
//   6  1  part_id                26 2  data_last_page  (data_length % 512)
//   7  1  part_type 1/2/3        28 16 data_e_md5      (MD5 of the data as stored, scrambled)
//   8  4  part_size              44 16 data_d_md5      (MD5 of the data before scrambling)
//   12 1  data_status 0 pending  60 4  zero
//   13 3  data_rev {maj,min,sub} 64 8  data_date       (device time count of the write)
//   16 4  data_addr
//   20 4  data_length
//
// A page without the mark gives no descriptor.
//
// Plain values: copy them between threads, use each from one thread at a time; nothing calls back.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

#include "zvapiusb/protocol/ZorvalinTime.h"
#include "zvapiusb/protocol/ZorvalinVersionText.h"
#include "zvapiusb/protocol/ZvApiExport.h"

struct ZVAPIUSB_EXPORT partition_info_t {
    uint8_t reserved[6];
    uint8_t part_id;
    uint8_t part_type;
    uint32_t part_size;
    uint8_t data_status;
    uint8_t data_rev[3];
    uint32_t data_addr;
    uint32_t data_length;
    uint16_t data_full_page;
    uint16_t data_last_page;
    uint8_t data_e_md5[16];
    uint8_t data_d_md5[16];
    uint64_t data_date;
};

constexpr size_t kPartitionInfoSize = 72;
constexpr size_t kPartitionPageSize = 512;

// Fresh record: the mark, part_id 0xFF, part_type 0, size 0, status 1 (complete), the rest zero. 0.
[[nodiscard]] ZVAPIUSB_EXPORT int partition_info_init(partition_info_t *pi);
// -1 (nothing copied) when the page is shorter than a record or lacks the mark, else 0.
[[nodiscard]] ZVAPIUSB_EXPORT int partition_info_from_page(partition_info_t *pi, const uint8_t *page,
                                                           size_t pageLength);
// 0 when the page begins with "FTABLE", else -1.
[[nodiscard]] ZVAPIUSB_EXPORT int partition_info_verify(const uint8_t *page, size_t pageLength);
// Zeroes the 512-byte page and writes the record at its start. 0.
[[nodiscard]] ZVAPIUSB_EXPORT int partition_info_to_page(const partition_info_t *pi, uint8_t page[kPartitionPageSize]);

class ZVAPIUSB_EXPORT ZorvalinPartitionInformation {
public:
    ZorvalinPartitionInformation();
    virtual ~ZorvalinPartitionInformation() = default;

    // The descriptor a page describes: a ZorvalinFWPartitionInformation for part_type 2, the plain
    // class otherwise; no descriptor (null) for a page without the mark, which is how the format
    // says a page holds none.
    [[nodiscard]] static std::shared_ptr<ZorvalinPartitionInformation> partitionInfoWithData(const QByteArray &page);
    // A copy of the class that part_type selects.
    std::shared_ptr<ZorvalinPartitionInformation> copy() const;

    partition_info_t pi() const { return m_pi; }
    void setPi(const partition_info_t &pi) { m_pi = pi; }

    unsigned partitionID() const { return m_pi.part_id; }
    QString partitionType() const;
    quint32 partitionSize() const { return m_pi.part_size; }
    // The 512-byte descriptor page.
    QByteArray data() const;
    size_t hash() const;
    virtual QString description() const;

protected:
    explicit ZorvalinPartitionInformation(const partition_info_t &pi) : m_pi(pi) {}
    partition_info_t m_pi;
};

class ZVAPIUSB_EXPORT ZorvalinFWPartitionInformation : public ZorvalinPartitionInformation {
public:
    ZorvalinFWPartitionInformation() = default;
    explicit ZorvalinFWPartitionInformation(const partition_info_t &pi) : ZorvalinPartitionInformation(pi) {}

    bool pending() const { return m_pi.data_status == 0; }
    void setPending(bool pending) { m_pi.data_status = pending ? 0 : 1; }
    QString dataRevision() const;
    void setDataRevision(const QString &revision);
    quint32 dataAddr() const { return m_pi.data_addr; }
    void setDataAddr(quint32 addr) { m_pi.data_addr = addr; }
    quint64 dataLength() const { return m_pi.data_length; }
    // Also sets the full pages and the last page length; values past 32 bits store 0xFFFFFFFF.
    void setDataLength(quint64 length);
    unsigned dataFullPage() const { return m_pi.data_full_page; }
    unsigned dataLastPage() const { return m_pi.data_last_page; }
    QString dataEncodedMD5() const;
    void setDataEncodedMD5(const QString &digestText);
    QString dataDecodedMD5() const;
    void setDataDecodedMD5(const QString &digestText);
    zvapiusb::ZorvalinTime dataDate() const { return zvapiusb::ZorvalinTime::dateWithZorvalinTime(m_pi.data_date); }
    void setDataDate(zvapiusb::ZorvalinTime date) { m_pi.data_date = date.zorvalinTime(); }

    QString description() const override;
};
