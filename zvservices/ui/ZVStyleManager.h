#pragma once
// The style table: every named colour and image of the screens. Screens take their colours and
// images from here only. Each call builds its value afresh; nothing is cached.
//
// Plain colours are QColor; the entries that paint a pattern of an image are QBrush (a texture
// brush), and getMainWindow_MenuColorNotSelected is the empty brush (nothing painted).

#include "zvservices/foundation/ZVHelper.h"

#include <QBrush>
#include <QColor>
#include <QPixmap>

namespace zvservices {

class ZVStyleManager {
public:
    ZVStyleManager() = delete;

    /// A colour of the shared helpers as a screen colour.
    static QColor color(const ZVColor &c);

    // Main window
    static QColor getMainWindow_ViewMenuBackgroundColor();
    static QBrush getMainWindow_ViewContainerBackgroundColor();
    static QColor getMainWindow_MainTitleColor();
    static QColor getMainWindow_MainTitleVersionColor();
    static QColor getMainWindow_MenuFontColorNotSelected();
    static QColor getMainWindow_MenuFontColorSelected();
    static QBrush getMainWindow_MenuColorNotSelected();
    static QBrush getMainWindow_MenuColorSelected();
    static QPixmap getMainWindow_ZorvalinLogo();

    // Account
    static QColor getAccount_SignInBackgroundColor();
    static QColor getAccount_ProfileBackgroundColor();
    static QColor getAccount_RegistrationBackgroundColor();
    static QColor getAccount_ProfileWeightHeightBackgroundColor();

    // Device list
    static QColor getZorvalinList_BackButtonBackgroundColor();
    static QColor getZorvalinList_ConnectedColor();
    static QColor getZorvalinList_DisconnectedColor();

    // Device detail and its session rows
    static QColor getZorvalin_DeviceBackgroundColor();
    static QColor getZorvalin_DeviceButtonBackgroundColor();
    static QColor getZorvalin_DeviceNameColor();
    static QColor getZorvalin_DeviceDetailColor();
    static QColor getZorvalin_DeviceButtonTitleColor();
    static QColor getZorvalin_SessionBackgroundColor();
    static QColor getZorvalin_ConnectedColor();
    static QColor getZorvalin_DisconnectedColor();
    static QColor getZorvalin_SessionUsernameColor();
    static QColor getZorvalin_SessionDateColor();
    static QColor getZorvalin_SessionSynchingColor();
    static QColor getZorvalin_SessionGray();
    static QColor getZorvalin_SessionNotSynchedYetColor();
    static QColor getZorvalin_SessionSyncIncompletedColor();
    static QColor getZorvalin_SessionSyncCompletedColor();
    static QColor getZorvalin_SessionSyncFailedColor();
    static QColor getGoodBatteryColor();
    static QColor getLowBatteryColor();

    // Other tabs
    static QColor getPreferences_BackgroundColor();
    static QColor getSupport_BackgroundColor();
    static QColor getNoZorvalin_BackgroundColor();
    static QColor getAssign_BackgroundColor();
};

}  // namespace zvservices
