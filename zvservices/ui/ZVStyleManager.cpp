/*
 * Hands out the screens' colours, brushes and images, each built on every call from a few local
 * helpers. Plain colours come from 8-bit RGB values or Qt's white and black. Brand-coloured
 * entries convert the shared helper colour through color(). Patterned entries wrap an artwork
 * pixmap in a texture brush. Several entries share the same green, red or gray-blue.
 */
#include "zvservices/ui/ZVStyleManager.h"

#include "zvservices/ui/ZVArtwork.h"

namespace zvservices {

namespace {

// QColor from 0–255 channels is fully opaque.
QColor rgb(int red, int green, int blue) { return QColor(red, green, blue); }
QColor white() { return QColor(Qt::white); }
QColor black() { return QColor(Qt::black); }
// The system's gray: half white.
QColor gray() { return QColor::fromRgbF(0.5f, 0.5f, 0.5f); }
// Reconverted on every call, so a changed helper colour shows up in each entry that uses brand()
// the next time that entry is asked for.
QColor brand() { return ZVStyleManager::color(ZVHelper::getZorvalinColor()); }
// A brush built from a pixmap tiles that image over whatever area it paints.
QBrush pattern(const char *imageName) { return QBrush(ZVArtwork::pixmap(QString::fromLatin1(imageName))); }

}  // namespace

// fromRgbF reads each component as a fraction of full intensity, so ZVColor channels are read on a
// 0 to 1 scale; for example, 1.0 red becomes 255.
QColor ZVStyleManager::color(const ZVColor &c) {
    return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha));
}

// Red at alpha 0.7, which is about 179 of 255 in 8-bit terms.
QColor ZVStyleManager::getMainWindow_ViewMenuBackgroundColor() { return QColor::fromRgbF(1.0f, 0.0f, 0.0f, 0.7f); }
QBrush ZVStyleManager::getMainWindow_ViewContainerBackgroundColor() { return pattern("main_background"); }
QColor ZVStyleManager::getMainWindow_MainTitleColor() { return white(); }
QColor ZVStyleManager::getMainWindow_MainTitleVersionColor() { return white(); }
QColor ZVStyleManager::getMainWindow_MenuFontColorNotSelected() { return white(); }
QColor ZVStyleManager::getMainWindow_MenuFontColorSelected() { return rgb(255, 251, 240); }
// A default QBrush has Qt::NoBrush style, so the unselected menu entry paints no background.
QBrush ZVStyleManager::getMainWindow_MenuColorNotSelected() { return QBrush(); }
QBrush ZVStyleManager::getMainWindow_MenuColorSelected() { return pattern("menu_background"); }
QPixmap ZVStyleManager::getMainWindow_ZorvalinLogo() {
    return ZVArtwork::pixmap(QStringLiteral("zorvalin_logo_clean"));
}

QColor ZVStyleManager::getAccount_SignInBackgroundColor() { return white(); }
QColor ZVStyleManager::getAccount_ProfileBackgroundColor() { return white(); }
QColor ZVStyleManager::getAccount_RegistrationBackgroundColor() { return white(); }
QColor ZVStyleManager::getAccount_ProfileWeightHeightBackgroundColor() { return rgb(236, 236, 236); }

QColor ZVStyleManager::getZorvalinList_BackButtonBackgroundColor() { return brand(); }
// This green (70,136,71) is also used for device connected and sync completed. The red (185,74,72)
// also serves disconnected, not synched yet, sync incomplete and low battery.
QColor ZVStyleManager::getZorvalinList_ConnectedColor() { return rgb(70, 136, 71); }
QColor ZVStyleManager::getZorvalinList_DisconnectedColor() { return rgb(185, 74, 72); }

QColor ZVStyleManager::getZorvalin_DeviceBackgroundColor() { return white(); }
QColor ZVStyleManager::getZorvalin_DeviceButtonBackgroundColor() { return rgb(236, 236, 236); }
QColor ZVStyleManager::getZorvalin_DeviceNameColor() { return black(); }
QColor ZVStyleManager::getZorvalin_DeviceDetailColor() { return rgb(95, 105, 117); }
QColor ZVStyleManager::getZorvalin_DeviceButtonTitleColor() { return rgb(95, 105, 117); }
QColor ZVStyleManager::getZorvalin_SessionBackgroundColor() { return white(); }
QColor ZVStyleManager::getZorvalin_ConnectedColor() { return rgb(70, 136, 71); }
QColor ZVStyleManager::getZorvalin_DisconnectedColor() { return rgb(185, 74, 72); }
QColor ZVStyleManager::getZorvalin_SessionUsernameColor() { return black(); }
QColor ZVStyleManager::getZorvalin_SessionDateColor() { return rgb(95, 105, 117); }
QColor ZVStyleManager::getZorvalin_SessionSynchingColor() { return brand(); }
QColor ZVStyleManager::getZorvalin_SessionGray() { return gray(); }
QColor ZVStyleManager::getZorvalin_SessionNotSynchedYetColor() { return rgb(185, 74, 72); }
QColor ZVStyleManager::getZorvalin_SessionSyncIncompletedColor() { return rgb(185, 74, 72); }
QColor ZVStyleManager::getZorvalin_SessionSyncCompletedColor() { return rgb(70, 136, 71); }
// The only yellow in the table, so a failed sync looks different from a sync that is incomplete or
// not yet done.
QColor ZVStyleManager::getZorvalin_SessionSyncFailedColor() { return rgb(197, 204, 4); }
// A good battery uses the same gray-blue as the device detail and session date text, so only a low
// battery stands out in red.
QColor ZVStyleManager::getGoodBatteryColor() { return rgb(95, 105, 117); }
QColor ZVStyleManager::getLowBatteryColor() { return rgb(185, 74, 72); }

QColor ZVStyleManager::getPreferences_BackgroundColor() { return white(); }
QColor ZVStyleManager::getSupport_BackgroundColor() { return white(); }
QColor ZVStyleManager::getNoZorvalin_BackgroundColor() { return white(); }
QColor ZVStyleManager::getAssign_BackgroundColor() { return white(); }

}  // namespace zvservices
