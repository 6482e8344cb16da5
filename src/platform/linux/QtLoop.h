// Qt's event loop behind the platform's EventLoop: timers, socket notifiers, the tick
// count and the nested processing of pending events.
#pragma once

#include "platform/Platform.h"

namespace tandrel::platform::linux_desktop {

class QtLoop final : public EventLoop {
 public:
  std::unique_ptr<Timer> CreateTimer(int intervalMs, bool enabled,
                                     std::function<void()> onTimer) override;
  std::unique_ptr<SocketWatch> WatchSocket(int fd, std::function<void()> onReadable) override;
  std::unique_ptr<SocketWatch> WatchSocketWritable(int fd, std::function<void()> onWritable) override;
  std::uint64_t TickCount() override;
  void Sleep(std::uint32_t milliseconds) override;
  void ProcessMessages() override;
  bool ModalOpen() const override;
  void Terminate() override;
  void Post(std::function<void()> work) override;
};

}  // namespace tandrel::platform::linux_desktop
