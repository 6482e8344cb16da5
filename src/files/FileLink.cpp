// The file data link: listening, pairing, connecting, framing, reassembly, the settle
// period of a new connection, and the link's log lines.
#include "files/FileLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Hook.h"

namespace tandrel::files {

namespace {

// Read for one readable event, or written for one writable event: at most this much, so
// that input waiting beside a frame streaming in or out is handled between two turns, and
// a peer streaming bytes cannot hold the loop.
constexpr int MaxReadsPerEvent = 16;
constexpr std::size_t MaxBytesPerEvent = 512 * 1024;
constexpr int MaxAcceptsPerEvent = 8;
// Asked of the kernel for each connection's send buffer (it grants up to its own limit):
// the larger it is, the more of a frame one send hands over and the fewer wake-ups the rest
// needs. The receive buffer is left to the kernel's tuning, which grows it further than an
// explicit size may.
constexpr int SendBufferBytes = static_cast<int>(FileLink::BufferSize);

std::string DottedAddress(std::uint32_t networkOrderHost) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = networkOrderHost;
  if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return {};
  return text;
}

std::string ErrorText(int error) { return std::strerror(error); }

std::int32_t ReadLength(const std::uint8_t* bytes) {
  const std::uint32_t value = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                              static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  return static_cast<std::int32_t>(value);
}

void TuneConnection(int fd) {
  const int on = 1;
  // A frame's last segment must not wait for the acknowledgement of the ones before it.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SendBufferBytes, sizeof SendBufferBytes);
}

// A forced close: the connection is reset, whatever it still had to send is dropped.
void CloseForced(int fd) {
  const linger now{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd);
}

std::shared_ptr<std::uint8_t[]> NewBuffer() {
  // Not zeroed: its pages are only touched as frames fill them.
  return std::shared_ptr<std::uint8_t[]>(new std::uint8_t[FileLink::BufferSize]);
}

}  // namespace

FileLink::FileLink(core::Log& log, platform::EventLoop& loop) : log_(log), loop_(loop) {
  slots_[0].buffer = NewBuffer();  // StreamBuffer, for the run
}

FileLink::~FileLink() {
  *alive_ = false;
  for (int index = 0; index < 2; ++index) Close(index, true);
  listenWatch_.reset();
  if (listenFd_ >= 0) ::close(listenFd_);
}

bool FileLink::Listen(std::uint16_t port) {
  if (listenFd_ >= 0) return true;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    TCPError(ErrorText(errno), "");
    return false;
  }
  // Only lets the port be taken again while connections of an earlier run linger in
  // TIME_WAIT; it never lets two listeners share it.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    TCPError(ErrorText(errno), "");
    ::close(fd);
    return false;
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  listenFd_ = fd;
  listeningPort_ = ntohs(address.sin_port);
  listenWatch_ = loop_.WatchSocket(fd, [this] { Enter([this] { OnAcceptable(); }); });
  if (!slots_[1].buffer) slots_[1].buffer = NewBuffer();
  return true;
}

void FileLink::StopListening() {
  for (int index = 0; index < 2; ++index) {
    Close(index, false);
    slots_[index].peer = nullptr;
  }
  listenWatch_.reset();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  listeningPort_ = 0;
  slots_[1].buffer.reset();  // a frame being handed over keeps its own reference
  slots_[1].spare.reset();
}

void FileLink::Connect(std::uint32_t host, std::uint16_t port) {
  Close(0, true);
  Slot& slot = slots_[0];
  slot.address = DottedAddress(host);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    TCPError(ErrorText(errno), slot.address);
    return;
  }
  if (!localAddress_.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, localAddress_.c_str(), &local.sin_addr);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  }
  TuneConnection(fd);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = host;
  server.sin_port = htons(port);
  slot.fd = fd;
  slot.connecting = true;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) {
    TCPConnect();
    return;
  }
  if (errno != EINPROGRESS) {
    TCPError(ErrorText(errno), slot.address);
    Close(0, true);
    return;
  }
  slot.writeWatch = loop_.WatchSocketWritable(fd, [this] { Enter([this] { OnConnectDone(); }); });
}

void FileLink::OnConnectDone() {
  Slot& slot = slots_[0];
  if (slot.fd < 0 || !slot.connecting) return;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  slot.writeWatch.reset();
  if (error != 0) {
    TCPError(ErrorText(error), slot.address);
    Close(0, true);
    return;
  }
  TCPConnect();
}

