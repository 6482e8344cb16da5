// The modal questions of a file transfer in Qt Widgets: the target-folder dialog and the
// "Not enough disk space!" box with Abort and Retry.
#pragma once

#include "platform/Platform.h"

namespace tandrel::platform::linux_desktop {

class QtTransferDialogs final : public TransferDialogs {
 public:
  bool ChooseFolder(const std::string& title, std::string& folder) override;
  bool AskAbortRetry(const std::string& caption, const std::string& text) override;
};

}  // namespace tandrel::platform::linux_desktop
