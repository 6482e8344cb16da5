// The program's pictures, drawn at run time so they stay sharp at every size and pixel
// density: the program picture, the three banner images and the two notification icons.
#pragma once

#include <QIcon>
#include <QRectF>

class QPainter;

namespace tandrel::platform::linux_desktop {

enum class Picture {
  Program,           // two screens joined into one desktop, with the pointer crossing
  Exit,              // the banner's exit image
  Hide,              // the banner's "minimise to the notification icon" image
  Help,              // the banner's help image
  TrayNotConnected,  // notification icon, image 0
  TrayConnected,     // notification icon, image 1
};

// Paints the picture into `box` (square boxes look best).
void PaintPicture(QPainter& painter, Picture picture, const QRectF& box);

// The picture as an icon holding the usual icon sizes.
QIcon PictureIcon(Picture picture);

}  // namespace tandrel::platform::linux_desktop
