// The control panel window `TFormTandrel`: banner, connection area, options area and the
// log `Memo1`, top to bottom. It shows the panel model it is given and reports what the
// user does to the handlers; a value it is given is never reported back as a user action.
#pragma once

#include <QWidget>
#include <string>

#include "core/PanelModel.h"
#include "platform/Platform.h"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QVBoxLayout;

namespace tandrel::platform::linux_desktop {

class PanelAddressEdit;
class PanelBanner;
class PanelElidedLabel;

class PanelWidget final : public QWidget {
 public:
  // `handlers` must outlive the window; `menu` is the icon menu, offered on the banner.
  PanelWidget(const PanelHandlers& handlers, QMenu* menu);

  void Apply(const core::PanelModel& model);
  void AppendLine(const std::string& line, bool dropOldest);
  void ReplaceLastLines(std::size_t count, const std::vector<std::string>& lines);
  // Shows the window in front; the first time, sized and centred on the screen.
  void ShowInFront();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildConnectionArea(QVBoxLayout& outer);
  void BuildOptionsArea(QVBoxLayout& outer);
  void ConnectBanner();
  void PlaceOnScreen();
  void ApplyAddress(const core::PanelModel& model);
  void AddressFocusChanged(bool focused);
  void ReportAddressFocusLater();

  const PanelHandlers& handlers_;
  QMenu* menu_;
  bool applying_ = false;  // inside Apply: what changes now is not the user's doing
  bool placed_ = false;

  // The address box's focus as last reported, and the model's own view of it.
  bool reportedAddressFocus_ = false;
  bool modelAddressFocus_ = false;
  std::string modelAddress_;

  PanelBanner* banner_ = nullptr;
  QButtonGroup* roleGroup_ = nullptr;
  QRadioButton* radioButtonServer_ = nullptr;
  QRadioButton* radioButtonClient_ = nullptr;
  PanelElidedLabel* labelServerIPs_ = nullptr;
  QLabel* labelTypeIP_ = nullptr;
  PanelAddressEdit* editServerIP_ = nullptr;
  QPushButton* buttonConnect_ = nullptr;
  QCheckBox* checkBoxAuto_ = nullptr;
  QPushButton* buttonKnownServers_ = nullptr;
  QLabel* labelPairingCode_ = nullptr;

  QButtonGroup* sideGroup_ = nullptr;
  QRadioButton* radioButtonLeft_ = nullptr;
  QRadioButton* radioButtonRight_ = nullptr;
  QSpinBox* spinEditGreyOut_ = nullptr;
  QSpinBox* spinEditBorder_ = nullptr;
  QSpinBox* spinEditClip_ = nullptr;
  QButtonGroup* overwriteGroup_ = nullptr;
  QCheckBox* checkBoxNonLocal_ = nullptr;
  QCheckBox* checkBoxNoWait_ = nullptr;
  QCheckBox* checkBoxEncryptedOnly_ = nullptr;

  QPlainTextEdit* memo1_ = nullptr;
};

}  // namespace tandrel::platform::linux_desktop
