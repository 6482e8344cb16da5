// The banner across the top of the control panel: the program picture and caption on
// the highlight colour, the help, hide and exit images at the right. The window has no
// title bar, so the banner is where the user drags it; a right click on it opens the
// notification icon's menu, for desktops that show no notification icons.
#pragma once

#include <QPoint>
#include <QWidget>

class QMenu;

namespace tandrel::platform::linux_desktop {

class PanelImageButton;

class PanelBanner final : public QWidget {
 public:
  PanelBanner(QMenu* menu, QWidget* parent);

  PanelImageButton* helpImage = nullptr;  // btnHelp
  PanelImageButton* hideImage = nullptr;  // btnClose
  PanelImageButton* exitImage = nullptr;  // btnExit

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  QMenu* menu_;
  bool dragging_ = false;
  QPoint grabOffset_;  // from the window's corner to the pointer, while dragging by hand
};

}  // namespace tandrel::platform::linux_desktop
