// Modal message and question boxes, and the known-servers list, in Qt Widgets.
#pragma once

#include "platform/Platform.h"

class QMessageBox;

namespace tandrel::platform::linux_desktop {

class QtDialogs final : public Dialogs {
 public:
  void ShowMessage(std::string_view text) override;
  bool AskYesNo(std::string_view text) override;
  void CloseQuestion() override;
  std::vector<std::size_t> ChooseKnownServersToRemove(const std::vector<std::string>& servers) override;

 private:
  QMessageBox* question_ = nullptr;  // the question open now
};

}  // namespace tandrel::platform::linux_desktop
