// The target-folder dialog in Qt Widgets: where it opens before the user has chosen a
// folder in this run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QTimer>
#include <cstdlib>
#include <filesystem>

#include "platform/linux/toolkit/QtTransferDialogs.h"
#include "support/TempFolder.h"

namespace tandrel::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

// The program was started from some other folder (a terminal's, the session's): the
// first dialog still opens in the user's home folder.
TEST(TransferDialogs, TheFirstFolderDialogOpensInTheHomeFolder) {
  testing::TempFolder home;
  testing::TempFolder elsewhere;
  const fs::path workingFolder = fs::current_path();
  fs::current_path(elsewhere.Path());
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome != nullptr ? oldHome : "";
  setenv("HOME", home.Path().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[] = "tandrel";
  char* argv[] = {name, nullptr};
  {
    QApplication application(argc, argv);
    QtTransferDialogs dialogs;
    QString openedIn;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        if (dialog == nullptr || !dialog->isVisible()) continue;
        openedIn = dialog->directory().absolutePath();
        dialog->reject();
      }
    });
    watch.start(20);
    std::string folder;
    EXPECT_FALSE(dialogs.ChooseFolder("Select Target Directory for: a.txt  ...", folder));
    EXPECT_EQ(fs::path(openedIn.toStdString()), home.Path());
  }
  if (oldHome != nullptr) setenv("HOME", savedHome.c_str(), 1);
  fs::current_path(workingFolder);
}

}  // namespace
}  // namespace tandrel::platform::linux_desktop
