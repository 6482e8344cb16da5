// Renders the program picture into the icon theme's folder layout, so the menu entry and
// the notification icon show the same drawing: <folder>/<n>x<n>/apps/tandrel.png.
#include <QDir>
#include <QImage>
#include <QPainter>
#include <cstdio>

#include "platform/linux/toolkit/Pictures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tandrel-icons FOLDER\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter painter(&image);
      tandrel::platform::linux_desktop::PaintPicture(
          painter, tandrel::platform::linux_desktop::Picture::Program, QRectF(0, 0, size, size));
    }
    const QString apps = QString("%1/%2x%2/apps").arg(folder).arg(size);
    if (!QDir().mkpath(apps) || !image.save(apps + "/tandrel.png", "PNG")) {
      std::fprintf(stderr, "tandrel-icons: cannot write %s\n", qPrintable(apps + "/tandrel.png"));
      return 1;
    }
  }
  return 0;
}
