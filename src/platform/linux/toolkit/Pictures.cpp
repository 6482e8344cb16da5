// The pictures are drawn on a 48 × 48 grid and scaled into the box they are given.
#include "platform/linux/toolkit/Pictures.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tandrel::platform::linux_desktop {

namespace {

constexpr qreal Grid = 48.0;

// A screen on its stand; `lit` screens show the desktop colour, unlit ones are grey.
void PaintScreen(QPainter& painter, const QRectF& screen, bool lit) {
  const QColor frame(0x2c, 0x3e, 0x50);
  QLinearGradient glass(screen.topLeft(), screen.bottomRight());
  glass.setColorAt(0.0, lit ? QColor(0x6c, 0xc3, 0xf5) : QColor(0xc8, 0xcd, 0xd2));
  glass.setColorAt(1.0, lit ? QColor(0x1f, 0x6f, 0xb2) : QColor(0x86, 0x8e, 0x96));

  const qreal neckX = screen.center().x();
  painter.setPen(Qt::NoPen);
  painter.setBrush(frame);
  painter.drawRect(QRectF(neckX - 2.0, screen.bottom(), 4.0, 5.0));
  painter.drawRoundedRect(QRectF(neckX - 7.0, screen.bottom() + 4.5, 14.0, 3.0), 1.2, 1.2);

  painter.setPen(QPen(frame, 2.0));
  painter.setBrush(glass);
  painter.drawRoundedRect(screen, 2.0, 2.0);
}

// The pointer: an arrow with its tip at `tip`.
void PaintPointer(QPainter& painter, QPointF tip, qreal scale) {
  QPainterPath arrow;
  arrow.moveTo(0, 0);
  arrow.lineTo(0, 15);
  arrow.lineTo(3.6, 11.6);
  arrow.lineTo(6.4, 17.4);
  arrow.lineTo(9.0, 16.2);
  arrow.lineTo(6.2, 10.4);
  arrow.lineTo(11.0, 10.4);
  arrow.closeSubpath();
  painter.save();
  painter.translate(tip);
  painter.scale(scale, scale);
  painter.setPen(QPen(QColor(0x1b, 0x26, 0x31), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::white);
  painter.drawPath(arrow);
  painter.restore();
}

void PaintProgram(QPainter& painter) {
  // A light tile, so that the picture reads on the banner and on dark task bars alike.
  QLinearGradient tile(QPointF(0, 1), QPointF(0, 47));
  tile.setColorAt(0.0, QColor(0xff, 0xff, 0xff));
  tile.setColorAt(1.0, QColor(0xdc, 0xe6, 0xef));
  painter.setPen(QPen(QColor(0x2c, 0x3e, 0x50, 90), 1.0));
  painter.setBrush(tile);
  painter.drawRoundedRect(QRectF(1.5, 1.5, 45, 45), 9, 9);
  PaintScreen(painter, QRectF(4, 11, 20, 16), true);
  PaintScreen(painter, QRectF(24, 11, 20, 16), true);
  PaintPointer(painter, QPointF(21.5, 14.5), 1.1);
}

// A small round badge in the lower right corner of a notification icon.
void PaintBadge(QPainter& painter, const QColor& colour, bool tick) {
  const QRectF disc(27, 27, 20, 20);
  painter.setPen(QPen(Qt::white, 2.5));
  painter.setBrush(colour);
  painter.drawEllipse(disc);
  painter.setPen(QPen(Qt::white, 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  if (tick) {
    painter.drawPolyline(QPolygonF({QPointF(31.5, 37.5), QPointF(35.5, 41.5), QPointF(42.5, 33)}));
  } else {
    painter.drawLine(QPointF(32, 37), QPointF(42, 37));
  }
}

void PaintTray(QPainter& painter, bool connected) {
  // Bigger screens than the program picture: the icon is usually shown at 16 to 24 pixels.
  PaintScreen(painter, QRectF(1, 6, 23, 22), connected);
  PaintScreen(painter, QRectF(24, 6, 23, 22), connected);
  if (connected) {
    PaintBadge(painter, QColor(0x27, 0xae, 0x60), true);
  } else {
    PaintBadge(painter, QColor(0xc0, 0x39, 0x2b), false);
  }
}

// The round base of the three banner images, with a white rim that stands out on any
// highlight colour.
void PaintDisc(QPainter& painter, const QColor& colour) {
  QLinearGradient shade(QPointF(0, 4), QPointF(0, 44));
  shade.setColorAt(0.0, colour.lighter(125));
  shade.setColorAt(1.0, colour.darker(115));
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0, 0, 0, 50));
  painter.drawEllipse(QRectF(4, 5.5, 40, 40));
  painter.setPen(QPen(Qt::white, 2.5));
  painter.setBrush(shade);
  painter.drawEllipse(QRectF(4, 4, 40, 40));
}

QPen GlyphPen() { return QPen(Qt::white, 3.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); }

void PaintExit(QPainter& painter) {
  PaintDisc(painter, QColor(0xc0, 0x39, 0x2b));
  painter.setPen(GlyphPen());
  painter.setBrush(Qt::NoBrush);
  // The power sign: a ring open at the top with a bar through the gap.
  painter.drawArc(QRectF(15, 16, 18, 18), 120 * 16, 300 * 16);
  painter.drawLine(QPointF(24, 12.5), QPointF(24, 23));
}

void PaintHide(QPainter& painter) {
  PaintDisc(painter, QColor(0x54, 0x6e, 0x7a));
  painter.setPen(GlyphPen());
  painter.setBrush(Qt::NoBrush);
  // An arrow going down into the tray.
  painter.drawLine(QPointF(24, 13), QPointF(24, 28));
  painter.drawPolyline(QPolygonF({QPointF(17.5, 22), QPointF(24, 28.5), QPointF(30.5, 22)}));
  painter.drawLine(QPointF(15.5, 34), QPointF(32.5, 34));
}

void PaintHelp(QPainter& painter) {
  PaintDisc(painter, QColor(0x16, 0x9a, 0x84));
  painter.setPen(GlyphPen());
  painter.setBrush(Qt::NoBrush);
  QPainterPath mark;
  mark.arcMoveTo(QRectF(17.5, 12, 13, 13), 165);
  mark.arcTo(QRectF(17.5, 12, 13, 13), 165, -235);
  mark.quadTo(QPointF(24, 26.5), QPointF(24, 29.5));
  painter.drawPath(mark);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  painter.drawEllipse(QPointF(24, 35.5), 2.4, 2.4);
}

}  // namespace

void PaintPicture(QPainter& painter, Picture picture, const QRectF& box) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(box.topLeft());
  painter.scale(box.width() / Grid, box.height() / Grid);
  switch (picture) {
    case Picture::Program: PaintProgram(painter); break;
    case Picture::Exit: PaintExit(painter); break;
    case Picture::Hide: PaintHide(painter); break;
    case Picture::Help: PaintHelp(painter); break;
    case Picture::TrayNotConnected: PaintTray(painter, false); break;
    case Picture::TrayConnected: PaintTray(painter, true); break;
  }
  painter.restore();
}

QIcon PictureIcon(Picture picture) {
  QIcon icon;
  for (const int size : {16, 20, 22, 24, 32, 40, 48, 64, 96, 128, 256}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    PaintPicture(painter, picture, QRectF(0, 0, size, size));
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace tandrel::platform::linux_desktop
