/*
 * Version arithmetic for the updater base. The package version comes from the newest package that
 * ZVHelper finds in the folder, and the module version from its revision text.
 * isUpdateAvailableForFirmwareRevision compares the two with ZVHelper::compareVersionText.
 */
#include "zvservices/engine/ZVFirmwareUpdater.h"

#include "zvservices/foundation/ZVHelper.h"

#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>

namespace zvservices {

ZVFirmwareUpdaterBase::ZVFirmwareUpdaterBase(QString firmwareFolder)
    : firmwareFolder_(firmwareFolder.isEmpty() ? ZVHelper::firmwareFolderPath() : std::move(firmwareFolder)) {}

QString ZVFirmwareUpdaterBase::getFirmwareFilePath() const {
    return ZVHelper::getFirmwareFilePathInFolder(firmwareFolder_);
}

QString ZVFirmwareUpdaterBase::getFirmwareVersionIncludedInBundle() const {
    const QString path = getFirmwareFilePath();
    return path.isEmpty() ? QString() : versionOfPackageName(QFileInfo(path).fileName());
}

QString ZVFirmwareUpdaterBase::versionOfPackageName(const QString &fileName) {
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // The text after the last "." is cut first, then the rest is split on "_". For example,
    // "zorvalin_1_2_3_4.zff" gives five parts, and mid(1, 3) yields "1.2.3", so a fourth number is
    // dropped.
    const QStringList parts = (dot < 0 ? fileName : fileName.left(dot)).split(QLatin1Char('_'));
    if (parts.size() < 4)
        return QString();
    return parts.mid(1, 3).join(QLatin1Char('.'));
}

QString ZVFirmwareUpdaterBase::versionOfFirmwareRevision(const QString &firmwareRevision) {
    if (firmwareRevision.contains(QLatin1Char('.')))
        return firmwareRevision;
    // One whole decimal number, read the same whatever the user's locale.
    static const QRegularExpression number(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+")));
    const QString text = firmwareRevision.trimmed();
    if (!number.match(text).hasMatch())
        return QString();
    bool ok = false;
    // Digits beyond the unsigned 64-bit range make ok false, so such a revision has no version.
    const qulonglong value = QLocale::c().toULongLong(text, &ok);
    if (!ok)
        return QString();
    // The number is printed without leading zeros: "007" gives "0.7.0".
    return QStringLiteral("0.%1.0").arg(value);
}

bool ZVFirmwareUpdaterBase::isUpdateAvailableForFirmwareRevision(const QString &firmwareRevision) const {
    const QString module = versionOfFirmwareRevision(firmwareRevision);
    if (module.isEmpty())
        return false;
    const QString package = getFirmwareVersionIncludedInBundle();
    // Only a strictly lower module version counts; equal versions offer no update.
    return !package.isEmpty() && ZVHelper::compareVersionText(module, package) < 0;
}

}  // namespace zvservices
