// Feeds a sealed data link's reading side (a client's, after its proof went out) a TCP
// stream through a real loopback connection, in one of two ways, by the input's first byte:
//
// - a stranger's bytes, without the session's keys, cut into arbitrary slices: nothing of
//   them is ever handed over, and a link that closes resets the transfer once;
// - the server's own frames, sealed as records with the session's key (each frame in
//   records of at most 64 KiB cut where the input says, none spanning two frames), of which
//   one byte may be changed on the way: every frame before the changed record is handed over
//   whole and in order, none after it, and the changed one closes the link once.
//
// Input after the first byte: slices, each a 16-bit little-endian length and that many
// bytes. For frames, a slice is a message (its frame's length is added), and a slice's
// first byte says where its records are cut.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Log.h"
#include "files/FileLink.h"
#include "net/SecureChannel.h"
#include "platform/fake/FakePlatform.h"

namespace {

using namespace tandrel;
using Bytes = std::vector<std::uint8_t>;

void Require(bool condition) {
  if (!condition) std::abort();
}

constexpr net::SymmetricKey ToServer{1, 2, 3};
constexpr net::SymmetricKey ToClient{4, 5, 6};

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
    hooks.ReceiveFilePiece = [this](std::span<const std::uint8_t> message, std::int64_t, std::shared_ptr<const void>) {
      received.emplace_back(message.begin(), message.end());
    };
    hooks.ResetFileTransfer = [this] { ++resets; };
    link.SetHooks(std::move(hooks));
  }

  // Turns the loop until the link has taken everything the socket holds, or closed it.
  void Drain() {
    int quiet = 0;
    for (int turn = 0; turn < 5000 && quiet < 50; ++turn) {
      const int fd = link.SlotSocket(0);
      if (fd < 0) return;
      int waiting = 0;
      if (ioctl(fd, FIONREAD, &waiting) != 0) return;
      // Records on the link's workers come back as posted work.
      platform.loop.PollSockets(1);
      quiet = waiting == 0 ? quiet + 1 : 0;
    }
  }

  platform::fake::FakePlatform platform;
  core::Log log{nullptr};
  files::FileLink link{log, platform.loop};
  ENetPeer server{};
  int listener = -1;
  std::uint16_t port = 0;
  std::vector<Bytes> received;
  int resets = 0;
};

void PutLength(Bytes& into, std::size_t value) {
  for (int i = 0; i < 4; ++i) into.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Bench* bench = new Bench;  // one link and one listener for the whole run
  if (size < 1) return 0;
  bench->received.clear();
  bench->resets = 0;
  bench->server.connectID += 1;
  bench->link.SealFor(&bench->server, ToServer, ToClient);
  bench->link.Connect(htonl(INADDR_LOOPBACK), bench->port);
  const int sender = ::accept4(bench->listener, nullptr, nullptr, SOCK_CLOEXEC);
  Require(sender >= 0);
  for (int turn = 0; turn < 1000 && !bench->link.Connected(); ++turn) bench->platform.loop.PollSockets(100);
  Require(bench->link.Connected());
  // The client's proof: 4 + 16 + 16 bytes.
  std::uint8_t proof[36];
  std::size_t have = 0;
  for (int turn = 0; turn < 1000 && have < sizeof proof; ++turn) {
    bench->platform.loop.PollSockets(1);
    const ssize_t count = ::recv(sender, proof + have, sizeof proof - have, MSG_DONTWAIT);
    if (count > 0) have += static_cast<std::size_t>(count);
  }
  Require(have == sizeof proof);

  const bool sealed = (data[0] & 1) != 0;
  const bool change = (data[0] & 2) != 0;
  const std::size_t changeAt = data[0] >> 2;  // which record
  const net::StreamRecordKey key(ToClient);
  std::uint64_t count = 0;
  std::size_t framesBeforeChange = 0;
  bool changed = false;
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::size_t length = static_cast<std::size_t>(data[at]) | static_cast<std::size_t>(data[at + 1]) << 8;
    at += 2;
    const std::size_t take = std::min(length, size - at);
    if (take == 0) break;
    Bytes wire;
    if (!sealed) {
      wire.assign(data + at, data + at + take);
    } else {
      // A frame of the slice's bytes, in records cut every `step` bytes.
      Bytes frame;
      PutLength(frame, take + 4 + 4);
      frame.insert(frame.end(), data + at, data + at + take);
      frame.insert(frame.end(), 4, 0xEE);  // a frame's message is at least 4 bytes
      const std::size_t step = 1 + data[at] * 257;
      bool thisFrameChanged = false;
      for (std::size_t from = 0; from < frame.size(); from += step) {
        const std::size_t part = std::min(step, frame.size() - from);
        Bytes record;
        PutLength(record, part + net::StreamRecordKey::TagSize);
        record.resize(4 + part + net::StreamRecordKey::TagSize);
        key.Seal(count, std::span(frame).subspan(from, part), record.data() + 4);
        if (change && !changed && count == changeAt) {
          record[4 + (data[at] % (part + net::StreamRecordKey::TagSize))] ^= 0x20;
          changed = thisFrameChanged = true;
        }
        ++count;
        wire.insert(wire.end(), record.begin(), record.end());
      }
      if (!changed && !thisFrameChanged) ++framesBeforeChange;
    }
    at += take;
    const ssize_t sent = ::send(sender, wire.data(), wire.size(), MSG_NOSIGNAL);
    bench->Drain();
    if (sent != static_cast<ssize_t>(wire.size()) || bench->link.SlotSocket(0) < 0) break;
  }
  bench->Drain();
  if (!sealed) {
    Require(bench->received.empty());  // nothing without the keys
  } else {
    Require(bench->received.size() == framesBeforeChange);
    if (changed) Require(bench->link.SlotSocket(0) < 0);
  }
  Require(bench->resets == (bench->link.SlotSocket(0) < 0 ? 1 : 0));
  bench->link.ForceCloseAll();
  ::close(sender);
  return 0;
}
