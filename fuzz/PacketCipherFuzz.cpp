// Feeds a connection's packet opener packets made up by the input, real packets sealed on
// the way, held back, sent again, changed or opened on the wrong channel or class, and
// checks it against a plain model: only a real packet, unchanged, on its own channel and
// class opens, with its own bytes; a reliable one only as the next of its channel, an
// unsequenced one only once and within the last 1024 of its channel; each refusal counted.
//
// Input: commands one after the other, each an operation byte and its bytes:
//   op & 3 == 0   a packet of the input: a length byte, that many bytes, opened on the
//                 channel op >> 3 & 3, unsequenced when op & 4
//   op & 3 == 1   seal a new packet (length byte) on that channel and class; opened at once
//                 unless op & 0x80 (held back, as if lost or late)
//   op & 3 == 2   send again the packet numbered by the next byte (of those sealed so far),
//                 changed at the next byte's place when op & 0x20, on the other class when
//                 op & 0x40, on the next channel when op & 0x80
//   op & 3 == 3   the same as 2 for the latest packet sealed
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "net/SecureChannel.h"

namespace {

using namespace tandrel;
using Bytes = std::vector<std::uint8_t>;

void Require(bool condition) {
  if (!condition) std::abort();
}

struct Sealed {
  std::uint8_t channel;
  bool unsequenced;
  std::uint64_t count;
  Bytes plaintext;
  Bytes packet;
};

// What should open: per channel the next reliable count, and the unsequenced counts opened.
struct Model {
  std::uint64_t reliable[256] = {};
  std::set<std::uint64_t> opened[256];

  bool Opens(const Sealed& s) const {
    if (!s.unsequenced) return s.count == reliable[s.channel];
    const auto& seen = opened[s.channel];
    if (seen.empty()) return true;
    const std::uint64_t highest = *seen.rbegin();
    if (s.count > highest) return true;
    return highest - s.count < 1024 && seen.count(s.count) == 0;
  }
  void Open(const Sealed& s) {
    if (s.unsequenced)
      opened[s.channel].insert(s.count);
    else
      ++reliable[s.channel];
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Fresh keys each run: no input can hold a packet sealed with them.
  net::SessionKeys keys;
  for (net::SymmetricKey* key : {&keys.PacketSend, &keys.PacketReceive}) randombytes_buf(key->data(), key->size());
  net::PacketCipher sender(keys);
  net::PacketCipher receiver(net::SessionKeys{keys.PacketReceive, keys.PacketSend, {}, {}});
  Model model;
  std::vector<Sealed> sealed;
  std::uint64_t counts[256][2] = {};
  std::uint64_t failures = 0;
  std::uint32_t inARow = 0;

  std::size_t at = 0;
  auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  // Opens `packet` on (channel, unsequenced); `real` is the packet it must be to open.
  auto open = [&](Bytes packet, std::uint8_t channel, bool unsequenced, const Sealed* real) {
    const auto opened = receiver.Open(channel, unsequenced, packet);
    const bool should = real && model.Opens(*real);
    Require(opened.has_value() == should);
    if (should) {
      Require(Bytes(opened->begin(), opened->end()) == real->plaintext);
      model.Open(*real);
      inARow = 0;
    } else {
      ++failures;
      ++inARow;
    }
    Require(receiver.Failures() == failures && receiver.FailuresInARow() == inARow);
  };

  while (at < size && sealed.size() < 4096) {
    const std::uint8_t op = next();
    const std::uint8_t channel = op >> 3 & 3;
    const bool unsequenced = (op & 4) != 0;
    switch (op & 3) {
      case 0: {
        Bytes packet;
        for (std::uint8_t length = next(); length > 0 && at < size; --length) packet.push_back(next());
        open(packet, channel, unsequenced, nullptr);
        break;
      }
      case 1: {
        Sealed s{channel, unsequenced, counts[channel][unsequenced]++, Bytes(next(), op), {}};
        s.packet.resize(s.plaintext.size() + net::PacketCipher::Overhead);
        sender.Seal(channel, unsequenced, s.plaintext, s.packet);
        sealed.push_back(std::move(s));
        if ((op & 0x80) == 0) open(sealed.back().packet, channel, unsequenced, &sealed.back());
        break;
      }
      default: {
        if (sealed.empty()) break;
        const Sealed& s = (op & 3) == 2 ? sealed[next() % sealed.size()] : sealed.back();
        Bytes packet = s.packet;
        bool real = true;
        if (op & 0x20) {
          packet[next() % packet.size()] ^= next() | 1;
          real = false;
        }
        const bool otherClass = (op & 0x40) != 0, otherChannel = (op & 0x80) != 0;
        open(packet, otherChannel ? s.channel + 1 : s.channel, s.unsequenced != otherClass,
             real && !otherClass && !otherChannel ? &s : nullptr);
        break;
      }
    }
  }
  return 0;
}
