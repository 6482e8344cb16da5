// The modal questions of a file transfer in Qt Widgets: the target-folder dialog and the
// "Not enough disk space!" box with Abort and Retry.
#pragma once

#include <string>

#include "platform/Platform.h"

namespace tandrel::platform::linux_desktop {

class QtTransferDialogs final : public TransferDialogs {
 public:
  bool ChooseFolder(const std::string& title, std::string& folder) override;
  bool AskAbortRetry(const std::string& caption, const std::string& text) override;

 private:
  // The folder chosen last in this run: the next dialog opens in it, so that files that
  // keep coming go where the last ones went with one press of Enter. The first opens in
  // the home folder.
  std::string lastFolder_;
};

}  // namespace tandrel::platform::linux_desktop
