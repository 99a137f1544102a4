#pragma once
// The status item's picture as the application delegate drives it: an image and an alternate
// image, each named after an artwork of ZVArtwork ("zv-logo", "zv-logo-highlighted",
// "zv-logo-p1" ... "zv-logo-p6"). The tray icon is one implementation; tests record the calls.

#include <QString>

namespace zvservices {

class ZVStatusItem {
public:
    virtual ~ZVStatusItem() = default;
    virtual void setImage(const QString &imageName) = 0;
    /// The image shown while the item is highlighted (its menu open).
    virtual void setAlternateImage(const QString &imageName) = 0;
};

}  // namespace zvservices
