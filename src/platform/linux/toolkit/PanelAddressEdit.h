// The server address box `EditServerIP`. It tells its owner when it gains or loses the
// keyboard focus, and whether an editing-finished signal belongs to an Enter key press
// (Enter is reported on its own, so that one key press is not reported twice).
#pragma once

#include <QLineEdit>
#include <functional>

namespace tandrel::platform::linux_desktop {

class PanelAddressEdit final : public QLineEdit {
 public:
  explicit PanelAddressEdit(QWidget* parent);

  std::function<void(bool focused)> onFocusChange;
  // True while an Enter key press is being handled, including any modal box it opens.
  bool HandlingEnter() const { return handlingEnter_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  bool handlingEnter_ = false;
};

}  // namespace tandrel::platform::linux_desktop
