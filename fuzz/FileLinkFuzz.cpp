// Feeds the file data link's reading side a TCP stream cut into arbitrary slices, through a
// real loopback connection, and checks the frames it hands over against a plain model of
// the framing: a frame is handed over whole, with its own bytes and length, exactly when
// its last byte has come; a length out of bounds, or bytes beyond a frame's end before it
// was handed over, close the connection (logged, the transfer reset) and nothing after it
// is taken.
//
// Input: slices one after the other, each a 16-bit little-endian length and that many
// bytes. A slice of length 0 closes the stream from the sending side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Log.h"
#include "files/FileLink.h"
#include "platform/fake/FakePlatform.h"

namespace {

using namespace tandrel;
using Bytes = std::vector<std::uint8_t>;

void Require(bool condition) {
  if (!condition) std::abort();
}

struct Frame {
  Bytes message;
  std::int64_t length = 0;
};

// The model of the reading side: bytes arrive in reads of at most what the buffer has room
// for; what a read completes is judged before the next read.
struct Model {
  Bytes pending;
  std::vector<Frame> frames;
  bool refused = false;

  void Arrive(const std::uint8_t* data, std::size_t size) {
    while (size > 0 && !refused) {
      const std::size_t take = std::min(size, files::FileLink::BufferSize - pending.size());
      pending.insert(pending.end(), data, data + take);
      data += take;
      size -= take;
      Judge();
    }
  }
  void Judge() {
    if (pending.size() < 4) return;
    std::uint32_t raw = 0;
    for (int i = 3; i >= 0; --i) raw = raw << 8 | pending[static_cast<std::size_t>(i)];
    const auto length = static_cast<std::int32_t>(raw);
    if (length < 8 || static_cast<std::size_t>(length) > files::FileLink::BufferSize) {
      refused = true;
      return;
    }
    if (pending.size() < static_cast<std::size_t>(length)) return;
    if (pending.size() > static_cast<std::size_t>(length)) {
      refused = true;
      return;
    }
    frames.push_back({Bytes(pending.begin() + 4, pending.end()), length});
    pending.clear();
  }
};

struct Bench {
  Bench() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Require(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
    Require(::listen(listener, 4) == 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    files::FileLinkHooks hooks;
    hooks.ReceiveFilePiece = [this](std::span<const std::uint8_t> message, std::int64_t length, std::shared_ptr<const void>) {
      received.push_back({Bytes(message.begin(), message.end()), length});
    };
    hooks.ResetFileTransfer = [this] { ++resets; };
    link.SetHooks(std::move(hooks));
  }

  // Runs the link's reading until it has taken everything the socket holds, or closed it.
  void Drain() {
    for (int turn = 0; turn < 1000; ++turn) {
      const int fd = link.SlotSocket(0);
      if (fd < 0) return;
      int waiting = 0;
      if (ioctl(fd, FIONREAD, &waiting) != 0) return;
      if (waiting == 0) return;
      platform.loop.PollSockets(100);
    }
    std::abort();  // the link stopped reading what it was sent
  }

  platform::fake::FakePlatform platform;
  core::Log log{nullptr};
  files::FileLink link{log, platform.loop};
  int listener = -1;
  std::uint16_t port = 0;
  std::vector<Frame> received;
  int resets = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Bench* bench = new Bench;  // one link and one listener for the whole run
  bench->received.clear();
  bench->resets = 0;
  bench->link.Connect(htonl(INADDR_LOOPBACK), bench->port);
  const int sender = ::accept4(bench->listener, nullptr, nullptr, SOCK_CLOEXEC);
  Require(sender >= 0);
  for (int turn = 0; turn < 1000 && !bench->link.Connected(); ++turn) bench->platform.loop.PollSockets(100);
  Require(bench->link.Connected());

  Model model;
  bool closed = false;
  std::size_t at = 0;
  while (at + 2 <= size && !closed) {
    const std::size_t length = static_cast<std::size_t>(data[at]) | static_cast<std::size_t>(data[at + 1]) << 8;
    at += 2;
    if (length == 0) {
      closed = true;
      break;
    }
    const std::size_t take = std::min(length, size - at);
    if (take == 0) break;
    if (!model.refused) {
      const ssize_t sent = ::send(sender, data + at, take, MSG_NOSIGNAL);
      if (sent != static_cast<ssize_t>(take)) break;  // the link closed the connection
      model.Arrive(data + at, take);
      bench->Drain();
      Require(bench->received.size() == model.frames.size());
      Require((bench->link.SlotSocket(0) < 0) == model.refused);
    }
    at += take;
  }
  if (closed && !model.refused) {
    ::shutdown(sender, SHUT_WR);
    for (int turn = 0; turn < 1000 && bench->link.SlotSocket(0) >= 0; ++turn) bench->platform.loop.PollSockets(100);
    Require(bench->link.SlotSocket(0) < 0);
    Require(bench->resets == 1);
  } else {
    Require(bench->resets == (model.refused ? 1 : 0));
  }
  Require(bench->received.size() == model.frames.size());
  for (std::size_t i = 0; i < model.frames.size(); ++i) {
    Require(bench->received[i].length == model.frames[i].length);
    Require(bench->received[i].message == model.frames[i].message);
  }
  ::close(sender);
  return 0;
}
