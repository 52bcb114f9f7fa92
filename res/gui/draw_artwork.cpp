// Draws the program's icons and header pictures into PNG files.
// Build and run once when the artwork changes:
//   g++ -std=c++17 -fPIC draw_artwork.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/draw_artwork
//   QT_QPA_PLATFORM=offscreen /tmp/draw_artwork res/gui
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>

namespace {

// The two blues shared by the stick body's gradient and the about band's gradient.
const QColor kDeep(20, 60, 120);
const QColor kLight(70, 140, 210);

// A USB stick with a padlock in front of it: the program's icon.
QImage AppIcon(int size) {
    // The transparent fill keeps every pixel outside the drawn shapes clear, so the icon's corners
    // show what is behind it.
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // All drawing below uses a 64 x 64 grid whatever the size: for size 16 the scale is 0.25, so
    // the body's x range 14..50 lands on pixels 3.5..12.5.
    p.scale(size / 64.0, size / 64.0);
    // Stick body.
    QLinearGradient body(0, 0, 64, 0);
    body.setColorAt(0, kLight);
    body.setColorAt(1, kDeep);
    // This outline pen also draws the connector's border, since it stays in force until the pen is
    // cleared before the contact holes.
    p.setPen(QPen(QColor(10, 30, 70), 1.5));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(14, 16, 36, 44), 6, 6);
    // Connector.
    p.setBrush(QColor(200, 205, 215));
    p.drawRect(QRectF(22, 3, 20, 14));
    p.setBrush(QColor(60, 60, 70));
    p.setPen(Qt::NoPen);
    p.drawRect(QRectF(26, 7, 4, 4));
    p.drawRect(QRectF(34, 7, 4, 4));
    // Padlock.
    p.setPen(QPen(QColor(250, 200, 40), 4.0));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(24, 26, 16, 16), 0, 180 * 16);
    p.drawLine(QPointF(24, 34), QPointF(24, 38));
    p.drawLine(QPointF(40, 34), QPointF(40, 38));
    p.setPen(QPen(QColor(140, 100, 0), 1.2));
    p.setBrush(QColor(250, 200, 40));
    // The lock body is drawn after the shackle so that it covers the ends of the legs.
    p.drawRoundedRect(QRectF(19, 37, 26, 19), 3, 3);
    p.setBrush(QColor(90, 60, 0));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(32, 45), 3, 3);
    p.drawRect(QRectF(31, 46, 2, 6));
    return img;
}

// The circle or triangle symbol shared by Header and Tool. "error" and "warning" have their own
// shapes; any other kind is a circle, green with "?" for "confirm" and blue with "i" otherwise.
// The glyph size is 62% of the box height: a 42-pixel box gives int(26.04) = 26 pixels.
void Symbol(QPainter& p, const QString& kind, QRectF r) {
    p.setRenderHint(QPainter::Antialiasing);
    QFont f("DejaVu Sans");
    f.setBold(true);
    f.setPixelSize(int(r.height() * 0.62));
    p.setFont(f);
    if (kind == "error") {
        p.setPen(QPen(QColor(120, 0, 0), 2));
        p.setBrush(QColor(215, 40, 40));
        p.drawEllipse(r);
        // The cross's pen is a ninth of the box width, and each arm stops 30% of the width in from
        // the box corners, so the cross stays inside the circle.
        p.setPen(QPen(Qt::white, r.width() / 9, Qt::SolidLine, Qt::RoundCap));
        const qreal m = r.width() * 0.3;
        p.drawLine(r.topLeft() + QPointF(m, m), r.bottomRight() - QPointF(m, m));
        p.drawLine(r.topRight() + QPointF(-m, m), r.bottomLeft() + QPointF(m, -m));
    } else if (kind == "warning") {
        QPainterPath tri;
        tri.moveTo(r.center().x(), r.top());
        tri.lineTo(r.right(), r.bottom());
        tri.lineTo(r.left(), r.bottom());
        tri.closeSubpath();
        p.setPen(QPen(QColor(120, 80, 0), 2));
        p.setBrush(QColor(250, 195, 30));
        p.drawPath(tri);
        p.setPen(Qt::black);
        // The text box's top is lowered by 15% of the height so that "!" sits in the wider lower
        // part of the triangle.
        p.drawText(r.adjusted(0, r.height() * 0.15, 0, 0), Qt::AlignCenter, "!");
    } else {
        p.setPen(QPen(QColor(10, 40, 100), 2));
        p.setBrush(kind == "confirm" ? QColor(40, 150, 70) : QColor(40, 110, 210));
        p.drawEllipse(r);
        p.setPen(Qt::white);
        p.drawText(r, Qt::AlignCenter, kind == "confirm" ? "?" : "i");
    }
}

