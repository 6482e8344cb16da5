// The control panel on a small screen: a server with many addresses still fits, with its
// banner's images on the screen and the whole address list in the label's tooltip.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <cstdlib>

#include "core/PanelModel.h"
#include "platform/linux/toolkit/QtPanelWindow.h"

namespace tandrel::platform::linux_desktop {
namespace {

// Fills a panel model by hand, has the window draw it on Qt's offscreen platform, then finds the
// resulting widgets by object name and measures them against the available screen area.
TEST(PanelWidth, TwentyAddressesFitTheScreen) {
  // Qt picks its platform while QApplication is constructed, so this must come first.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[] = "tandrel";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // On a wider screen the fit checks below would prove little.
  ASSERT_LE(screen.width(), 1280);

  core::PanelModel model;
  model.RadioButtonServer = true;
  model.LabelServerIPsVisible = true;
  model.LabelServerIPs = "This server has these IPs: ";
  for (int i = 1; i <= 20; ++i) model.LabelServerIPs += "192.168.100." + std::to_string(100 + i) + "  ";

  QtPanelWindow window;
  window.Refresh(model);
  window.Show();
  // Pending layout and show events must run before sizes are read.
  QApplication::processEvents();

  QWidget* panel = nullptr;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->objectName() == "TFormTandrel") panel = widget;
  ASSERT_NE(panel, nullptr);
  EXPECT_LE(panel->frameGeometry().width(), screen.width());
  for (const char* image : {"btnHelp", "btnClose", "btnExit"}) {
    auto* button = panel->findChild<QAbstractButton*>(image);
    ASSERT_NE(button, nullptr) << image;
    // A button's own position is relative to its parent, hence the mapping to screen coordinates.
    const QRect onScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
    EXPECT_TRUE(screen.contains(onScreen)) << image << " is off the screen";
  }
  auto* label = panel->findChild<QLabel*>("LabelServerIPs");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->toolTip().toStdString(), model.LabelServerIPs);
}

}  // namespace
}  // namespace tandrel::platform::linux_desktop
