// A firmware package (".zff"): one AES-256 ciphertext (package key, a build setting) of a UTF-8
// JSON object with "version", "description", "date", "revision", "md5", "txt" and, for modules
// with a second processor, "cymd5" and "cytxt".
//
// Opening: zffWithFile(bytes) gives an error (the firmware domain's invalid-package code, the
// reason in its context) for bytes that do not decrypt, decode or parse, that lack a required
// member or whose members have the wrong JSON type (strings, "date" a non-negative integer). A
// package that opens is used only after validateIntegrity(); openChecked() does all three steps
// for a package file.
//
// Images for the module's own boot loader: bin() (main processor, from 0x8400 = binAddr()) and
// cybin() (second processor, from cybinAddr() within its memory array) are built on first use
// from the TI-TXT and row-file texts, in memory. A text whose data would land outside the image
// buffer builds nothing. encodeData() scrambles data for the boot loader (RC4, scrambling key).
//
// Not thread-safe: one thread at a time uses a package object (the images are built on first use,
// also through the const getters). Nothing here calls back.
#pragma once

#include "zvapiusb/protocol/ZorvalinVersionText.h"
#include "zvapiusb/protocol/ZvApiExport.h"
#include "zvapiusb/protocol/ZvError.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

class ZVAPIUSB_EXPORT ZorvalinFirmwareFile {
public:
    static constexpr quint32 kNoAddress = 0xFFFFFFFFu;
    static constexpr quint32 kBinAddress = 0x8400;
    static constexpr quint32 kBinBufferSize = 0x24400;
    static constexpr quint32 kCyBufferSize = 0x20000;

    static constexpr qint64 kMaxPackageFileSize = 64 * 1024 * 1024;

    // Opens a package from the file's bytes; logs "Could not load firmware file! Invalid format!"
    // and gives the error when it cannot.
    [[nodiscard]] static zvapiusb::ZvResult<ZorvalinFirmwareFile> zffWithFile(const QByteArray &zffBytes);
    // Reads the package file (at most kMaxPackageFileSize bytes), opens it and checks its integrity.
    [[nodiscard]] static zvapiusb::ZvResult<ZorvalinFirmwareFile> openChecked(const QString &path);
    // Builds a package from the two texts (the row text may be empty: no second image). Logs
    // "Invalid TI text file!" and gives an error when the TI-TXT lacks the reset vector line or a
    // text is not UTF-8. Set a revision before zff().
    [[nodiscard]] static zvapiusb::ZvResult<ZorvalinFirmwareFile> zffWithTxtFile(const QByteArray &txtFile,
                                                                                 const QByteArray &cypressFile);

    [[nodiscard]] bool validateIntegrity() const;
    // The same check, with what fails in the error's context.
    [[nodiscard]] zvapiusb::ZvResult<void> checkIntegrity() const;

    const QString &version() const { return m_version; }
    const QString &description() const { return m_description; }
    void setDescription(const QString &d) { m_description = d; }
    const QString &revision() const { return m_revision; }
    void setRevision(const QString &r);
    quint64 date() const { return m_date; }
    const QString &txt() const { return m_txt; }
    const QString &md5() const { return m_md5; }
    // Null strings in a package without second-processor firmware.
    const QString &cytxt() const { return m_cytxt; }
    const QString &cymd5() const { return m_cymd5; }
    bool hasCyFirmware() const { return !m_cytxt.isNull(); }

    // True when the revision allows an update through the module's own boot loader
    // (x.0.7 and later: minor * 256 + subminor between 7 and 32774).
    bool allowsOwnBootLoader() const;

    // 0x8400, or kNoAddress when the revision allows no own-boot-loader update.
    quint32 binAddr() const;
    // 0x1C000 bytes, or the error (revision not allowed, malformed TI-TXT, an address outside the image).
    [[nodiscard]] zvapiusb::ZvResult<QByteArray> bin() const;
    // The second processor's image; an error when there is none or it cannot be built (tried again next time).
    [[nodiscard]] zvapiusb::ZvResult<QByteArray> cybin() const;
    // kNoAddress until cybin() has been built (asking tries to build it).
    quint32 cybinAddr() const;

    // The class-level scrambling: RC4 with the scrambling key over the whole data.
    static QByteArray encodeData(const QByteArray &data);
    // An error when the revision allows no own-boot-loader update, else encodeData(data).
    [[nodiscard]] zvapiusb::ZvResult<QByteArray> encodeDataForRevision(const QByteArray &data) const;

    // The package file's bytes; an error when txt, version or revision is missing.
    [[nodiscard]] zvapiusb::ZvResult<QByteArray> zff() const;

    [[nodiscard]] bool isEqualTo(const ZorvalinFirmwareFile &other) const;

private:
    ZorvalinFirmwareFile() = default;
    zvapiusb::ZvResult<void> _tryLoadFromZff(const QByteArray &zffBytes);
    static bool _validateTITxtFile(const QString &txt);
    bool _validateMD5() const;
    void _calculateMD5();
    zvapiusb::ZvResult<void> _createCyBinary() const;

    QString m_version;
    QString m_description;
    QString m_revision;
    QString m_txt;
    QString m_md5;
    QString m_cytxt;
    QString m_cymd5;
    quint64 m_date = 0;
    // The images, built on first use.
    mutable std::optional<QByteArray> m_bin;
    mutable std::optional<QByteArray> m_cybin;
    mutable quint32 m_cybinAddr = kNoAddress;
};
