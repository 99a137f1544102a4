#pragma once
// Stateless helpers of the application: cloud resource paths, cloud time stamps, durations,
// sorting, the newest downloaded firmware package, error values, the serial of a module in
// boot-loader mode, the brand colour, the application version and the rule for server
// addresses. Safe from any thread.

#include "zvapiusb/protocol/ZorvalinTime.h"
#include "zvapiusb/protocol/ZvError.h"

#include <QString>
#include <QUrl>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace zvservices {

class ZVSession;

/// An RGBA colour with components from 0 to 1 (the screens turn it into their own colour type).
struct ZVColor {
    double red;
    double green;
    double blue;
    double alpha;
};

class ZVHelper {
public:
    ZVHelper() = delete;

    /// "/api/device/<serial>/".
    static QString getDeviceURIFromSerial(const QString &serial);
    /// "/api/user/<id>/".
    static QString getUserURIFromId(qint64 userId);

    /// A time as a cloud time stamp: ticks of 1/256 s since 1970, as a real number (exact).
    static double convertDateToZorvtimestamp(zvapiusb::ZorvalinTime date);
    /// The time of a cloud time stamp, at the nearest tick (exact for every whole tick count).
    static zvapiusb::ZorvalinTime convertZorvtimestampToDate(double zorvTimestamp);

    /// "%02i:%02i:%02i" of the hours, minutes and seconds of the duration truncated to whole seconds
    /// (hours are not limited to two digits).
    static QString formattedStringForDuration(double seconds);

    /// Sorts sessions by start time, newest first (sessions without a start go last).
    static void sortSessionsDesc(std::vector<std::shared_ptr<ZVSession>> &sessions);

    /// Sorts device records by serial in plain, case-sensitive text order, ascending.
    template <class Device>
    static void sortDevicesAsc(std::vector<std::shared_ptr<Device>> &devices) {
        std::stable_sort(devices.begin(), devices.end(),
                         [](const auto &a, const auto &b) { return a->serial() < b->serial(); });
    }

    /// The program's data folder, which holds the local store (DATA/DEV) and the firmware folder:
    /// $XDG_DATA_HOME/ZvServices (an unset or relative XDG_DATA_HOME means $HOME/.local/share).
    /// Never created here.
    static QString dataFolderPath();
    /// The folder that the firmware downloader fills: $XDG_DATA_HOME/ZvServices/FIRMWARE.
    static QString firmwareFolderPath();
    /// Full path of the newest firmware package ("zorvalin_<a>_<b>_<c>[...].zff") in the firmware
    /// folder; empty when there is none or the folder cannot be read.
    static QString getFirmwareFilePath();
    /// The same over a given folder.
    static QString getFirmwareFilePathInFolder(const QString &folder);
    /// Compares version texts with digit runs compared as numbers ("1.10.0" > "1.2.3").
    static int compareVersionText(const QString &a, const QString &b);

    /// The text as one decimal number in the user's locale; nothing when it is not one ("1.2.3").
    static std::optional<double> getFirmwareVersionFromString(const QString &text);
    template <class Device>
    static std::optional<double> getFirmwareVersionFromDevice(const Device &device) {
        return getFirmwareVersionFromString(device.firmwareRevision());
    }

    /// A new error value; a null message leaves the message empty.
    static zvapiusb::ZvError createError(const QString &message, int32_t code, const QString &domain);

    /// "0x%X" of a boot-loader device's USB location id.
    static QString getSerialForHID(uint32_t locationId);

    /// Kept for callers of the original platform test: the platform here is always recent enough.
    static bool isOSXGreatherThan1011() { return true; }

    /// The brand colour: red 49/255, green 144/255, blue 206/255, opaque.
    static ZVColor getZorvalinColor() { return ZVColor{49 / 255.0, 144 / 255.0, 206 / 255.0, 1.0}; }

    /// The application's version text.
    static QString getApplicationVersion();

    /// Whether requests may go to this server address (the cloud's or the firmware folder's):
    /// https with a host, or plain http only to this machine (127.0.0.0/8, ::1, "localhost"), for
    /// tests and emulated runs. When not, *why (when given) says why.
    static bool isAllowedServerUrl(const QUrl &address, QString *why = nullptr);
};

}  // namespace zvservices
