/*
 * Draws every image of the application in code. A fixed table maps each name to a design size, a
 * template flag and a drawing function. image looks a name up, makes a transparent bitmap of the
 * requested size times the device pixel ratio, scales the painter from design units to pixels and
 * runs the drawing function; pixmap and icon are built on image. An unknown name yields an empty
 * image, an empty size, false or an empty icon.
 */
#include "zvservices/ui/ZVArtwork.h"

#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/ui/ZVStyleManager.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <array>
#include <cmath>

namespace zvservices {

namespace {

// Every image is drawn in its own design units (its default size); the painter is scaled to the
// size asked for before the drawing function runs.
using DrawFn = void (*)(QPainter &);

struct Entry {
    const char *name;
    QSize size;
    bool isTemplate;
    DrawFn draw;
};

// The brand colour is looked up on every draw, so images follow the style's current brand colour.
QColor brand() { return ZVStyleManager::color(ZVHelper::getZorvalinColor()); }
const QColor kGreen(70, 136, 71);
const QColor kRed(185, 74, 72);
const QColor kSlate(95, 105, 117);

QPen roundPen(const QColor &color, qreal width) {
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// The heartbeat line of the logo, in a 100 x 100 box, scaled by `scale` around the centre.
QPolygonF pulse(qreal scale = 1.0) {
    static constexpr std::array<QPointF, 7> points{
        {{18, 53}, {36, 53}, {43, 32}, {54, 72}, {61, 44}, {66, 53}, {82, 53}}};
    QPolygonF line;
    for (const QPointF &p : points)
        line << QPointF(50 + (p.x() - 50) * scale, 50 + (p.y() - 50) * scale);
    return line;
}

// The status-item mark: a ring around the heartbeat, in one colour.
void drawMark(QPainter &p, const QColor &color) {
    p.setPen(roundPen(color, 8));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(50, 50), 40, 40);
    p.drawPolyline(pulse(0.92));
}

void drawLogoTemplate(QPainter &p) { drawMark(p, Qt::black); }
void drawLogoHighlighted(QPainter &p) { drawMark(p, Qt::white); }

// Upload animation: a bright arc runs round the ring, one sixth of a turn a frame.
void drawProgressFrame(QPainter &p, int frame) {
    p.setBrush(Qt::NoBrush);
    p.setPen(roundPen(QColor(128, 128, 128, 120), 8));
    p.drawEllipse(QPointF(50, 50), 40, 40);
    p.setPen(roundPen(brand(), 10));
    const int start = (90 - frame * 60) * 16;  // clockwise from twelve o'clock
    p.drawArc(QRectF(10, 10, 80, 80), start, -110 * 16);
    p.setPen(roundPen(QColor(120, 128, 138), 8));
    p.drawPolyline(pulse(0.92));
}
void drawP1(QPainter &p) { drawProgressFrame(p, 0); }
void drawP2(QPainter &p) { drawProgressFrame(p, 1); }
void drawP3(QPainter &p) { drawProgressFrame(p, 2); }
void drawP4(QPainter &p) { drawProgressFrame(p, 3); }
void drawP5(QPainter &p) { drawProgressFrame(p, 4); }
void drawP6(QPainter &p) { drawProgressFrame(p, 5); }

// The logo for coloured grounds: a white disc with the heartbeat in the brand colour.
void drawLogoClean(QPainter &p) {
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(50, 50), 47, 47);
    p.setBrush(Qt::NoBrush);
    p.setPen(roundPen(brand(), 4));
    p.drawEllipse(QPointF(50, 50), 39, 39);
    p.setPen(roundPen(brand(), 7.5));
    p.drawPolyline(pulse(0.9));
}

// The application icon: a rounded tile in the brand colour with the white mark.
void drawAppIcon(QPainter &p) {
    QLinearGradient g(0, 4, 0, 96);
    g.setColorAt(0, brand().lighter(118));
    g.setColorAt(1, brand().darker(125));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(4, 4, 92, 92), 20, 20);
    p.setBrush(Qt::NoBrush);
    p.setPen(roundPen(Qt::white, 6));
    p.drawEllipse(QPointF(50, 50), 31, 31);
    p.setPen(roundPen(Qt::white, 6.5));
    p.drawPolyline(pulse(0.7));
}

// Pattern tile of the window's content area: a pale ground with faint diagonal lines.
void drawMainBackground(QPainter &p) {
    // The tile repeats every 48 units. Diagonals 24 apart, with offsets out to plus and minus 48,
    // cover the whole square, and each overshoots the edges by one unit so it meets its
    // continuation in the next tile.
    p.fillRect(QRectF(0, 0, 48, 48), QColor(242, 244, 247));
    p.setPen(QPen(QColor(229, 233, 238), 1));
    for (qreal offset : {-48.0, -24.0, 0.0, 24.0, 48.0})
        p.drawLine(QPointF(offset - 1, 49), QPointF(offset + 49, -1));
}