void FileLink::TCPConnect() {
  Slot& slot = slots_[0];
  slot.connecting = false;
  slot.received = 0;
  log_.LogLine("TCP connected to server: " + slot.address);
  linkSettleTicks_ = SettleTicksOfNewLink;
  lastTCPSlot_ = 0;
  WatchReading(0);
}

void FileLink::OnAcceptable() {
  for (int accepted = 0; accepted < MaxAcceptsPerEvent; ++accepted) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) TCPError(ErrorText(errno), "");
      return;
    }
    TCPAccept(fd, DottedAddress(address.sin_addr.s_addr));
    if (listenFd_ < 0) return;  // stopped meanwhile
  }
}

void FileLink::TCPAccept(int fd, const std::string& address) {
  const LinkPeers peers = hooks_.Peers ? hooks_.Peers() : LinkPeers{};
  ENetPeer* match = nullptr;
  if (peers.LeftPeer != nullptr && DottedAddress(peers.LeftPeer->address.host) == address)
    match = peers.LeftPeer;
  else if (peers.RightPeer != nullptr && DottedAddress(peers.RightPeer->address.host) == address)
    match = peers.RightPeer;
  // The admitted client connects its link once per admission: while a link paired with
  // that admission is up, another connection from its address is some other process there
  // (another user of that computer, a host behind the same NAT), which must not take the
  // client's place and its data.
  if (match != nullptr)
    for (const Slot& slot : slots_)
      if (PairedWith(slot, match)) match = nullptr;
  if (match == nullptr) {
    // Never read: nothing from a connection without an admitted peer is taken. Closed
    // plainly, so that the other side sees its link come up and drop.
    log_.LogLine("TCP ERROR No corresponding UDP peer found. Disconnecting now.");
    ::close(fd);
    return;
  }
  log_.LogLine("TCP connected to client: " + address);
  const int index = slots_[0].fd < 0 ? 0 : 1;
  // Slot 1 still holding an older connection: that one goes, instead of being forgotten open.
  Close(index, true);
  Slot& slot = slots_[index];
  slot.fd = fd;
  slot.peer = match;
  slot.peerConnection = match->connectID;
  slot.address = address;
  slot.received = 0;
  TuneConnection(fd);
  lastTCPSlot_ = index;
  linkSettleTicks_ = SettleTicksOfNewLink;
  WatchReading(index);
}

void FileLink::Enter(const std::function<void()>& work) {
  if (hooks_.EntryPoint)
    hooks_.EntryPoint(work);
  else
    work();
}

void FileLink::WatchReading(int index) {
  Slot& slot = slots_[index];
  slot.readWatch = loop_.WatchSocket(slot.fd, [this, index] { Enter([this, index] { OnReadable(index); }); });
}

void FileLink::OnReadable(int index) {
  Slot& slot = slots_[index];
  if (slot.fd < 0 || slot.connecting) return;
  if (slot.received == 0 && slot.buffer.use_count() > 1) FreeBuffer(slot);
  std::size_t taken = 0;
  for (int reads = 0; reads < MaxReadsPerEvent && taken < MaxBytesPerEvent; ++reads) {
    // The buffer is never full here: a frame that fills it is complete or refused.
    const std::size_t room =
        std::min(BufferSize - static_cast<std::size_t>(slot.received), MaxBytesPerEvent - taken);
    const ssize_t count = ::recv(slot.fd, slot.buffer.get() + slot.received, room, 0);
    if (count == 0) {
      TCPDisconnect(index);
      return;
    }
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      TCPError(ErrorText(errno), slot.address);
      TCPDisconnect(index);
      return;
    }
    slot.received += static_cast<std::int32_t>(count);
    taken += static_cast<std::size_t>(count);
    if (!TakeFrame(index)) return;
  }
}

bool FileLink::TakeFrame(int index) {
  Slot& slot = slots_[index];
  if (slot.received < 4) return true;
  const std::int32_t length = ReadLength(slot.buffer.get());
  if (length < 8 || static_cast<std::size_t>(length) > BufferSize) {
    BadFrame(index, "TCP ERROR Frame length " + std::to_string(length) + " out of range. Disconnecting now.");
    return false;
  }
  if (slot.received < length) return true;
  if (slot.received > length) {
    BadFrame(index, "TCP ERROR More bytes than the frame length. Disconnecting now.");
    return false;
  }
  HandOver(index, length);
  return false;
}

