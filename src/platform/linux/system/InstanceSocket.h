// The running program's door for a second start on the same display: a Unix socket in the
// user's runtime folder. A second start writes its arguments there and ends; the running
// one reads them on its loop. Plain sockets watched by the loop, so the program loads no
// network library for it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace tandrel::platform::linux_desktop {

class InstanceSocket {
 public:
  // Called on the loop with the whole message a second start sent (at most MaxBytes).
  using Message = std::function<void(const std::string& message)>;
  static constexpr std::size_t MaxBytes = 64 * 1024;

  // `loop` watches the sockets; it outlives this.
  InstanceSocket(std::string path, EventLoop& loop);
  ~InstanceSocket();
  InstanceSocket(const InstanceSocket&) = delete;
  InstanceSocket& operator=(const InstanceSocket&) = delete;

  // A program listens at the path: `message` is sent to it (waiting up to a second for
  // it to be taken), and true comes back.
  bool SendToRunning(const std::string& message) const;
  // Listens at the path (a socket left by a run that ended abruptly is replaced), only
  // this user may connect; each message that arrives goes to `onMessage`.
  bool Listen(Message onMessage);

 private:
  struct Request;
  void Accept();
  void Read(Request& request);
  void Drop(Request& request);

  std::string path_;
  EventLoop& loop_;
  int listener_ = -1;
  std::unique_ptr<SocketWatch> watch_;
  std::vector<std::unique_ptr<Request>> requests_;
  Message onMessage_;
};

}  // namespace tandrel::platform::linux_desktop