// Pattern tile of the selected menu entry: a light veil with a bright bar at its left edge.
void drawMenuBackground(QPainter &p) {
    // A 480 x 4 strip: a translucent white veil across the full width with a nearly opaque 4-unit
    // block at its left end.
    p.fillRect(QRectF(0, 0, 480, 4), QColor(255, 255, 255, 56));
    p.fillRect(QRectF(0, 0, 4, 4), QColor(255, 255, 255, 235));
}

// Battery marks, 40 x 20.
void drawBatteryBody(QPainter &p, const QColor &color) {
    p.setPen(QPen(color, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(2, 3, 32, 14), 3, 3);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(QRectF(35, 7.5, 3, 5), 1, 1);
}
void drawBatteryNa(QPainter &p) {
    const QColor gray(150, 150, 150);
    drawBatteryBody(p, gray);
    p.setPen(roundPen(gray, 2));
    p.drawLine(QPointF(11, 14), QPointF(25, 6));
}
void drawBatteryCharged(QPainter &p) {
    drawBatteryBody(p, kGreen);
    p.setBrush(kGreen);
    p.drawRoundedRect(QRectF(4.5, 5.5, 27, 9), 1.5, 1.5);
}
void drawBatteryCharging(QPainter &p) {
    drawBatteryBody(p, kSlate);
    p.setBrush(brand());
    // Fills 15 of the 27 inner units, which shows a partly charged battery.
    p.drawRoundedRect(QRectF(4.5, 5.5, 15, 9), 1.5, 1.5);
    // A lightning bolt across the body.
    const QPolygonF bolt{{QPointF(21, 3.5), QPointF(14.5, 11), QPointF(18.5, 11), QPointF(16, 16.5), QPointF(23.5, 8.5),
                          QPointF(19.5, 8.5), QPointF(22, 3.5)}};
    // The bolt is filled in the body colour and outlined in white so it stands out over the
    // brand-coloured fill.
    p.setPen(QPen(Qt::white, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(kSlate);
    p.drawPolygon(bolt);
}

// Sync marks, 24 x 24: a coloured disc with a white sign.
void drawDisc(QPainter &p, const QColor &color) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QPointF(12, 12), 11, 11);
    p.setBrush(Qt::NoBrush);
    p.setPen(roundPen(Qt::white, 2.2));
}
void drawArrowHead(QPainter &p, QPointF tip, qreal angleDegrees) {
    // The angle is counter-clockwise from the positive x axis, with y negated for screen
    // coordinates. The head is a triangle with its point at tip and its base 3.2 units back, 2.4
    // to each side; save and restore keep the caller's white pen.
    const qreal a = angleDegrees * M_PI / 180.0;
    const QPointF dir(std::cos(a), -std::sin(a));  // screen y grows downwards
    const QPointF side(-dir.y(), dir.x());
    const QPolygonF head{{tip, tip - dir * 3.2 + side * 2.4, tip - dir * 3.2 - side * 2.4}};
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPolygon(head);
    p.restore();
}
void drawSyncDone(QPainter &p) {
    drawDisc(p, kGreen);
    p.drawPolyline(QPolygonF{{QPointF(7, 12.5), QPointF(10.5, 16), QPointF(17, 8.5)}});
}
void drawSyncInProgress(QPainter &p) {
    drawDisc(p, brand());
    const QRectF r(6.5, 6.5, 11, 11);
    // Two 120-degree arcs, from 30 to 150 and from 210 to 330 degrees, leave gaps at three and
    // nine o'clock.
    p.drawArc(r, 30 * 16, 120 * 16);
    p.drawArc(r, 210 * 16, 120 * 16);
    // Arrow heads at the ends of the two arcs, pointing along the turn (counter-clockwise).
    drawArrowHead(p, QPointF(12 + 5.5 * std::cos(150 * M_PI / 180), 12 - 5.5 * std::sin(150 * M_PI / 180)), 240);
    drawArrowHead(p, QPointF(12 + 5.5 * std::cos(330 * M_PI / 180), 12 - 5.5 * std::sin(330 * M_PI / 180)), 60);
}
void drawSyncNotDone(QPainter &p) {
    drawDisc(p, kRed);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(10.8, 5.5, 2.4, 8.5), 1.2, 1.2);
    p.drawEllipse(QPointF(12, 17.3), 1.4, 1.4);
}
void drawNotSynching(QPainter &p) {
    drawDisc(p, QColor(150, 150, 150));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(8.4, 7, 2.6, 10), 1, 1);
    p.drawRoundedRect(QRectF(13, 7, 2.6, 10), 1, 1);
}
void drawStoring(QPainter &p) {
    drawDisc(p, kSlate);
    p.drawLine(QPointF(12, 6), QPointF(12, 13.5));
    p.drawPolyline(QPolygonF{{QPointF(8.8, 10.6), QPointF(12, 13.8), QPointF(15.2, 10.6)}});
    p.drawPolyline(QPolygonF{{QPointF(7, 15), QPointF(7, 17.8), QPointF(17, 17.8), QPointF(17, 15)}});
}

