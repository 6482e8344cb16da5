// Modal message and question boxes in Qt Widgets.
#pragma once

#include "platform/Platform.h"

namespace tandrel::platform::linux_desktop {

class QtDialogs final : public Dialogs {
 public:
  void ShowMessage(std::string_view text) override;
  bool AskYesNo(std::string_view text) override;
};

}  // namespace tandrel::platform::linux_desktop
