// A second start's arguments through a Unix socket, read without blocking the loop.
#include "platform/linux/system/InstanceSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tandrel::platform::linux_desktop {

namespace {

constexpr int HandOverWaitMs = 1000;

bool AddressOf(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

struct InstanceSocket::Request {
  int fd = -1;
  std::string received;
  std::unique_ptr<SocketWatch> watch;
};

InstanceSocket::InstanceSocket(std::string path, EventLoop& loop) : path_(std::move(path)), loop_(loop) {}

InstanceSocket::~InstanceSocket() {
  for (auto& request : requests_) {
    request->watch.reset();
    close(request->fd);
  }
  watch_.reset();
  if (listener_ >= 0) {
    close(listener_);
    unlink(path_.c_str());
  }
}

bool InstanceSocket::SendToRunning(const std::string& message) const {
  sockaddr_un address;
  if (!AddressOf(path_, address)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A Unix socket connects at once or not at all: nobody listening is refused.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return false;
  }
  const timeval wait{HandOverWaitMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  std::size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // The message is whole when this side hangs up; the running program closes when it has
  // read it.
  shutdown(fd, SHUT_WR);
  char byte;
  while (recv(fd, &byte, 1, 0) > 0) {
  }
  close(fd);
  return true;
}

bool InstanceSocket::Listen(Message onMessage) {
  sockaddr_un address;
  if (!AddressOf(path_, address)) return false;
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) return false;
  unlink(path_.c_str());
  // Only this user may connect: the socket is made without access for anyone else.
  const mode_t previous = umask(0177);
  const bool bound = bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  umask(previous);
  if (!bound || listen(listener_, 4) != 0) {
    close(listener_);
    listener_ = -1;
    return false;
  }
  onMessage_ = std::move(onMessage);
  watch_ = loop_.WatchSocket(listener_, [this] { Accept(); });
  return true;
}

void InstanceSocket::Accept() {
  for (;;) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    auto request = std::make_unique<Request>();
    request->fd = fd;
    Request* raw = request.get();
    request->watch = loop_.WatchSocket(fd, [this, raw] { Read(*raw); });
    requests_.push_back(std::move(request));
  }
}

void InstanceSocket::Read(Request& request) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(request.fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      request.received.append(buffer, static_cast<std::size_t>(n));
      if (request.received.size() > MaxBytes) return Drop(request);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    // The other start hung up: its message is whole.
    const std::string message = std::move(request.received);
    Drop(request);
    if (onMessage_) onMessage_(message);
    return;
  }
}

void InstanceSocket::Drop(Request& request) {
  // The watch goes before the socket is closed; the loop keeps the handler that called
  // here alive until it returns.
  request.watch.reset();
  close(request.fd);
  const auto found = std::find_if(requests_.begin(), requests_.end(),
                                  [&](const std::unique_ptr<Request>& r) { return r.get() == &request; });
  if (found != requests_.end()) requests_.erase(found);
}

}  // namespace tandrel::platform::linux_desktop