const std::array<Entry, 20> &entries() {
    // The order here is the order names() returns and the order find searches.
    static const std::array<Entry, 20> table{{
        {"zv-logo", QSize(100, 100), true, drawLogoTemplate},
        {"zv-logo-highlighted", QSize(100, 100), true, drawLogoHighlighted},
        {"zv-logo-p1", QSize(100, 100), false, drawP1},
        {"zv-logo-p2", QSize(100, 100), false, drawP2},
        {"zv-logo-p3", QSize(100, 100), false, drawP3},
        {"zv-logo-p4", QSize(100, 100), false, drawP4},
        {"zv-logo-p5", QSize(100, 100), false, drawP5},
        {"zv-logo-p6", QSize(100, 100), false, drawP6},
        {"zorvalin_logo_clean", QSize(100, 100), false, drawLogoClean},
        {"app_icon", QSize(100, 100), false, drawAppIcon},
        {"main_background", QSize(48, 48), false, drawMainBackground},
        {"menu_background", QSize(480, 4), false, drawMenuBackground},
        {"battery_na", QSize(40, 20), false, drawBatteryNa},
        {"battery_charged", QSize(40, 20), false, drawBatteryCharged},
        {"battery_charging", QSize(40, 20), false, drawBatteryCharging},
        {"sync_done", QSize(24, 24), false, drawSyncDone},
        {"sync_inprogress", QSize(24, 24), false, drawSyncInProgress},
        {"sync_notdone", QSize(24, 24), false, drawSyncNotDone},
        {"notsynching", QSize(24, 24), false, drawNotSynching},
        {"storing", QSize(24, 24), false, drawStoring},
    }};
    return table;
}

const Entry *find(const QString &name) {
    // Linear search for an exact, case-sensitive name match; returns nullptr when no entry
    // matches.
    for (const Entry &e : entries())
        if (name == QLatin1String(e.name))
            return &e;
    return nullptr;
}

}  // namespace

QStringList ZVArtwork::names() {
    QStringList list;
    for (const Entry &e : entries())
        list << QString::fromLatin1(e.name);
    return list;
}

bool ZVArtwork::contains(const QString &name) { return find(name) != nullptr; }

QSize ZVArtwork::defaultSize(const QString &name) {
    const Entry *e = find(name);
    return e ? e->size : QSize();
}

bool ZVArtwork::isTemplate(const QString &name) {
    const Entry *e = find(name);
    return e && e->isTemplate;
}

QImage ZVArtwork::image(const QString &name, QSize size, qreal devicePixelRatio) {
    const Entry *e = find(name);
    if (!e)
        return QImage();
    // An empty size means the design size, and a ratio of zero or less counts as 1.
    if (size.isEmpty())
        size = e->size;
    if (devicePixelRatio <= 0)
        devicePixelRatio = 1.0;
    // Each side is rounded and kept to at least one pixel. A 24 x 24 request at ratio 1.5 gives 36
    // x 36 pixels, and a 1 x 1 request at ratio 0.3 still gives 1 x 1.
    const QSize pixels(qMax(1, qRound(size.width() * devicePixelRatio)),
                       qMax(1, qRound(size.height() * devicePixelRatio)));
    QImage img(pixels, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    // Scales each axis separately, so a request with a different aspect ratio stretches the
    // drawing. battery_na (40 x 20) requested at 40 x 20 with ratio 2 gets 80 x 40 pixels and a
    // scale of 2 on both axes.
    p.scale(qreal(pixels.width()) / e->size.width(), qreal(pixels.height()) / e->size.height());
    e->draw(p);
    p.end();
    // Setting the ratio on the image brings its logical size back to the requested size, give or
    // take the rounding above.
    img.setDevicePixelRatio(devicePixelRatio);
    return img;
}

QPixmap ZVArtwork::pixmap(const QString &name, QSize size, qreal devicePixelRatio) {
    return QPixmap::fromImage(image(name, size, devicePixelRatio));
}

QIcon ZVArtwork::icon(const QString &name) {
    QIcon icon;
    if (!contains(name))
        return icon;
    const QSize design = defaultSize(name);
    // Each side bounds the longer edge while the design's aspect ratio is kept, so a 40 x 20
    // design at side 16 gives 16 x 8.
    for (int side : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QSize s = design.scaled(side, side, Qt::KeepAspectRatio);
        icon.addPixmap(pixmap(name, s));
    }
    // Only entries flagged as templates become mask icons.
    icon.setIsMask(isTemplate(name));
    return icon;
}

}  // namespace zvservices
