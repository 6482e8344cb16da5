// The named commands that the control panel and the notification icon's menu share, and
// that menu (`PopupMenu`). The logic sets captions, check marks and visibility through
// the panel model; a command the user picks goes to its handler.
#pragma once

#include <memory>

#include "core/PanelModel.h"
#include "platform/Platform.h"

class QAction;
class QMenu;

namespace tandrel::platform::linux_desktop {

class PanelActions {
 public:
  // `handlers` must outlive this object; it is read at each command.
  explicit PanelActions(const PanelHandlers& handlers);
  ~PanelActions();
  PanelActions(const PanelActions&) = delete;
  PanelActions& operator=(const PanelActions&) = delete;

  QMenu* PopupMenu() const { return menu_.get(); }
  // Shows the model's captions, check marks and visibility without reporting them back.
  void Apply(const core::PanelModel& model);

 private:
  const PanelHandlers& handlers_;
  std::unique_ptr<QMenu> menu_;  // owns the actions
  QAction* actionShow_ = nullptr;
  QAction* menuDisconnect_ = nullptr;
  QAction* actionConnect_ = nullptr;
  QAction* actionShareClipboard_ = nullptr;
  QAction* actionShareKeyboard_ = nullptr;
  QAction* actionVideoShare_ = nullptr;
  QAction* actionShareMouse_ = nullptr;
  QAction* actionSwapSides_ = nullptr;
  QAction* actionStartAtLogin_ = nullptr;
  QAction* actionExit_ = nullptr;
  QAction* actionCustomClip_ = nullptr;
};

}  // namespace tandrel::platform::linux_desktop
