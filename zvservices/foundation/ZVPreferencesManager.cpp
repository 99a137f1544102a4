/*
 * Reads and writes the application's settings through ZVUserDefaults, opening the store afresh on
 * every call; setters go through write or remove, which synchronise at once and only log a
 * failure. The two cloud addresses come from an environment override when one is set, else from
 * the stored value, which storedAddress seeds with the build's default on first read. setServerUrl
 * and serverUrlOverride both apply ZVHelper::isAllowedServerUrl, but only the setter refuses; a
 * refused override is logged and still answered. Switching Auto Start also writes or deletes a
 * desktop entry through writeAutostartEntry.
 */
#include "zvservices/foundation/ZVPreferencesManager.h"

#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVUserDefaults.h"

#include "zvconfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>

#include <syslog.h>

#include <atomic>

namespace zvservices {

namespace {

constexpr char kAllowLog[] = "Allow Log";
constexpr char kAutoStart[] = "Auto Start";
constexpr char kAutoSync[] = "Auto Sync";
constexpr char kAutoStore[] = "Auto Store";
constexpr char kFwFileUrl[] = "Fw File Url";
constexpr char kServerUrl[] = "Server Url";
constexpr char kApiVersion[] = "Api Version";
constexpr char kAutoUpdateChecks[] = "SoftwareUpdate/AutomaticChecks";
constexpr char kAutoUpdateInterval[] = "SoftwareUpdate/CheckInterval";
constexpr char kDefaultApiVersion[] = "4.2.0";

// Quotes a program path for the Exec key of a desktop entry where it needs quoting.
QString execArgument(const QString &path) {
    // Paths made only of these characters go out unquoted, so a path such as
    // /usr/bin/ZvServicesHelper is returned unchanged.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_/.+,:@=-]+$"));
    if (plain.match(path).hasMatch())
        return path;
    QString quoted;
    for (const QChar c : path) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // The desktop-entry string escape comes on top of the Exec quoting.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

}  // namespace

ZVPreferencesManager::ZVPreferencesManager(QString helperPath) : helperPath_(std::move(helperPath)) {}

bool ZVPreferencesManager::readBool(const char *key, bool fallback) {
    const auto s = ZVUserDefaults::open();
    // A missing key gives the fallback; a stored value is converted with QVariant::toBool.
    return s->value(QLatin1String(key), fallback).toBool();
}

// Tells "never set" apart from a stored false; the is...Set getters rely on this.
bool ZVPreferencesManager::hasKey(const char *key) { return ZVUserDefaults::open()->contains(QLatin1String(key)); }

void ZVPreferencesManager::write(const char *key, const QVariant &value) {
    const auto s = ZVUserDefaults::open();
    s->setValue(QLatin1String(key), value);
    // The caller gets no result either way; a failed synchronise is only logged.
    if (!ZVUserDefaults::synchronize(*s))
        ZVLOG("Failed to store the setting \"%s\"", key);
}

void ZVPreferencesManager::remove(const char *key) {
    const auto s = ZVUserDefaults::open();
    s->remove(QLatin1String(key));
    if (!ZVUserDefaults::synchronize(*s))
        ZVLOG("Failed to remove the setting \"%s\"", key);
}

bool ZVPreferencesManager::getAllowLog() { return readBool(kAllowLog, true); }

void ZVPreferencesManager::setAllowLog(bool allow) {
    write(kAllowLog, allow);
    // The setting is stored first, then the logger is switched at once to match it.
    if (allow)
        ZVLogger::turnLogOn();
    else
        ZVLogger::turnLogOff();
}

bool ZVPreferencesManager::isAutoStartSet() { return hasKey(kAutoStart); }
bool ZVPreferencesManager::getAutoStart() { return readBool(kAutoStart, false); }

void ZVPreferencesManager::setAutoStart(bool autoStart) {
    write(kAutoStart, autoStart);
    syslog(LOG_NOTICE, "Setting to %i", autoStart ? 1 : 0);
    // The stored choice stays even when the entry cannot be written.
    if (!writeAutostartEntry(autoStart))
        ZVLOG("Failed to start Helper");
}

bool ZVPreferencesManager::isAutoSyncSet() { return hasKey(kAutoSync); }
bool ZVPreferencesManager::getAutoSync() { return readBool(kAutoSync, false); }
void ZVPreferencesManager::setAutoSync(bool autoSync) { write(kAutoSync, autoSync); }

bool ZVPreferencesManager::isAutoStoreSet() { return hasKey(kAutoStore); }
bool ZVPreferencesManager::getAutoStore() { return readBool(kAutoStore, false); }
void ZVPreferencesManager::setAutoStore(bool autoStore) { write(kAutoStore, autoStore); }

bool ZVPreferencesManager::getAutoUpdate() { return readBool(kAutoUpdateChecks, false); }

void ZVPreferencesManager::setAutoUpdate(bool autoUpdate) {
    const auto s = ZVUserDefaults::open();
    // Turning checks on writes an interval of 3600 seconds each time; turning them off leaves the
    // interval as it was, so getAutoUpdateInterval keeps answering it. Both keys go out in one
    // synchronise.
    if (autoUpdate)
        s->setValue(QLatin1String(kAutoUpdateInterval), 3600);
    s->setValue(QLatin1String(kAutoUpdateChecks), autoUpdate);
    if (!ZVUserDefaults::synchronize(*s))
        ZVLOG("Failed to store the software update settings");
}

int ZVPreferencesManager::getAutoUpdateInterval() {
    return ZVUserDefaults::open()->value(QLatin1String(kAutoUpdateInterval), 0).toInt();
}

namespace {

// An address given in the environment for this run, or a null text.
QString overrideFrom(const char *variable) {
    const QString value = qEnvironmentVariable(variable);
    // An unset variable and one set to an empty text both give a null text, so an empty
    // ZV_SERVER_URL leaves the stored address in force.
    return value.isEmpty() ? QString() : value;
}

}  // namespace

QString ZVPreferencesManager::serverUrlOverride() {
    const QString value = overrideFrom("ZV_SERVER_URL");
    QString why;
    // No override returns the null text at once without any check; an allowed override is returned
    // as it is.
    if (value.isNull() || ZVHelper::isAllowedServerUrl(QUrl(value), &why))
        return value;
    // A refused address stays the one in force: the cloud client refuses it at every request and
    // says why. Answering the stored or built-in address instead would send what was meant for a
    // test server (the password among it) to another. Read for every request: said once.
    static std::atomic<bool> said{false};
    // The exchange lets only the first caller in the process log, even when several threads arrive
    // together.
    if (!said.exchange(true))
        ZVLOG("The server address in ZV_SERVER_URL is refused (%s): nothing is sent to any server while it is set",
              qPrintable(why));
    return value;
}
QString ZVPreferencesManager::serverFileUrlOverride() { return overrideFrom("ZV_FW_FILE_URL"); }

QString ZVPreferencesManager::defaultServerUrl() {
    const QString override = serverUrlOverride();
    // Never reads the settings: only the override or the build's address.
    return override.isNull() ? QString::fromUtf8(zvconfig::kServerUrl) : override;
}

QString ZVPreferencesManager::defaultServerFileUrl() {
    const QString override = serverFileUrlOverride();
    return override.isNull() ? QString::fromUtf8(zvconfig::kFwFileUrl) : override;
}

QString ZVPreferencesManager::storedAddress(const char *key, const QString &override, const QString &fallback) {
    // An override answers for this run only: it is never written, and what is stored stays.
    if (!override.isNull())
        return override;
    // The first read stores the build's default, so a later run whose build carries another
    // default still reads the stored one until the matching reset removes it.
    if (!hasKey(key))
        write(key, fallback);
    // Read back what was stored; should the file refuse the write, the default still answers.
    return ZVUserDefaults::open()->value(QLatin1String(key), fallback).toString();
}

QString ZVPreferencesManager::getServerFileUrl() {
    return storedAddress(kFwFileUrl, serverFileUrlOverride(), QString::fromUtf8(zvconfig::kFwFileUrl));
}
void ZVPreferencesManager::setServerFileUrl(const QString &url) { write(kFwFileUrl, url); }
// Removing the key makes the next getServerFileUrl store the build's default again.
void ZVPreferencesManager::resetServerFileUrl() { remove(kFwFileUrl); }

QString ZVPreferencesManager::getServerUrl() {
    return storedAddress(kServerUrl, serverUrlOverride(), QString::fromUtf8(zvconfig::kServerUrl));
}
void ZVPreferencesManager::setServerUrl(const QString &url) {
    QString why;
    // A refused address changes nothing stored, and the caller is not told beyond the log.
    if (!ZVHelper::isAllowedServerUrl(QUrl(url), &why)) {
        ZVLOG("The server address is refused (%s) and not stored; the address in use stays", qPrintable(why));
        return;
    }
    write(kServerUrl, url);
}
void ZVPreferencesManager::resetServerUrl() { remove(kServerUrl); }

QString ZVPreferencesManager::getApiVersion() {
    // The default is answered but, unlike the addresses, never written.
    return ZVUserDefaults::open()
        ->value(QLatin1String(kApiVersion), QString::fromLatin1(kDefaultApiVersion))
        .toString();
}

void ZVPreferencesManager::setApiVersion(const QString &version) { write(kApiVersion, version); }
void ZVPreferencesManager::resetApiVersion() { remove(kApiVersion); }

QString ZVPreferencesManager::autostartEntryPath() {
    return ZVUserDefaults::configHome() + QStringLiteral("/autostart/") + QString::fromUtf8(zvconfig::kAppId) +
           QStringLiteral(".desktop");
}

bool ZVPreferencesManager::writeAutostartEntry(bool enabled) {
    const QString path = autostartEntryPath();
    // Turning off succeeds when there is no entry or when it could be removed.
    if (!enabled)
        return !QFileInfo::exists(path) || QFile::remove(path);

    QString helper = helperPath_;
    // With no helper path given, ZvServicesHelper in this program's folder is used when it is
    // executable; otherwise the bare name is written, to be found on the PATH at login.
    if (helper.isEmpty()) {
        // Without a QCoreApplication the program's folder is unknown, so only the bare name
        // remains.
        const QString nextToUs = QCoreApplication::instance()
                                     ? QCoreApplication::applicationDirPath() + QStringLiteral("/ZvServicesHelper")
                                     : QString();
        helper =
            (!nextToUs.isEmpty() && QFileInfo(nextToUs).isExecutable()) ? nextToUs : QStringLiteral("ZvServicesHelper");
    }
    // Creates the autostart folder, parents included, and gives up when that fails.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    // QSaveFile writes to a temporary file and replaces the entry only on commit, so a failed
    // write leaves the previous entry as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=ZvServices\n"
                                         "Comment=Starts ZvServices at login\n"
                                         "Exec=%1\n"
                                         "Terminal=false\n"
                                         "NoDisplay=true\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(execArgument(helper));
    file.write(entry.toUtf8());
    // The result is whether the commit succeeded.
    return file.commit();
}

}  // namespace zvservices
