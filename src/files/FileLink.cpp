// The file data link: listening, pairing, connecting, framing, reassembly, the settle
// period of a new connection, the sealed records of a secured link and its proof, and the
// link's log lines.
#include "files/FileLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/Hook.h"
#include "files/LinkRecords.h"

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
  // Not zeroed: its pages are only touched as frames fill them. The tag of a sealed record
  // that ends the largest frame is opened in place just past it.
  return std::shared_ptr<std::uint8_t[]>(new std::uint8_t[FileLink::BufferSize + RecordKey::TagSize]);
}

constexpr std::size_t ProofRecordSize = 4 + FileLink::ProofLabel.size() + RecordKey::TagSize;
static_assert(FileLink::MaxRecordPlaintext == SealedRun::MaxPlaintext);
// A frame of at most this many records is sealed on the loop (as much as one event's budget
// allows); a larger one's records after its first go to the workers.
constexpr std::size_t RecordsSealedHere = 2;
constexpr const char* ProofFailed = "TCP ERROR The data link could not prove the session's key. Disconnecting now.";
constexpr const char* NoPeer = "TCP ERROR No corresponding UDP peer found. Disconnecting now.";
constexpr int ProofCheckMs = 250;
constexpr const char* RecordFailed = "TCP ERROR A record of the data link did not open. Disconnecting now.";

}  // namespace

FileLink::FileLink(core::Log& log, platform::EventLoop& loop)
    : log_(log), loop_(loop), workers_(std::make_unique<RecordWorkers>(RecordWorkers::DefaultThreads())) {
  slots_[0].buffer = NewBuffer();  // StreamBuffer, for the run
}

FileLink::~FileLink() {
  *alive_ = false;
  workers_.reset();
  for (int index = 0; index < 2; ++index) Close(index, true);
  while (!unproven_.empty()) CloseUnproven(0, false);
  for (Seal& seal : seals_) sodium_memzero(&seal, sizeof seal);
  if (nextSeal_) sodium_memzero(&*nextSeal_, sizeof *nextSeal_);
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
  while (!unproven_.empty()) CloseUnproven(0, false);
  proofTimer_.reset();
  for (Seal& seal : seals_) sodium_memzero(&seal, sizeof seal);
  seals_.clear();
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
  // The keys serve this one connection: a second one on them would count its records
  // from 0 again.
  if (nextSeal_) {
    slot.keys = std::make_unique<LinkKeys>();
    slot.keys->send = std::make_shared<const RecordKey>(nextSeal_->send);
    slot.keys->receive = std::make_shared<const RecordKey>(nextSeal_->receive);
    sodium_memzero(&*nextSeal_, sizeof *nextSeal_);
    nextSeal_.reset();
  }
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
  if (slot.keys) {
    // The proof goes first, ahead of any frame, as record 0.
    Output& proof = slot.output.emplace_front();
    proof.run = std::make_shared<SealedRun>(slot.keys->send, slot.keys->sendCount, ProofLabel,
                                            std::span<const std::uint8_t>(), nullptr);
    slot.keys->sendCount += proof.run->Records();
    WatchWriting(0);
  }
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
  // A sealed peer's link is paired once, when it proves the keys; until then it waits
  // apart, and after that no other connection is taken for that session.
  Seal* seal = match != nullptr ? SealOf(match) : nullptr;
  if (seal != nullptr && seal->spent) match = nullptr;
  if (match == nullptr || (seal != nullptr && unproven_.size() >= MaxUnproven)) {
    // Never read: nothing from a connection without an admitted peer is taken. Closed
    // plainly, so that the other side sees its link come up and drop.
    log_.LogLine(NoPeer);
    ::close(fd);
    return;
  }
  if (seal != nullptr) {
    Unproven& waiting = unproven_.emplace_back();
    waiting.id = ++unprovenCount_;
    waiting.fd = fd;
    waiting.peer = match;
    waiting.peerConnection = match->connectID;
    waiting.address = address;
    waiting.deadline = loop_.TickCount() + ProofTimeoutMs;
    const std::uint64_t id = waiting.id;
    waiting.watch = loop_.WatchSocket(fd, [this, id] { Enter([this, id] { OnUnprovenReadable(id); }); });
    if (!proofTimer_) proofTimer_ = loop_.CreateTimer(ProofCheckMs, false, [this] { Enter([this] { ExpireUnproven(); }); });
    proofTimer_->SetEnabled(true);
    return;
  }
  Pair(fd, address, match, nullptr);
}

