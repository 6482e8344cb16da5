// The secure link's own cost on this computer's CPU, with ChaCha20-Poly1305: a 16-byte
// mouse record sealed and opened as an unsequenced packet, the data link's 8 MiB frames
// sealed and opened in place, and a whole handshake of both sides. CPU time of this
// process, which runs on one thread.
//
// Usage: bench_SecureLink [--quick]
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "net/Channels.h"
#include "net/SecureChannel.h"
#include "net/SecureHandshake.h"

using namespace tandrel;

namespace {

// Time spent asleep or displaced by other processes is not counted, unlike with a wall clock.
double CpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// The median of `rounds` runs of `body`, each `per` operations: seconds per operation.
template <typename Body>
double Median(int rounds, double per, Body body) {
  std::vector<double> each;
  for (int round = 0; round < rounds; ++round) {
    const double start = CpuSeconds();
    body();
    each.push_back((CpuSeconds() - start) / per);
  }
  std::sort(each.begin(), each.end());
  // Both round counts in use are odd, so this is the true middle: index 1 of 3 or 4 of 9.
  return each[each.size() / 2];
}

net::SessionKeys RandomKeys() {
  net::SessionKeys keys;
  for (net::SymmetricKey* key : {&keys.PacketSend, &keys.PacketReceive, &keys.LinkSend, &keys.LinkReceive})
    randombytes_buf(key->data(), key->size());
  return keys;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  // A repeated initialisation returns 1, so only a negative result is a failure. This must precede
  // the first random key.
  if (sodium_init() < 0) return 1;
  const int rounds = quick ? 3 : 9;
  const net::SessionKeys keys = RandomKeys();
  // Each send key becomes the other side's receive key, so what sender seals, receiver can open.
  const net::SessionKeys mirror{keys.PacketReceive, keys.PacketSend, keys.LinkReceive, keys.LinkSend};

  {
    net::PacketCipher sender(keys), receiver(mirror);
    const int moves = quick ? 20000 : 200000;
    std::uint8_t record[16] = {};
    std::uint8_t sealed[sizeof record + net::PacketCipher::Overhead];
    std::uint8_t copy[sizeof sealed];
    bool all = true;
    // These packets are never opened. In a full run the receiver's first packet therefore follows
    // 1,800,000 others, which relies on unsequenced opening not needing the earlier ones.
    const double seal = Median(rounds, moves, [&] {
      for (int i = 0; i < moves; ++i) {
        record[0] = static_cast<std::uint8_t>(i);
        sender.Seal(net::ChannelMouse, true, record, sealed);
      }
    });
    const double both = Median(rounds, moves, [&] {
      for (int i = 0; i < moves; ++i) {
        record[0] = static_cast<std::uint8_t>(i);
        sender.Seal(net::ChannelMouse, true, record, sealed);
        // Open works on the copy. The copying is timed too and falls into the open figure, which
        // is the difference of the two medians.
        std::memcpy(copy, sealed, sizeof sealed);
        // Open stands left of the && so that it still runs after an earlier failure and every pass
        // does the same work.
        all = receiver.Open(net::ChannelMouse, true, copy).has_value() && all;
      }
    });
    std::printf("mouse record (16 bytes, unsequenced): seal %.2f us, seal + open %.2f us, open %.2f us%s\n",
                seal * 1e6, both * 1e6, (both - seal) * 1e6, all ? "" : "  (SOME DID NOT OPEN)");
  }

  {
    net::StreamCipher sender(keys.LinkSend, keys.LinkReceive), receiver(keys.LinkReceive, keys.LinkSend);
    constexpr std::size_t FrameSize = 8u << 20;
    const int frames = quick ? 4 : 16;
    std::vector<std::uint8_t> frame(FrameSize + net::StreamCipher::Overhead, 0x5A);
    bool all = true;
    // Timed before the seal-only runs, whose frames never reach the receiver: here each frame is
    // opened before the next is sealed, so the two ciphers stay in step.
    const double both = Median(rounds, frames, [&] {
      for (int i = 0; i < frames; ++i) {
        sender.Seal(std::span(frame).first(FrameSize), frame);
        all = receiver.Open(frame).has_value() && all;
      }
    });
    const double seal = Median(rounds, frames, [&] {
      for (int i = 0; i < frames; ++i) sender.Seal(std::span(frame).first(FrameSize), frame);
    });
    // Decimal megabytes, 8.388608 a frame: at 4 ms each that prints as 2097 MB/s.
    const double mb = FrameSize / 1e6;
    std::printf("data link frames (8 MiB, in place): seal %.0f MB/s, open %.0f MB/s, seal + open %.0f MB/s%s\n",
                mb / seal, mb / (both - seal), mb / both, all ? "" : "  (SOME DID NOT OPEN)");
  }

  {
    // Made outside the timed body, so the cost of creating the identity keys is not in the
    // handshake figure.
    const net::IdentityKeyPair client = net::NewIdentityKeyPair(), server = net::NewIdentityKeyPair();
    const std::vector<std::uint8_t> prologue(272, 1);
    const int runs = quick ? 100 : 1000;
    bool all = true;
    const double each = Median(rounds, runs, [&] {
      for (int i = 0; i < runs; ++i) {
        net::SecureHandshake c(net::SecureHandshake::Role::Client, client, prologue);
        net::SecureHandshake s(net::SecureHandshake::Role::Server, server, prologue);
        // Three messages: client, server, client. The && keeps them in order and stops at the
        // first one refused, and all comes last so that an earlier failure does not skip later
        // handshakes.
        all = s.Read(*c.Next()) && c.Read(*s.Next()) && s.Read(*c.Next()) && all;
      }
    });
    std::printf("handshake, both sides: %.0f us of CPU%s\n", each * 1e6, all ? "" : "  (SOME FAILED)");
  }
  return 0;
}
