/*
 * Paints the application icon with QPainter and packs it into one QIcon at seven pixel sizes.
 * drawIcon scales the painter by size / 128, so every shape is given in 128 x 128 units and lands
 * in proportion at each size. At 16 pixels the scale is 0.125, so the 120-unit background square
 * becomes 15 pixels. appIcon adds one pixmap per size, and Qt then picks the closest one for each
 * use.
 */
#include "host-app/app_icon.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>
#include <QRectF>

namespace {

// desktop/icon.svg on a 128 x 128 canvas, scaled to `size`.
QImage drawIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // The image starts fully transparent, so the corners outside the rounded background square
    // stay see-through in the premultiplied ARGB image.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 128.0, size / 128.0);
    painter.setPen(Qt::NoPen);

    painter.setBrush(QColor(0x2b, 0x3a, 0x55));
    painter.drawRoundedRect(QRectF(4, 4, 120, 120), 26, 26);
    const QColor light(0xe8, 0xed, 0xf5);
    painter.setBrush(light);
    painter.drawRoundedRect(QRectF(18, 40, 66, 50), 9, 9);
    painter.drawPolygon(
        QPolygonF({QPointF(84, 56), QPointF(110, 42), QPointF(110, 88), QPointF(84, 74)}));
    painter.setBrush(QColor(0x8a, 0x8f, 0x99));
    painter.drawRoundedRect(QRectF(26, 48, 50, 34), 3, 3);
    painter.setBrush(QColor(0xf2, 0xc1, 0x4e));
    painter.drawRect(QRectF(26, 48, 12, 34));
    painter.setBrush(QColor(0xe5, 0x48, 0x4d));
    painter.drawEllipse(QPointF(100, 30), 8, 8);
    return image;
}

}  // namespace

QIcon appIcon() {
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        icon.addPixmap(QPixmap::fromImage(drawIcon(size)));
    }
    return icon;
}