void FileLink::FreeBuffer(Slot& slot) {
  // The receiver still holds the last frame: the next goes into the other buffer, made
  // once (a third only if the receiver holds both).
  if (!slot.spare || slot.spare.use_count() > 1) slot.spare = NewBuffer();
  std::swap(slot.buffer, slot.spare);
}

void FileLink::HandOver(int index, std::int32_t length) {
  Slot& slot = slots_[index];
  // The frame stays in the slot's buffer, which nothing writes into while the receiver
  // holds it: the socket is not read during the call, even from a nested loop, and the
  // next read goes into another buffer if it is still held then.
  const std::shared_ptr<std::uint8_t[]> buffer = slot.buffer;
  const std::uint64_t connection = slot.connection;
  const std::shared_ptr<bool> alive = alive_;
  framesReceived_ += 1;
  if (!CarriesTransfer(index)) {
    // A link of an earlier admission: its frames are no part of the transfer that runs now.
    slot.received = 0;
    return;
  }
  slot.readWatch.reset();
  if (hooks_.ReceiveFilePiece)
    hooks_.ReceiveFilePiece(std::span<const std::uint8_t>(buffer.get() + 4, static_cast<std::size_t>(length) - 4),
                            length, buffer);
  if (!*alive) return;
  Slot& after = slots_[index];
  if (after.connection != connection || after.fd < 0) return;
  after.received = 0;
  WatchReading(index);
}

void FileLink::BadFrame(int index, const std::string& why) {
  log_.LogLine(why);
  const bool own = CarriesTransfer(index);
  Close(index, true);
  // A bad frame on a link that is not the transfer's own closes that link only.
  if (own) core::Call(hooks_.ResetFileTransfer);
}

void FileLink::TCPDisconnect(int index) {
  const std::string address = slots_[index].address;
  const bool own = CarriesTransfer(index);
  Close(index, true);
  if (Server())
    log_.LogLine("TCP lost connection to client: " + address);
  else
    log_.LogLine("TCP lost connection to server");
  // A link left over from an earlier admission goes without touching the transfer that
  // runs on the current one.
  if (own) core::Call(hooks_.ResetFileTransfer);
}

void FileLink::TCPError(const std::string& message, const std::string& address) {
  log_.LogLine("TCP Error: " + message + " @ " + address);
}

void FileLink::Close(int index, bool forced) {
  Slot& slot = slots_[index];
  slot.readWatch.reset();
  slot.writeWatch.reset();
  if (slot.fd >= 0) {
    if (forced)
      CloseForced(slot.fd);
    else
      ::close(slot.fd);
    slot.connection += 1;
  }
  slot.fd = -1;
  slot.connecting = false;
  slot.received = 0;
  slot.output.clear();
}

void FileLink::ForceCloseAll() {
  if (slots_[0].fd < 0 && slots_[1].fd < 0) return;
  for (int index = 0; index < 2; ++index) {
    Close(index, true);
    slots_[index].peer = nullptr;
  }
}

bool FileLink::Connected() const {
  for (const Slot& slot : slots_)
    if (slot.fd >= 0 && !slot.connecting) return true;
  return false;
}

bool FileLink::PairedWith(const Slot& slot, ENetPeer* peer) {
  return slot.fd >= 0 && peer != nullptr && slot.peer == peer && slot.peerConnection == peer->connectID;
}

bool FileLink::CarriesTransfer(int index) const {
  if (!Server()) return index == 0;
  return PairedWith(slots_[index], hooks_.Peers ? hooks_.Peers().CurrentPeer : nullptr);
}

int FileLink::ChooseSlot() const {
  if (!Server()) return slots_[0].fd >= 0 && !slots_[0].connecting ? 0 : -1;
  // Only the connection of the peer the transfer runs with: never an empty slot, never
  // a connection left over from another client.
  ENetPeer* current = hooks_.Peers ? hooks_.Peers().CurrentPeer : nullptr;
  if (PairedWith(slots_[1], current)) return 1;
  if (PairedWith(slots_[0], current)) return 0;
  return -1;
}

