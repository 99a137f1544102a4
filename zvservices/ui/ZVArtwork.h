#pragma once
// The application's images, drawn with QPainter: the logo, the status-item marks and their six
// progress frames, the battery and sync marks of the device screens, and the two background
// patterns. Every image is drawn afresh at the size and pixel ratio asked for, so it stays sharp
// on any screen.
//
// Names: "zv-logo", "zv-logo-highlighted" (monochrome marks for the status item, to be used as
// masks), "zv-logo-p1" ... "zv-logo-p6" (the upload animation), "zorvalin_logo_clean" (the logo
// on a coloured ground), "app_icon" (the application icon), "main_background" and
// "menu_background" (pattern tiles), "battery_na", "battery_charged", "battery_charging",
// "sync_done", "sync_inprogress", "sync_notdone", "notsynching", "storing".

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QStringList>

namespace zvservices {

class ZVArtwork {
public:
    ZVArtwork() = delete;

    /// Every image name, in the order above.
    static QStringList names();
    /// True for a name listed above.
    static bool contains(const QString &name);
    /// The size the image is designed at, in logical pixels (a pattern: the size of one tile).
    static QSize defaultSize(const QString &name);
    /// True for the monochrome status-item marks, which the desktop may recolour.
    static bool isTemplate(const QString &name);

    /// The image drawn at size (logical pixels; the default size when empty) for a screen of
    /// the given pixel ratio. A null image for an unknown name.
    static QImage image(const QString &name, QSize size = QSize(), qreal devicePixelRatio = 1.0);
    static QPixmap pixmap(const QString &name, QSize size = QSize(), qreal devicePixelRatio = 1.0);
    /// The image at the usual icon sizes (16 to 256 pixels); template marks are flagged as masks.
    static QIcon icon(const QString &name);
};

}  // namespace zvservices
