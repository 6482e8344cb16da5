// A bad network between a client and its server on loopback: the client is pointed at the
// relay's port, and the relay passes its UDP datagrams and its TCP connections on to the
// server's port, losing, delaying and reordering datagrams as told, and holding everything
// while the link is down. Every forwarded stream leaves from 127.0.0.1, as the client's
// own would.
//
// TCP is reliable: a segment lost on a real link comes again later, so the stream is only
// delayed here (in order), and while the link is down no byte moves either way; the
// connections stay open, as they would across a pulled cable, until an end gives up.
//
// One thread of its own; the setters may be called from any thread at any time.
#pragma once

#include <arpa/inet.h>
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
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "support/RelayPorts.h"

namespace tandrel::testing {

class FaultRelay {
 public:
  using Clock = std::chrono::steady_clock;

  struct Faults {
    double lossPercent = 0;  // each datagram, each way
    int delayMs = 0;         // every datagram and every TCP byte, each way
    int jitterMs = 0;        // a datagram waits a further 0..jitter ms: later ones overtake it
  };

  struct Counts {
    std::uint64_t datagramsPassed = 0;
    std::uint64_t datagramsLost = 0;
    std::uint64_t tcpBytesPassed = 0;
    std::uint64_t tcpConnections = 0;
  };

