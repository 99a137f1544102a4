/*
 * Builds cloud resource paths and converts between Zorvalin time and its numeric timestamp. It
 * also formats durations, orders sessions by start, and finds the data folder and the newest
 * firmware file using a version-aware text comparison. Further helpers format errors and HID
 * serials and accept a server address only over https or loopback-only http. Nothing is kept
 * between calls except a compiled firmware name pattern.
 */
#include "zvservices/foundation/ZVHelper.h"

#include "zvservices/foundation/ZVSession.h"

#include "zvconfig.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cmath>
#include <cstdio>

namespace zvservices {

QString ZVHelper::getDeviceURIFromSerial(const QString &serial) {
    // Example: the serial "AB12" gives "/api/device/AB12/".
    return QStringLiteral("/api/device/") + serial + QLatin1Char('/');
}

QString ZVHelper::getUserURIFromId(qint64 userId) {
    return QStringLiteral("/api/user/") + QString::number(userId) + QLatin1Char('/');
}

double ZVHelper::convertDateToZorvtimestamp(zvapiusb::ZorvalinTime date) { return double(date.ticks()); }

// 0.00390625 is 1/256, so a timestamp of 512 becomes 2 seconds after 1970.
zvapiusb::ZorvalinTime ZVHelper::convertZorvtimestampToDate(double zorvTimestamp) {
    // Scaling by a power of two is exact; the time type rounds to the nearest tick.
    return zvapiusb::ZorvalinTime::fromSecondsSince1970(zorvTimestamp * 0.00390625);
}

QString ZVHelper::formattedStringForDuration(double seconds) {
    int32_t s = 0;
    // NaN shows as zero, and values outside the int32 range are clamped before truncating toward
    // zero. Example: 3725.9 becomes 3725 and prints as 01:02:05.
    if (std::isnan(seconds))
        s = 0;
    else if (seconds >= 2147483647.0)
        s = INT32_MAX;
    else if (seconds <= -2147483648.0)
        s = INT32_MIN;
    else
        s = int32_t(seconds);  // truncation, as the duration shows whole seconds
    char text[48];
    // Hours are not wrapped at 24, so 90000 seconds prints as 25:00:00.
    std::snprintf(text, sizeof text, "%02i:%02i:%02i", s / 3600, (s / 60) % 60, s % 60);
    return QString::fromLatin1(text);
}

void ZVHelper::sortSessionsDesc(std::vector<std::shared_ptr<ZVSession>> &sessions) {
    std::vector<std::pair<std::optional<zvapiusb::ZorvalinTime>, std::shared_ptr<ZVSession>>> keyed;
    keyed.reserve(sessions.size());
    // Each session's start is read once into a key, and a null session is treated like one without
    // a start.
    for (auto &s : sessions)
        keyed.emplace_back(s ? s->start() : std::nullopt, std::move(s));
    // Sessions with a start come first, latest start first. Sessions without one go to the end and
    // keep their relative order, because the sort is stable.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
        if (a.first.has_value() != b.first.has_value())
            return a.first.has_value();
        return a.first.has_value() && *a.first > *b.first;
    });
    for (size_t i = 0; i < keyed.size(); ++i)
        sessions[i] = std::move(keyed[i].second);
}

QString ZVHelper::dataFolderPath() {
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative or empty XDG_DATA_HOME is ignored, as the XDG base directory rules require, and
    // ~/.local/share is used instead.
    if (data.isEmpty() || !QDir::isAbsolutePath(data))
        data = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(data + QStringLiteral("/ZvServices"));
}

QString ZVHelper::firmwareFolderPath() { return dataFolderPath() + QStringLiteral("/FIRMWARE"); }

QString ZVHelper::getFirmwareFilePath() { return getFirmwareFilePathInFolder(firmwareFolderPath()); }

