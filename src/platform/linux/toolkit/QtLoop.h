// Qt's event loop behind the platform's EventLoop: timers, socket notifiers, the tick
// count and the nested processing of pending events.
#pragma once

#include <memory>

#include "platform/Platform.h"

namespace tandrel::platform::linux_desktop {

class SocketGroup;

class QtLoop final : public EventLoop {
 public:
  QtLoop();
  ~QtLoop() override;

  std::unique_ptr<Timer> CreateTimer(int intervalMs, bool enabled,
                                     std::function<void()> onTimer) override;
  // These sockets share one wait (an epoll set under one notifier): the toolkit polls
  // every socket it watches anew at each wake-up, a cost that each forwarded move pays.
  std::unique_ptr<SocketWatch> WatchSocket(int fd, std::function<void()> onReadable) override;
  std::unique_ptr<SocketWatch> WatchSocketWritable(int fd, std::function<void()> onWritable) override;
  // A socket of its own in the toolkit's wait: its handler runs straight from the wake-up.
  std::unique_ptr<SocketWatch> WatchInputSocket(int fd, std::function<void()> onReadable) override;
  std::uint64_t TickCount() override;
  void Sleep(std::uint32_t milliseconds) override;
  void ProcessMessages() override;
  bool ModalOpen() const override;
  void Terminate() override;
  void Post(std::function<void()> work) override;

 private:
  SocketGroup& Group();
  std::shared_ptr<SocketGroup> group_;  // made on first use, once the toolkit's loop exists
};

}  // namespace tandrel::platform::linux_desktop
