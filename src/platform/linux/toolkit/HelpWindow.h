// A plain read-only window showing a text file, for a desktop that has no program to open
// it with. One window is kept and brought to the front again on each request.
#pragma once

#include <memory>
#include <string>

class QWidget;

namespace tandrel::platform::linux_desktop {

class HelpWindow {
 public:
  HelpWindow();
  ~HelpWindow();
  // Reads the file afresh and shows it; a file that cannot be read is said so in the window.
  void ShowFile(const std::string& path);

 private:
  std::unique_ptr<QWidget> window_;
};

}  // namespace tandrel::platform::linux_desktop