void FileLink::Pair(int fd, const std::string& address, ENetPeer* match, std::unique_ptr<LinkKeys> keys) {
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
  slot.keys = std::move(keys);
  TuneConnection(fd);
  lastTCPSlot_ = index;
  linkSettleTicks_ = SettleTicksOfNewLink;
  WatchReading(index);
}

FileLink::Seal* FileLink::SealOf(ENetPeer* peer) {
  for (Seal& seal : seals_)
    if (seal.peer == peer && seal.peerConnection == peer->connectID) return &seal;
  return nullptr;
}

void FileLink::SealFor(ENetPeer* peer, const net::SymmetricKey& send, const net::SymmetricKey& receive) {
  if (peer == nullptr) return;
  Seal seal{peer, peer->connectID, send, receive, false};
  if (!Server()) {
    nextSeal_ = seal;
  } else {
    Unseal(peer);
    seals_.push_back(seal);
  }
  sodium_memzero(&seal, sizeof seal);
}

void FileLink::Unseal(const ENetPeer* peer) {
  if (nextSeal_ && nextSeal_->peer == peer) {
    sodium_memzero(&*nextSeal_, sizeof *nextSeal_);
    nextSeal_.reset();
  }
  for (std::size_t at = unproven_.size(); at-- > 0;)
    if (unproven_[at].peer == peer) CloseUnproven(at, true);
  for (auto seal = seals_.begin(); seal != seals_.end();) {
    if (seal->peer == peer) {
      sodium_memzero(&*seal, sizeof *seal);
      seal = seals_.erase(seal);
    } else {
      ++seal;
    }
  }
}

void FileLink::OnUnprovenReadable(std::uint64_t id) {
  const auto found = std::find_if(unproven_.begin(), unproven_.end(), [id](const Unproven& u) { return u.id == id; });
  if (found == unproven_.end()) return;
  const std::size_t at = static_cast<std::size_t>(found - unproven_.begin());
  Unproven& waiting = *found;
  // Only the proof's record is read: whatever follows it stays in the socket until the
  // link is paired, and a first record of any other length fails at once.
  const ssize_t count = ::recv(waiting.fd, waiting.proof.data() + waiting.got, waiting.proof.size() - waiting.got, 0);
  if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (count <= 0) {
    CloseUnproven(at, true);
    return;
  }
  waiting.got += static_cast<std::size_t>(count);
  if (waiting.got >= 4 && static_cast<std::size_t>(ReadLength(waiting.proof.data())) != ProofRecordSize - 4) {
    CloseUnproven(at, true);
    return;
  }
  if (waiting.got < waiting.proof.size()) return;
  Seal* seal = SealOf(waiting.peer);
  if (seal == nullptr || waiting.peer->connectID != waiting.peerConnection) {
    CloseUnproven(at, true);
    return;
  }
  auto keys = std::make_unique<LinkKeys>();
  keys->send = std::make_shared<const RecordKey>(seal->send);
  keys->receive = std::make_shared<const RecordKey>(seal->receive);
  const std::span<std::uint8_t> sealed = std::span(waiting.proof).subspan(4);
  if (!keys->receive->Open(keys->receiveCount++, sealed) ||
      !std::equal(ProofLabel.begin(), ProofLabel.end(), sealed.begin())) {
    CloseUnproven(at, true);
    return;
  }
  if (seal->spent) {
    // Another connection proved the keys first: this one is refused as a second link is.
    log_.LogLine(NoPeer);
    CloseUnproven(at, false);
    return;
  }
  seal->spent = true;
  const int fd = waiting.fd;
  ENetPeer* peer = waiting.peer;
  const std::string address = waiting.address;
  waiting.fd = -1;
  CloseUnproven(at, false);
  Pair(fd, address, peer, std::move(keys));
}

