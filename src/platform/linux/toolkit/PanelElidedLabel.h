// A one-line label that never makes its window wider than the screen: a text too long for
// the room it gets ends in "…", and its tooltip holds the whole text.
#pragma once

#include <QLabel>

namespace tandrel::platform::linux_desktop {

class PanelElidedLabel final : public QLabel {
 public:
  explicit PanelElidedLabel(QWidget* parent);
  // Sets the whole text (and the tooltip, when it does not fit).
  void SetWholeText(const QString& text);

  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void UpdateToolTip();
};

}  // namespace tandrel::platform::linux_desktop
