// Someone in the middle between a client and its server on loopback: the client is pointed
// at the relay's port, and the relay passes its UDP datagrams and TCP connections on to the
// server's port, keeping a copy of every datagram and every TCP byte each way, as a
// listener on the network would. A hook may change, drop or add to the datagrams as they
// pass (to flip a byte, play an old one again or swap two); the client's datagrams can be
// sent again later from a socket of their own, as a replay of the whole session.
//
// One thread of its own; the setters and the capture may be used from any thread.
#pragma once

#include <arpa/inet.h>
#include <enet/enet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/RelayPorts.h"

namespace tandrel::testing {

class CaptureRelay {
 public:
  using Bytes = std::vector<std::uint8_t>;
  enum class Direction { ToServer, ToClient };
  struct Datagram {
    Direction direction;
    Bytes bytes;  // as it came, before any hook changed it
  };
  // Called on the relay's thread for each datagram before it goes on: it may change
  // `datagram` (an empty one is dropped) and put more in `after`, sent right after it the
  // same way.
  using Hook = std::function<void(Direction direction, Bytes& datagram, std::vector<Bytes>& after)>;

  explicit CaptureRelay(std::uint16_t serverPort) : serverPort_(serverPort) {
    for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) Bind();
    if (port_ != 0) thread_ = std::thread([this] { Run(); });
  }
  ~CaptureRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& [key, flow] : flows_) ::close(flow.upstream);
    for (auto& pipe : pipes_) {
      ::close(pipe.client);
      ::close(pipe.server);
    }
    if (udp_ >= 0) ::close(udp_);
    if (listener_ >= 0) ::close(listener_);
  }
  CaptureRelay(const CaptureRelay&) = delete;
  CaptureRelay& operator=(const CaptureRelay&) = delete;

  // The port the client is pointed at; 0 when the relay could not start.
  std::uint16_t Port() const { return port_; }

  void SetHook(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<Datagram> Datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }
  // Every TCP byte the relay passed one way, all connections one after another.
  Bytes Stream(Direction direction) const {
    std::lock_guard lock(mutex_);
    return direction == Direction::ToServer ? toServer_ : toClient_;
  }
  // Every byte seen either way, datagrams and streams, in one buffer to search.
  Bytes Everything() const {
    std::lock_guard lock(mutex_);
    Bytes all;
    for (const Datagram& datagram : datagrams_) all.insert(all.end(), datagram.bytes.begin(), datagram.bytes.end());
    all.insert(all.end(), toServer_.begin(), toServer_.end());
    all.insert(all.end(), toClient_.begin(), toClient_.end());
    return all;
  }

  // The client's datagrams of the capture sent to the server again, in their order and
  // `gap` apart, from a new socket; what the server sends back is read and counted only.
  static std::size_t Replay(std::uint16_t serverPort, const std::vector<Bytes>& datagrams,
                            std::chrono::milliseconds gap = std::chrono::milliseconds(2)) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in server = Loopback(serverPort);
    std::size_t answers = 0;
    Bytes buffer(65536);
    auto drain = [&] {
      while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) ++answers;
    };
    for (const Bytes& datagram : datagrams) {
      ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
      std::this_thread::sleep_for(gap);
      drain();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    drain();
    ::close(fd);
    return answers;
  }

  // Where a datagram, as ENet lays it out (no checksum, no compression), carries message
  // bytes: each command that sends a message, its channel and whether it is unsequenced.
  struct Carried {
    std::size_t at = 0;
    std::size_t size = 0;
    std::uint8_t channel = 0;
    std::uint8_t command = 0;
  };
  static std::vector<Carried> MessagesIn(const Bytes& datagram) {
    std::vector<Carried> found;
    if (datagram.size() < 2) return found;
    const std::uint16_t word = Read16(datagram.data());
    if ((word & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) != 0) return found;
    std::size_t at = (word & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0 ? sizeof(ENetProtocolHeader) : 2;
    while (at + sizeof(ENetProtocolCommandHeader) <= datagram.size()) {
      const std::uint8_t command = datagram[at] & ENET_PROTOCOL_COMMAND_MASK;
      if (command >= ENET_PROTOCOL_COMMAND_COUNT) break;
      const std::size_t size = enet_protocol_command_size(command);
      if (size == 0 || at + size > datagram.size()) break;
      std::size_t carried = 0;
      switch (command) {
        case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
          carried = Read16(&datagram[at + offsetof(ENetProtocolSendReliable, dataLength)]);
          break;
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
          carried = Read16(&datagram[at + offsetof(ENetProtocolSendUnreliable, dataLength)]);
          break;
        case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
          carried = Read16(&datagram[at + offsetof(ENetProtocolSendUnsequenced, dataLength)]);
          break;
        case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
          carried = Read16(&datagram[at + offsetof(ENetProtocolSendFragment, dataLength)]);
          break;
        default:
          break;
      }
      if (at + size + carried > datagram.size()) break;
      if (carried > 0) found.push_back({at + size, carried, datagram[at + 1], command});
      at += size + carried;
    }
    return found;
  }

 private:
  struct Flow {
    int upstream = -1;
    sockaddr_in client{};
  };
  struct Pipe {
    int client = -1;
    int server = -1;
  };

  static std::uint16_t Read16(const std::uint8_t* at) {
    std::uint16_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return ntohs(value);
  }
  static sockaddr_in Loopback(std::uint16_t port) { return LoopbackAddress(port); }

  void Bind() { BindRelayPorts(udp_, listener_, port_); }

  void Pass(Direction direction, int fd, const sockaddr_in& to, Bytes bytes) {
    Hook hook;
    {
      std::lock_guard lock(mutex_);
      datagrams_.push_back({direction, bytes});
      hook = hook_;
    }
    std::vector<Bytes> after;
    if (hook) hook(direction, bytes, after);
    if (!bytes.empty()) ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    for (const Bytes& more : after)
      ::sendto(fd, more.data(), more.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  void ReadClientDatagrams() {
    Bytes buffer(65536);
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got = ::recvfrom(udp_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 0) return;
      const std::uint64_t key = (std::uint64_t{from.sin_addr.s_addr} << 16) | from.sin_port;
      auto flow = flows_.find(key);
      if (flow == flows_.end()) {
        Flow fresh;
        fresh.client = from;
        fresh.upstream = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in local = Loopback(0);
        ::bind(fresh.upstream, reinterpret_cast<sockaddr*>(&local), sizeof local);
        flow = flows_.emplace(key, fresh).first;
      }
      Pass(Direction::ToServer, flow->second.upstream, Loopback(serverPort_), Bytes(buffer.begin(), buffer.begin() + got));
    }
  }

  void ReadServerDatagrams(const Flow& flow) {
    Bytes buffer(65536);
    for (;;) {
      const ssize_t got = ::recv(flow.upstream, buffer.data(), buffer.size(), 0);
      if (got < 0) return;
      Pass(Direction::ToClient, udp_, flow.client, Bytes(buffer.begin(), buffer.begin() + got));
    }
  }

  void Accept() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      // Blocking ends, so that a write passes everything on; loopback takes it at once.
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int yes = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      const sockaddr_in address = Loopback(serverPort_);
      if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      pipes_.push_back({client, server});
    }
  }

  // Moves what one end has to the other; false when either end is done.
  bool Move(int from, int to, Direction direction) {
    Bytes buffer(1 << 16);
    const ssize_t got = ::recv(from, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    {
      std::lock_guard lock(mutex_);
      Bytes& capture = direction == Direction::ToServer ? toServer_ : toClient_;
      capture.insert(capture.end(), buffer.begin(), buffer.begin() + got);
    }
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t put = ::send(to, buffer.data() + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      sent += put;
    }
    return true;
  }

  void Run() {
    while (!stop_) {
      std::vector<pollfd> polled{{udp_, POLLIN, 0}, {listener_, POLLIN, 0}};
      std::vector<const Flow*> flows;
      for (const auto& [key, flow] : flows_) {
        polled.push_back({flow.upstream, POLLIN, 0});
        flows.push_back(&flow);
      }
      const std::size_t pipesAt = polled.size();
      for (const Pipe& pipe : pipes_) {
        polled.push_back({pipe.client, POLLIN, 0});
        polled.push_back({pipe.server, POLLIN, 0});
      }
      ::poll(polled.data(), polled.size(), 20);
      if (polled[0].revents & POLLIN) ReadClientDatagrams();
      if (polled[1].revents & POLLIN) Accept();
      for (std::size_t i = 0; i < flows.size(); ++i)
        if (polled[2 + i].revents & POLLIN) ReadServerDatagrams(*flows[i]);
      std::vector<Pipe> kept;
      const std::size_t polledPipes = (polled.size() - pipesAt) / 2;
      for (std::size_t i = 0; i < polledPipes; ++i) {
        const Pipe& pipe = pipes_[i];
        const short clientEvents = polled[pipesAt + 2 * i].revents, serverEvents = polled[pipesAt + 2 * i + 1].revents;
        bool open = true;
        if (clientEvents & (POLLIN | POLLHUP | POLLERR)) open = Move(pipe.client, pipe.server, Direction::ToServer);
        if (open && (serverEvents & (POLLIN | POLLHUP | POLLERR))) open = Move(pipe.server, pipe.client, Direction::ToClient);
        if (open) {
          kept.push_back(pipe);
        } else {
          ::close(pipe.client);
          ::close(pipe.server);
        }
      }
      // Connections accepted during this round were not polled yet: they stay.
      for (std::size_t i = polledPipes; i < pipes_.size(); ++i) kept.push_back(pipes_[i]);
      pipes_ = std::move(kept);
    }
  }

  std::uint16_t serverPort_;
  std::uint16_t port_ = 0;
  int udp_ = -1;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  Hook hook_;
  std::vector<Datagram> datagrams_;
  Bytes toServer_, toClient_;
  std::map<std::uint64_t, Flow> flows_;
  std::vector<Pipe> pipes_;
};

}  // namespace tandrel::testing
