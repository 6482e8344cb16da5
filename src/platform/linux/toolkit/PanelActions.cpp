// The commands and the icon menu, in the menu's order.
#include "platform/linux/toolkit/PanelActions.h"

#include <QAction>
#include <QMenu>
#include <QSignalBlocker>

#include "platform/linux/toolkit/PanelCall.h"

namespace tandrel::platform::linux_desktop {

namespace {

QAction* MakeAction(QMenu& owner, const char* name, bool checkable) {
  auto* action = new QAction(&owner);
  action->setObjectName(name);
  action->setCheckable(checkable);
  return action;
}

void ShowAction(QAction& action, const core::PanelAction& model, bool visible) {
  const QSignalBlocker quiet(&action);
  const QString caption = QString::fromStdString(model.Caption);
  if (action.text() != caption) action.setText(caption);
  if (action.isCheckable() && action.isChecked() != model.Checked) action.setChecked(model.Checked);
  if (action.isVisible() != visible) action.setVisible(visible);
}

}  // namespace

PanelActions::PanelActions(const PanelHandlers& handlers)
    : handlers_(handlers), menu_(std::make_unique<QMenu>()) {
  QMenu& menu = *menu_;
  menu.setObjectName("PopupMenu");
  menu.setToolTipsVisible(true);

  actionShow_ = MakeAction(menu, "ActionShow", false);
  menuDisconnect_ = MakeAction(menu, "MenuDisconnect", false);
  menuDisconnect_->setText("&Disconnect");
  actionConnect_ = MakeAction(menu, "ActionConnect", false);
  actionShareClipboard_ = MakeAction(menu, "ActionShareClipboard", true);
  actionShareClipboard_->setToolTip("Share clipboard and allow dragging files between computers");
  actionShareClipboard_->setStatusTip(actionShareClipboard_->toolTip());
  actionShareKeyboard_ = MakeAction(menu, "ActionShareKeyboard", true);
  actionVideoShare_ = MakeAction(menu, "ActionVideoShare", true);
  actionShareMouse_ = MakeAction(menu, "ActionShareMouse", true);
  actionSwapSides_ = MakeAction(menu, "ActionSwapSides", false);
  actionStartAtLogin_ = MakeAction(menu, "ActionStartAtLogin", true);
  actionExit_ = MakeAction(menu, "ActionExit", false);
  // Kept in step with the other computer but offered nowhere on this one.
  actionCustomClip_ = MakeAction(menu, "ActionCustomClip", true);

  menu.addActions({actionShow_, menuDisconnect_, actionConnect_, actionShareClipboard_,
                   actionShareKeyboard_, actionVideoShare_, actionShareMouse_, actionSwapSides_});
  // Not a command of the run but of the user's session: set apart from those above.
  menu.addSeparator();
  menu.addActions({actionStartAtLogin_, actionExit_});

  // `triggered` comes only from the user; a checkable action has flipped its mark by then.
  QObject::connect(actionShow_, &QAction::triggered, [this] { Call(handlers_.ShowCommand); });
  QObject::connect(menuDisconnect_, &QAction::triggered,
                   [this] { Call(handlers_.DisconnectCommand); });
  QObject::connect(actionConnect_, &QAction::triggered, [this] { Call(handlers_.ConnectCommand); });
  QObject::connect(actionShareClipboard_, &QAction::triggered,
                   [this](bool checked) { Call(handlers_.ShareClipboardToggled, checked); });
  QObject::connect(actionShareKeyboard_, &QAction::triggered,
                   [this](bool checked) { Call(handlers_.ShareKeyboardToggled, checked); });
  QObject::connect(actionVideoShare_, &QAction::triggered,
                   [this](bool checked) { Call(handlers_.VideoShareToggled, checked); });
  QObject::connect(actionShareMouse_, &QAction::triggered,
                   [this](bool checked) { Call(handlers_.ShareMouseToggled, checked); });
  QObject::connect(actionSwapSides_, &QAction::triggered,
                   [this] { Call(handlers_.SwapSidesCommand); });
  QObject::connect(actionStartAtLogin_, &QAction::triggered,
                   [this](bool checked) { Call(handlers_.StartAtLoginToggled, checked); });
  QObject::connect(actionExit_, &QAction::triggered, [this] { Call(handlers_.ExitCommand); });

  Apply(core::PanelModel{});
}

PanelActions::~PanelActions() = default;

void PanelActions::Apply(const core::PanelModel& model) {
  ShowAction(*actionShow_, model.ActionShow, model.ActionShow.Visible);
  if (menuDisconnect_->isVisible() != model.MenuDisconnectVisible) {
    menuDisconnect_->setVisible(model.MenuDisconnectVisible);
  }
  // The menu's connect entry is bound to the action: either one hides it.
  ShowAction(*actionConnect_, model.ActionConnect,
             model.ActionConnect.Visible && model.MenuConnectVisible);
  ShowAction(*actionShareClipboard_, model.ActionShareClipboard,
             model.ActionShareClipboard.Visible);
  ShowAction(*actionShareKeyboard_, model.ActionShareKeyboard, model.ActionShareKeyboard.Visible);
  ShowAction(*actionVideoShare_, model.ActionVideoShare, model.ActionVideoShare.Visible);
  ShowAction(*actionShareMouse_, model.ActionShareMouse, model.ActionShareMouse.Visible);
  ShowAction(*actionSwapSides_, model.ActionSwapSides, model.ActionSwapSides.Visible);
  ShowAction(*actionStartAtLogin_, model.ActionStartAtLogin, model.ActionStartAtLogin.Visible);
  ShowAction(*actionExit_, model.ActionExit, model.ActionExit.Visible);
  ShowAction(*actionCustomClip_, model.ActionCustomClip, model.ActionCustomClip.Visible);
}

}  // namespace tandrel::platform::linux_desktop