int ZVHelper::compareVersionText(const QString &a, const QString &b) {
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // Runs of digits are compared as whole numbers, and other characters one by one by code
        // unit. Example: for "1.10" against "1.9", the 1s tie, the dots tie, then 10 has the
        // longer run and wins, giving 1.
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ie = i, je = j;
            while (ie < a.size() && a[ie].isDigit())
                ++ie;
            while (je < b.size() && b[je].isDigit())
                ++je;
            // Compare the digit runs as numbers of any length: skip leading zeros, then length, then text.
            qsizetype is = i, js = j;
            // At least one digit is kept, so "007" and "7" compare equal and the comparison goes
            // on after them.
            while (is + 1 < ie && a[is] == QLatin1Char('0'))
                ++is;
            while (js + 1 < je && b[js] == QLatin1Char('0'))
                ++js;
            if (ie - is != je - js)
                return ie - is < je - js ? -1 : 1;
            for (; is < ie; ++is, ++js)
                if (a[is] != b[js])
                    return a[is] < b[js] ? -1 : 1;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j] ? -1 : 1;
            ++i;
            ++j;
        }
    }
    // When one text is a prefix of the other, the longer one is greater, so "1.2.1" is above
    // "1.2".
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

QString ZVHelper::getFirmwareFilePathInFolder(const QString &folder) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("zorvalin_\\d+_\\d+_\\d+.*\\.zff")));
    if (!QFileInfo(folder).isDir())
        return QString();
    const auto versionOf = [](const QString &name) {
        const QString base = name.left(name.lastIndexOf(QLatin1Char('.')));
        const QStringList parts = base.split(QLatin1Char('_'));
        // Example: "zorvalin_1_2_3_beta.zff" splits into zorvalin, 1, 2, 3, beta and gives the
        // version "1.2.3.beta"; "zorvalin_1_2_3.zff" gives "1.2.3".
        QStringList version = parts.mid(1, parts.size() >= 5 ? 4 : 3);
        return version.join(QLatin1Char('.'));
    };
    QString bestName;
    QString bestVersion;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    const QDir root(folder);
    while (it.hasNext()) {
        // Subfolders are searched too, so the anchored pattern is matched against the whole path
        // relative to the folder.
        const QString relative = root.relativeFilePath(it.next());
        if (!pattern.match(relative).hasMatch())
            continue;
        const QString version = versionOf(relative);
        // Only a strictly higher version replaces the best, so among equal versions the first one
        // the iterator visits wins.
        if (bestName.isEmpty() || compareVersionText(bestVersion, version) < 0) {
            bestName = relative;
            bestVersion = version;
        }
    }
    if (bestName.isEmpty())
        return QString();
    return folder + QLatin1Char('/') + bestName;
}

std::optional<double> ZVHelper::getFirmwareVersionFromString(const QString &text) {
    bool ok = false;
    // The text is parsed with the default locale, so the accepted decimal separator follows that
    // locale; surrounding whitespace is ignored.
    const double v = QLocale().toDouble(text.trimmed(), &ok);
    if (!ok)
        return std::nullopt;
    return v;
}

zvapiusb::ZvError ZVHelper::createError(const QString &message, int32_t code, const QString &domain) {
    return zvapiusb::ZvError{domain.toStdString(), int64_t(code), message.toStdString()};
}

QString ZVHelper::getSerialForHID(uint32_t locationId) {
    char text[16];
    // Example: location 255 gives "0xFF", in upper-case hex without padding.
    std::snprintf(text, sizeof text, "0x%X", locationId);
    return QString::fromLatin1(text);
}

QString ZVHelper::getApplicationVersion() { return QString::fromLatin1(zvconfig::kAppVersion); }

namespace {

// "localhost", or an address literal of this machine: 127.0.0.0/8, ::1, or 127/8 mapped to IPv6.
bool isLoopbackHost(const QString &host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QByteArray text = host.toLatin1();
    in_addr v4{};
    // For IPv4, the top octet in host byte order must be 127.
    if (inet_pton(AF_INET, text.constData(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    // For IPv6, the address must be ::1, or an IPv4-mapped address whose embedded first octet is
    // 127.
    if (inet_pton(AF_INET6, text.constData(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;
}

}  // namespace

bool ZVHelper::isAllowedServerUrl(const QUrl &address, QString *why) {
    // why is filled only on refusal and may be null.
    const auto refuse = [why](const char *reason) {
        if (why)
            *why = QString::fromLatin1(reason);
        return false;
    };
    // The scheme is compared in lower case. https is accepted for every host, and plain http only
    // for loopback hosts.
    if (!address.isValid() || address.host().isEmpty())
        return refuse("not an address with a host");
    const QString scheme = address.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return refuse("neither https nor http");
    if (isLoopbackHost(address.host()))
        return true;
    return refuse("plain http to another machine");
}

}  // namespace zvservices