bool FileLink::SendFrame(std::span<const std::uint8_t> message, std::shared_ptr<const void> keeper) {
  const std::size_t length = message.size() + 4;
  if (length > BufferSize) return false;
  const int index = ChooseSlot();
  if (index < 0) return false;
  Slot& slot = slots_[index];
  const std::uint32_t value = static_cast<std::uint32_t>(length);
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                  static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  framesSent_ += 1;
  std::size_t sent = 0;
  if (slot.output.empty()) {
    iovec parts[2] = {{const_cast<std::uint8_t*>(header), 4},
                      {const_cast<std::uint8_t*>(message.data()), std::min(message.size(), MaxBytesPerEvent)}};
    msghdr frame{};
    frame.msg_iov = parts;
    frame.msg_iovlen = 2;
    ssize_t count;
    do {
      count = ::sendmsg(slot.fd, &frame, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // Lost with its connection; the loss is handled as the peer's close would be, but
      // after the sender's step has finished.
      DropLater(index, ErrorText(errno));
      return true;
    }
    sent = count < 0 ? 0 : static_cast<std::size_t>(count);
    if (sent == length) return true;
  }
  // The rest waits, in order, for the socket to drain.
  if (sent < 4) {
    Output& head = slot.output.emplace_back();
    head.copy.assign(header + sent, header + 4);
    head.bytes = head.copy;
  }
  const std::size_t fromMessage = sent > 4 ? sent - 4 : 0;
  Output& rest = slot.output.emplace_back();
  if (keeper) {
    rest.keeper = std::move(keeper);
    rest.bytes = message.subspan(fromMessage);
  } else {
    rest.copy.assign(message.begin() + static_cast<std::ptrdiff_t>(fromMessage), message.end());
    rest.bytes = rest.copy;
  }
  if (!slot.writeWatch) slot.writeWatch = loop_.WatchSocketWritable(slot.fd, [this, index] { Enter([this, index] { Flush(index); }); });
  return true;
}

void FileLink::Flush(int index) {
  Slot& slot = slots_[index];
  std::size_t written = 0;
  while (slot.fd >= 0 && !slot.output.empty() && written < MaxBytesPerEvent) {
    Output& front = slot.output.front();
    const std::size_t count = std::min(front.bytes.size() - front.sent, MaxBytesPerEvent - written);
    const ssize_t taken = ::send(slot.fd, front.bytes.data() + front.sent, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (taken < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      TCPError(ErrorText(errno), slot.address);
      TCPDisconnect(index);
      return;
    }
    written += static_cast<std::size_t>(taken);
    front.sent += static_cast<std::size_t>(taken);
    if (front.sent == front.bytes.size()) slot.output.pop_front();
  }
  // The rest at the next turn: the watch stays while anything waits.
  if (slot.fd < 0 || slot.output.empty()) slot.writeWatch.reset();
}

void FileLink::DropLater(int index, const std::string& error) {
  const std::string address = slots_[index].address;
  Close(index, true);
  std::weak_ptr<bool> alive = alive_;
  loop_.Post([this, alive, address, error] {
    const std::shared_ptr<bool> still = alive.lock();
    if (!still || !*still) return;
    TCPError(error, address);
    if (Server())
      log_.LogLine("TCP lost connection to client: " + address);
    else
      log_.LogLine("TCP lost connection to server");
    core::Call(hooks_.ResetFileTransfer);
  });
}

std::size_t FileLink::QueuedBytes(int slot) const {
  std::size_t total = 0;
  for (const Output& output : slots_[slot].output) total += output.bytes.size() - output.sent;
  return total;
}

void FileLink::SettleTick() {
  if (linkSettleTicks_ > 0) {
    linkSettleTicks_ -= 1;
    if (hooks_.ReceivingFiles && hooks_.ReceivingFiles())
      linkSettleTicks_ = 0;
    else
      slots_[lastTCPSlot_].received = 0;
  }
  // Where the loop cannot watch for room to write, the tick does it.
  for (int index = 0; index < 2; ++index) {
    Slot& slot = slots_[index];
    if (slot.fd < 0 || slot.writeWatch) continue;
    if (slot.connecting) {
      pollfd ready{slot.fd, POLLOUT, 0};
      if (::poll(&ready, 1, 0) > 0) OnConnectDone();
    } else if (!slot.output.empty()) {
      Flush(index);
    }
  }
}

}  // namespace tandrel::files