  explicit FaultRelay(std::uint16_t serverPort) : serverPort_(serverPort) {
    for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) Bind();
    if (port_ != 0) thread_ = std::thread([this] { Run(); });
  }
  ~FaultRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& [address, flow] : flows_) ::close(flow.upstream);
    for (auto& pipe : pipes_) {
      ::close(pipe->client);
      ::close(pipe->server);
    }
    if (udp_ >= 0) ::close(udp_);
    if (listener_ >= 0) ::close(listener_);
  }
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  // The port the client is pointed at (UDP and TCP alike); 0 when the relay could not start.
  std::uint16_t Port() const { return port_; }

  void Set(Faults faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
  }
  // Down: every datagram is lost and no TCP byte moves until the link comes back.
  void SetDown(bool down) { down_ = down; }
  Counts Totals() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  struct Datagram {
    Clock::time_point due;
    std::uint64_t order;
    int fd;
    sockaddr_in to;
    std::vector<std::uint8_t> bytes;
    bool operator>(const Datagram& other) const { return due != other.due ? due > other.due : order > other.order; }
  };
  // One client's UDP flow: its own socket towards the server, so the server sees a client
  // of its own per flow.
  struct Flow {
    int upstream = -1;
    sockaddr_in client{};
  };
  struct Chunk {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;
  };
  // One relayed TCP connection: the client's end accepted here and ours to the server.
  struct Pipe {
    int client = -1;
    int server = -1;
    bool connected = false;           // ours to the server is up
    std::deque<Chunk> toServer, toClient;
    bool clientClosed = false, serverClosed = false;
  };
  static constexpr std::size_t PipeWindow = 4 << 20;  // bytes held per direction before reading stops

  static sockaddr_in Loopback(std::uint16_t port) { return LoopbackAddress(port); }
  static void NonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

  void Bind() { BindRelayPorts(udp_, listener_, port_); }

  Faults CurrentFaults() {
    std::lock_guard lock(mutex_);
    return faults_;
  }

  // A datagram read from `from` goes on to `to` through `fd`, unless the network loses it.
  void Schedule(int fd, const sockaddr_in& to, std::vector<std::uint8_t> bytes) {
    const Faults faults = CurrentFaults();
    std::uniform_real_distribution<double> percent(0, 100);
    if (down_ || percent(random_) < faults.lossPercent) {
      std::lock_guard lock(mutex_);
      ++counts_.datagramsLost;
      return;
    }
    int wait = faults.delayMs;
    if (faults.jitterMs > 0) wait += std::uniform_int_distribution<int>(0, faults.jitterMs)(random_);
    datagrams_.push({Clock::now() + std::chrono::milliseconds(wait), order_++, fd, to, std::move(bytes)});
  }

  void ReadClientDatagrams() {
    std::vector<std::uint8_t> buffer(65536);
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
      Schedule(flow->second.upstream, Loopback(serverPort_),
               std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + got));
    }
  }

  void ReadServerDatagrams(const Flow& flow) {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      const ssize_t got = ::recv(flow.upstream, buffer.data(), buffer.size(), 0);
      if (got < 0) return;
      Schedule(udp_, flow.client, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + got));
    }
  }

  void SendDueDatagrams() {
    const auto now = Clock::now();
    while (!datagrams_.empty() && datagrams_.top().due <= now) {
      const Datagram& datagram = datagrams_.top();
      if (!down_) {
        ::sendto(datagram.fd, datagram.bytes.data(), datagram.bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&datagram.to), sizeof datagram.to);
        std::lock_guard lock(mutex_);
        ++counts_.datagramsPassed;
      }
      datagrams_.pop();
    }
  }

  void Accept() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) return;
      auto pipe = std::make_unique<Pipe>();
      pipe->client = client;
      pipe->server = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const int yes = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      ::setsockopt(pipe->server, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      const sockaddr_in server = Loopback(serverPort_);
      ::connect(pipe->server, reinterpret_cast<const sockaddr*>(&server), sizeof server);
      pipes_.push_back(std::move(pipe));
      std::lock_guard lock(mutex_);
      ++counts_.tcpConnections;
    }
  }

  static std::size_t Held(const std::deque<Chunk>& queue) {
    std::size_t bytes = 0;
    for (const Chunk& chunk : queue) bytes += chunk.bytes.size() - chunk.sent;
    return bytes;
  }

  // Reads what `from` has into `queue`, due after the delay. False when `from` ended.
  bool Gather(int from, std::deque<Chunk>& queue) {
    std::vector<std::uint8_t> buffer(1 << 16);
    const int delay = CurrentFaults().delayMs;
    while (Held(queue) < PipeWindow) {
      const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
      if (got == 0) return false;
      if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      queue.push_back({Clock::now() + std::chrono::milliseconds(delay),
                       std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + got)});
    }
    return true;
  }

  // Writes the due chunks of `queue` to `to`. False when `to` is gone.
  bool Deliver(std::deque<Chunk>& queue, int to) {
    const auto now = Clock::now();
    while (!queue.empty() && queue.front().due <= now) {
      Chunk& chunk = queue.front();
      const ssize_t put = ::send(to, chunk.bytes.data() + chunk.sent, chunk.bytes.size() - chunk.sent, MSG_NOSIGNAL);
      if (put < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      chunk.sent += static_cast<std::size_t>(put);
      {
        std::lock_guard lock(mutex_);
        counts_.tcpBytesPassed += static_cast<std::uint64_t>(put);
      }
      if (chunk.sent < chunk.bytes.size()) return true;
      queue.pop_front();
    }
    return true;
  }

  static bool Due(const std::deque<Chunk>& queue) { return !queue.empty() && queue.front().due <= Clock::now(); }

  // Until the next datagram or TCP chunk falls due, at most 20 ms.
  int Timeout() const {
    auto next = Clock::now() + std::chrono::milliseconds(20);
    if (!datagrams_.empty()) next = std::min(next, datagrams_.top().due);
    for (const auto& pipe : pipes_)
      for (const auto* queue : {&pipe->toServer, &pipe->toClient})
        if (!queue->empty()) next = std::min(next, queue->front().due);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait + 1, 0, 20));
  }

  // Moves what it may through one pipe; false when the pipe is over.
  bool Pump(Pipe& pipe, const std::vector<pollfd>& polled, std::size_t at) {
    if (!pipe.connected) {
      if ((polled[at + 1].revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return true;
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(pipe.server, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) return false;
      pipe.connected = true;
    }
    if (down_) return true;
    if (!pipe.clientClosed && !Gather(pipe.client, pipe.toServer)) pipe.clientClosed = true;
    if (!pipe.serverClosed && !Gather(pipe.server, pipe.toClient)) pipe.serverClosed = true;
    if (!Deliver(pipe.toServer, pipe.server) || !Deliver(pipe.toClient, pipe.client)) return false;
    // An end that closed closes the other once what it sent has been passed on.
    if (pipe.clientClosed && pipe.toServer.empty()) return false;
    if (pipe.serverClosed && pipe.toClient.empty()) return false;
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
      for (const auto& pipe : pipes_) {
        const bool up = !down_;
        short client = 0, server = 0;
        if (up && !pipe->clientClosed && Held(pipe->toServer) < PipeWindow) client |= POLLIN;
        if (up && !pipe->serverClosed && pipe->connected && Held(pipe->toClient) < PipeWindow) server |= POLLIN;
        if (up && Due(pipe->toClient)) client |= POLLOUT;
        if (!pipe->connected || (up && Due(pipe->toServer))) server |= POLLOUT;
        polled.push_back({pipe->client, client, 0});
        polled.push_back({pipe->server, server, 0});
      }
      ::poll(polled.data(), polled.size(), Timeout());
      if (polled[0].revents & POLLIN) ReadClientDatagrams();
      if (polled[1].revents & POLLIN) Accept();
      for (std::size_t i = 0; i < flows.size(); ++i)
        if (polled[2 + i].revents & POLLIN) ReadServerDatagrams(*flows[i]);
      SendDueDatagrams();
      for (std::size_t i = 0, at = pipesAt; i < pipes_.size() && at < polled.size(); at += 2) {
        if (Pump(*pipes_[i], polled, at)) {
          ++i;
          continue;
        }
        ::close(pipes_[i]->client);
        ::close(pipes_[i]->server);
        pipes_.erase(pipes_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

  std::uint16_t serverPort_;
  std::uint16_t port_ = 0;
  int udp_ = -1;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> down_{false};
  mutable std::mutex mutex_;
  Faults faults_;
  Counts counts_;
  std::mt19937 random_{std::random_device{}()};
  std::uint64_t order_ = 0;
  std::priority_queue<Datagram, std::vector<Datagram>, std::greater<>> datagrams_;
  std::map<std::uint64_t, Flow> flows_;
  std::vector<std::unique_ptr<Pipe>> pipes_;
};

}  // namespace tandrel::testing