void FileLink::CloseUnproven(std::size_t at, bool log) {
  Unproven& waiting = unproven_[at];
  waiting.watch.reset();
  if (waiting.fd >= 0) CloseForced(waiting.fd);
  unproven_.erase(unproven_.begin() + static_cast<std::ptrdiff_t>(at));
  if (unproven_.empty() && proofTimer_) proofTimer_->SetEnabled(false);
  if (log) log_.LogLine(ProofFailed);
}

void FileLink::ExpireUnproven() {
  const std::uint64_t now = loop_.TickCount();
  for (std::size_t at = unproven_.size(); at-- > 0;)
    if (now >= unproven_[at].deadline) CloseUnproven(at, true);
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
  if (slot.keys) {
    ReadSealed(index);
    return;
  }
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

void FileLink::ReadSealed(int index) {
  Slot& slot = slots_[index];
  // No record is under way in the buffer when no frame is: one ends where its frame does.
  if (slot.received == 0 && slot.recordLength == 0 && slot.buffer.use_count() > 1) FreeBuffer(slot);
  std::size_t taken = 0;
  for (int reads = 0; reads < MaxReadsPerEvent && taken < MaxBytesPerEvent; ++reads) {
    if (slot.recordLength == 0 && slot.headGot == slot.head.size() && !StartRecord(index)) return;
    // The rest of the record into the buffer, and when all of it fits this turn, the next
    // record's length after it.
    iovec parts[2];
    int count = 0;
    std::size_t toRecord = 0;
    if (slot.recordLength == 0) {
      parts[count++] = {slot.head.data() + slot.headGot, slot.head.size() - slot.headGot};
    } else {
      const std::size_t left = static_cast<std::size_t>(slot.recordLength - slot.recordGot);
      toRecord = std::min(left, MaxBytesPerEvent - taken);
      parts[count++] = {slot.buffer.get() + slot.recordAt + slot.recordGot, toRecord};
      if (toRecord == left) parts[count++] = {slot.head.data(), slot.head.size()};
    }
    const ssize_t read = ::readv(slot.fd, parts, count);
    if (read == 0) {
      TCPDisconnect(index);
      return;
    }
    if (read < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      TCPError(ErrorText(errno), slot.address);
      TCPDisconnect(index);
      return;
    }
    taken += static_cast<std::size_t>(read);
    if (slot.recordLength == 0) {
      slot.headGot += static_cast<std::size_t>(read);
      continue;
    }
    const std::size_t intoRecord = std::min(static_cast<std::size_t>(read), toRecord);
    slot.recordGot += static_cast<std::int32_t>(intoRecord);
    slot.headGot = static_cast<std::size_t>(read) - intoRecord;
    if (slot.recordGot == slot.recordLength && !TakeRecord(index)) return;
  }
}

bool FileLink::StartRecord(int index) {
  Slot& slot = slots_[index];
  const std::int32_t length = ReadLength(slot.head.data());
  slot.headGot = 0;
  if (length <= static_cast<std::int32_t>(RecordKey::TagSize) ||
      static_cast<std::size_t>(length) > MaxRecordPlaintext + RecordKey::TagSize) {
    BadFrame(index, "TCP ERROR Record length " + std::to_string(length) + " out of range. Disconnecting now.");
    return false;
  }
  // The frame's bytes so far and this record's cannot be one frame: refused before it is read.
  const std::size_t after = static_cast<std::size_t>(slot.received) + static_cast<std::size_t>(length) - RecordKey::TagSize;
  if (after > BufferSize || (slot.frameLength > 0 && after > static_cast<std::size_t>(slot.frameLength))) {
    BadFrame(index, "TCP ERROR More bytes than the frame length. Disconnecting now.");
    return false;
  }
  slot.recordLength = length;
  slot.recordGot = 0;
  slot.recordAt = slot.received;
  return true;
}

bool FileLink::TakeRecord(int index) {
  Slot& slot = slots_[index];
  const std::size_t at = static_cast<std::size_t>(slot.recordAt);
  const std::size_t sealedSize = static_cast<std::size_t>(slot.recordLength);
  const std::size_t size = sealedSize - RecordKey::TagSize;
  const std::uint64_t count = slot.keys->receiveCount++;
  slot.recordLength = 0;
  slot.recordGot = 0;
  if (slot.opening && slot.opening->failed.load()) {
    BadFrame(index, RecordFailed);
    return false;
  }
  const bool first = slot.frameLength == 0;
  const bool last = !first && static_cast<std::size_t>(slot.received) + size == static_cast<std::size_t>(slot.frameLength);
  if (!first && !last) {
    // A record in the middle of a frame: opened by a worker while the next ones come in.
    if (!slot.opening) {
      slot.opening = std::make_shared<OpeningFrame>(slot.keys->receive, slot.buffer);
      slot.opening->wake = Poster(index, [this, index, frame = slot.opening.get()](std::uint64_t connection) {
        OnOpened(index, connection, frame);
      });
    }
    std::uint8_t tag[RecordKey::TagSize];
    std::memcpy(tag, slot.buffer.get() + at + size, sizeof tag);
    slot.opening->pending.fetch_add(1);
    const std::shared_ptr<OpeningFrame> frame = slot.opening;
    const bool queued = workers_->Submit([frame, at, size, count, tag] { frame->Open(at, size, count, tag); });
    if (!queued) frame->Open(at, size, count, tag);
    slot.received += static_cast<std::int32_t>(size);
    return true;
  }
  // A frame's first record holds its length; its last one is opened here, where the frame
  // is handed over the moment the others are done.
  if (!slot.keys->receive->Open(count, std::span(slot.buffer.get() + at, sealedSize))) {
    BadFrame(index, RecordFailed);
    return false;
  }
  // The settle period may have dropped the frame's bytes while its first record came in.
  if (slot.recordAt != slot.received) std::memmove(slot.buffer.get() + slot.received, slot.buffer.get() + at, size);
  slot.received += static_cast<std::int32_t>(size);
  if (first) {
    if (slot.received < 4) return true;
    const std::int32_t length = ReadLength(slot.buffer.get());
    if (length < 8 || static_cast<std::size_t>(length) > BufferSize) {
      BadFrame(index, "TCP ERROR Frame length " + std::to_string(length) + " out of range. Disconnecting now.");
      return false;
    }
    if (slot.received > length) {
      BadFrame(index, "TCP ERROR More bytes than the frame length. Disconnecting now.");
      return false;
    }
    slot.frameLength = length;
  }
  if (slot.received < slot.frameLength) return true;
  return FinishFrame(index);
}

bool FileLink::FinishFrame(int index) {
  Slot& slot = slots_[index];
  if (slot.opening) {
    OpeningFrame& frame = *slot.opening;
    if (frame.pending.load() > 0) {
      // The frame is whole but records of it are still being opened: their word comes as
      // posted work, and nothing is read meanwhile.
      frame.waiting.store(true);
      if (frame.pending.load() > 0) {
        slot.readWatch.reset();
        return false;
      }
      frame.waiting.store(false);
    }
    if (frame.failed.load()) {
      BadFrame(index, RecordFailed);
      return false;
    }
    frame.buffer.reset();
    slot.opening.reset();
  }
  const std::int32_t length = slot.frameLength;
  slot.frameLength = 0;
  if (slot.dropFrame) {
    slot.dropFrame = false;
    slot.received = 0;
    return true;
  }
  HandOver(index, length);
  return false;
}

void FileLink::OnOpened(int index, std::uint64_t connection, const OpeningFrame* frame) {
  Slot& slot = slots_[index];
  if (slot.fd < 0 || slot.connection != connection || slot.opening.get() != frame) return;
  if (slot.opening->failed.load()) {
    BadFrame(index, RecordFailed);
    return;
  }
  // Not whole yet, or still waiting: the reading goes on as it was.
  if (slot.frameLength == 0 || slot.received < slot.frameLength || slot.opening->pending.load() > 0) return;
  FinishFrame(index);
  const Slot& after = slots_[index];
  if (after.fd >= 0 && after.connection == connection && !after.readWatch) WatchReading(index);
}

void FileLink::DropGathered(int index) {
  Slot& slot = slots_[index];
  // A sealed frame whose length is known goes whole, once its records are in and opened:
  // the workers may still be writing into its bytes.
  if (slot.keys && slot.frameLength > 0)
    slot.dropFrame = true;
  else
    slot.received = 0;
}

std::function<void()> FileLink::Poster(int index, std::function<void(std::uint64_t connection)> step) {
  std::weak_ptr<bool> alive = alive_;
  const std::uint64_t connection = slots_[index].connection;
  return [this, alive, connection, step = std::move(step)] {
    loop_.Post([this, alive, connection, step] {
      const std::shared_ptr<bool> still = alive.lock();
      if (!still || !*still) return;
      Enter([&] { step(connection); });
    });
  };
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
  // Records still with the workers are skipped; they hold what they work on.
  Abandon(slot);
  slot.output.clear();
  slot.keys.reset();
  slot.headGot = 0;
  slot.recordLength = 0;
  slot.recordGot = 0;
  slot.recordAt = 0;
  slot.frameLength = 0;
  slot.dropFrame = false;
}

void FileLink::ForceCloseAll() {
  while (!unproven_.empty()) CloseUnproven(0, false);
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
  if (slot.keys) {
    SendSealed(index, header, message, std::move(keeper));
    return true;
  }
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
  WatchWriting(index);
  return true;
}

void FileLink::SendSealed(int index, const std::uint8_t (&header)[4], std::span<const std::uint8_t> message,
                          std::shared_ptr<const void> keeper) {
  Slot& slot = slots_[index];
  // Its records' counts are taken now, in the order of the frames; each is sealed by its
  // count whenever its turn to be sealed comes.
  Output& output = slot.output.emplace_back();
  output.run = std::make_shared<SealedRun>(slot.keys->send, slot.keys->sendCount, std::span<const std::uint8_t>(header, 4),
                                           message, std::move(keeper));
  slot.keys->sendCount += output.run->Records();
  int error = 0;
  switch (Write(index, error)) {
    case WriteResult::Failed:
      DropLater(index, ErrorText(error));
      return;
    case WriteResult::Full:
      WatchWriting(index);
      return;
    default:
      return;
  }
}

void FileLink::StartSealing(int index, Output& output) {
  SealedRun& run = *output.run;
  output.started = true;
  if (!run.laidOut && run.Records() > RecordsSealedHere && spareWire_) {
    run.Allocate(std::move(spareWire_), spareWireCapacity_);
    spareWireCapacity_ = 0;
  } else {
    run.Allocate(nullptr, 0);
  }
  // The first record here, so that the writing starts at once; the others on the workers,
  // which take them in order, unless the frame is small.
  run.SealRecord(0);
  if (run.Records() <= RecordsSealedHere) {
    for (std::size_t record = 1; record < run.Records(); ++record) run.SealRecord(record);
    return;
  }
  run.next.store(1);
  run.wake = Poster(index, [this, index](std::uint64_t connection) {
    if (slots_[index].fd >= 0 && slots_[index].connection == connection) Flush(index);
  });
  const std::shared_ptr<SealedRun> shared = output.run;
  const std::size_t workers = std::min(RecordWorkers::DefaultThreads(), run.Records() - 1);
  for (std::size_t worker = 0; worker < workers; ++worker)
    if (!workers_->Submit([shared] { shared->Work(); })) shared->Work();
}

void FileLink::Recycle(Output& output) {
  // Its wire, when nothing else holds the run, serves the next large frame.
  if (!output.run || output.run.use_count() > 1 || output.run->Records() <= RecordsSealedHere) return;
  if (output.run->wireCapacity > spareWireCapacity_) {
    spareWire_ = std::move(output.run->wire);
    spareWireCapacity_ = output.run->wireCapacity;
  }
}

void FileLink::Abandon(Slot& slot) {
  for (Output& output : slot.output)
    if (output.run) output.run->abandoned.store(true);
  if (slot.opening) slot.opening->abandoned.store(true);
  slot.opening.reset();
}

FileLink::WriteResult FileLink::Write(int index, int& error) {
  Slot& slot = slots_[index];
  std::size_t written = 0;
  while (slot.fd >= 0 && written < MaxBytesPerEvent) {
    if (slot.output.empty()) return WriteResult::Drained;
    // At most two frames are sealed ahead of the socket.
    for (std::size_t ahead = 0; ahead < std::min<std::size_t>(2, slot.output.size()); ++ahead) {
      Output& output = slot.output[ahead];
      if (output.run && !output.started) StartSealing(index, output);
    }
    Output& front = slot.output.front();
    std::span<const std::uint8_t> next;
    if (front.run) {
      SealedRun& run = *front.run;
      while (front.readyRecords < run.Records() && run.Sealed(front.readyRecords))
        front.readyTo += run.RecordWireSize(front.readyRecords++);
      if (front.sent == front.readyTo) {
        // What goes next is not sealed yet: the worker that seals it wakes the writing.
        run.waiting.store(true);
        if (!run.Sealed(front.readyRecords)) return WriteResult::Waiting;
        run.waiting.store(false);
        continue;
      }
      next = std::span<const std::uint8_t>(run.wire.get() + front.sent, front.readyTo - front.sent);
    } else {
      next = front.bytes.subspan(front.sent);
    }
    const std::size_t count = std::min(next.size(), MaxBytesPerEvent - written);
    const ssize_t taken = ::send(slot.fd, next.data(), count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (taken < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return WriteResult::Full;
      error = errno;
      return WriteResult::Failed;
    }
    written += static_cast<std::size_t>(taken);
    front.sent += static_cast<std::size_t>(taken);
    if (front.sent == (front.run ? front.run->WireSize() : front.bytes.size())) {
      Recycle(front);
      slot.output.pop_front();
    }
  }
  return slot.fd >= 0 && !slot.output.empty() ? WriteResult::Full : WriteResult::Drained;
}

void FileLink::Flush(int index) {
  Slot& slot = slots_[index];
  int error = 0;
  const WriteResult result = Write(index, error);
  if (result == WriteResult::Failed) {
    TCPError(ErrorText(error), slot.address);
    TCPDisconnect(index);
    return;
  }
  // The rest at the next turn: the watch stays while anything can be written.
  if (slot.fd >= 0 && result == WriteResult::Full)
    WatchWriting(index);
  else
    slot.writeWatch.reset();
}

void FileLink::WatchWriting(int index) {
  Slot& slot = slots_[index];
  if (!slot.writeWatch)
    slot.writeWatch = loop_.WatchSocketWritable(slot.fd, [this, index] { Enter([this, index] { Flush(index); }); });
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
  for (const Output& output : slots_[slot].output)
    total += (output.run ? output.run->WireSize() : output.bytes.size()) - output.sent;
  return total;
}

void FileLink::SettleTick() {
  if (linkSettleTicks_ > 0) {
    linkSettleTicks_ -= 1;
    if (hooks_.ReceivingFiles && hooks_.ReceivingFiles())
      linkSettleTicks_ = 0;
    else
      DropGathered(lastTCPSlot_);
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