// The band at the top of a message dialog: a soft gradient with the dialog's symbol at the
// right; the title is drawn over its left part by the dialog.
QImage Header(const QString& kind, int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    QLinearGradient g(0, 0, w, 0);
    g.setColorAt(0, QColor(255, 255, 255));
    g.setColorAt(0.55, QColor(232, 240, 250));
    g.setColorAt(1, QColor(196, 216, 240));
    p.fillRect(img.rect(), g);
    p.setPen(QPen(QColor(200, 215, 235), 1));
    for (int x = w / 2; x < w + h; x += 9) p.drawLine(x, h, x + h, 0);
    // The symbol is a square 70% of the height, a quarter-height margin in from the right and
    // centred vertically: for 360 x 60 that is a 42-pixel square at (303, 9).
    const qreal s = h * 0.7;
    Symbol(p, kind, QRectF(w - s - h * 0.25, (h - s) / 2, s, s));
    return img;
}

QImage AboutHeader(int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    QLinearGradient g(0, 0, w, h);
    g.setColorAt(0, kDeep);
    g.setColorAt(1, kLight);
    p.fillRect(img.rect(), g);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(255, 255, 255, 40), 2));
    // Faint rings centred at 85% of the width, radius 20 and then 24 more each time while the
    // radius is below the width: a width of 400 gives 16 rings.
    for (int r = 20; r < w; r += 24) p.drawEllipse(QPointF(w * 0.85, h * 0.5), r, r);
    // The icon is drawn at 256 pixels and scaled into a square of 0.8 of the height: for 400 x 90,
    // a 72-pixel square at (314.5, 9).
    p.drawImage(QRectF(w - h * 0.95, h * 0.1, h * 0.8, h * 0.8), AppIcon(256));
    return img;
}

// Tool-bar pictures, 24 x 24.
QImage Tool(const QString& kind) {
    QImage img(24, 24, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    if (kind == "about") {
        Symbol(p, "info", QRectF(2, 2, 20, 20));
    } else if (kind == "tray") {
        p.setPen(QPen(QColor(40, 40, 60), 1.5));
        p.setBrush(QColor(240, 244, 250));
        p.drawRect(QRectF(2.5, 3.5, 19, 13));
        p.setBrush(kDeep);
        p.drawRect(QRectF(2.5, 3.5, 19, 3));
        p.setBrush(QColor(80, 80, 90));
        p.drawRect(QRectF(2.5, 18.5, 19, 3));
        p.setPen(QPen(QColor(20, 120, 40), 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(12, 8), QPointF(12, 15));
        p.drawLine(QPointF(9, 12), QPointF(12, 15));
        p.drawLine(QPointF(15, 12), QPointF(12, 15));
    } else {
        // Every kind other than "about" and "tray" gets this symbol: the arc starts at 120 degrees
        // and spans 300, which leaves a 60-degree gap at the top where the vertical stroke goes.
        p.setPen(QPen(QColor(150, 20, 20), 2.6, Qt::SolidLine, Qt::RoundCap));
        p.drawArc(QRectF(4, 5, 16, 16), 120 * 16, 300 * 16);
        p.drawLine(QPointF(12, 2.5), QPointF(12, 11));
    }
    return img;
}

}  // namespace

// The output folder is the first argument, else ".". The icons subfolder is not created here, so
// it must already exist. `ok` collects every save result, so a single failed save makes the exit
// code 1.
int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QString dir = argc > 1 ? QString(argv[1]) : QString(".");
    bool ok = true;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        ok &= AppIcon(size).save(QString("%1/icons/tessera-%2.png").arg(dir).arg(size));
    for (const char* kind : {"error", "warning", "info", "confirm"})
        ok &= Header(kind, 360, 60).save(QString("%1/header_%2.png").arg(dir, kind));
    ok &= AboutHeader(400, 90).save(dir + "/about_header.png");
    for (const char* kind : {"about", "tray", "exit"})
        ok &= Tool(kind).save(QString("%1/tool_%2.png").arg(dir, kind));
    return ok ? 0 : 1;
}
