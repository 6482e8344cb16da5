// Drives a real secure handshake between a client and a server and, at one step, hands the
// side due to read either the input's bytes as they stand or the real message with the
// input's bytes laid over it (exclusive or). Bytes that are not the real message never
// complete a handshake, nothing crashes, and a side that refused takes nothing more; the
// real message (a mask of zeros) completes it with the same code and mirrored keys.
//
// Input: one byte (the step, 1 to 3, and bit 2: replace instead of mask), then the bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/SecureHandshake.h"
#include "wire/SecureHandshakeMessage.h"

namespace {

using namespace tandrel;
using Bytes = std::vector<std::uint8_t>;
using net::SecureHandshake;

void Require(bool condition) {
  if (!condition) std::abort();
}

const net::IdentityKeyPair& Identity(std::uint8_t seed) {
  static const net::IdentityKeyPair client = net::IdentityFromSecret(net::SecretKey{1, 2, 3});
  static const net::IdentityKeyPair server = net::IdentityFromSecret(net::SecretKey{4, 5, 6});
  return seed == 0 ? client : server;
}

// The side that refused takes nothing more.
void RequireClosed(SecureHandshake& side) {
  Require(side.Failed() && !side.Done() && !side.Next());
  Require(side.Keys().PacketSend == net::SymmetricKey{} && side.PairingCode() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int step = data[0] % 3 + 1;
  const bool replace = (data[0] & 4) != 0;
  const Bytes input(data + 1, data + size);
  const Bytes prologue{'r', 'e', 'q'};
  SecureHandshake client(SecureHandshake::Role::Client, Identity(0), prologue);
  SecureHandshake server(SecureHandshake::Role::Server, Identity(1), prologue);

  bool changed = false;
  for (int due = 1; due <= 3; ++due) {
    SecureHandshake& writer = due == 2 ? server : client;
    SecureHandshake& reader = due == 2 ? client : server;
    std::optional<wire::SecureHandshakeMessage> message = writer.Next();
    if (!message) {
      // Only a changed step 1 may leave the server unable to answer (a key of small order).
      Require(changed && writer.Failed());
      RequireClosed(writer);
      return 0;
    }
    Bytes bytes = wire::Encode(*message);
    Require(!bytes.empty());
    if (due == step) {
      Bytes spoiled = bytes;
      if (replace) {
        spoiled = input;
      } else {
        for (std::size_t i = 0; i < input.size() && i < spoiled.size(); ++i) spoiled[i] ^= input[i];
      }
      changed = spoiled != bytes;
      bytes = std::move(spoiled);
    }
    wire::SecureHandshakeMessage received;
    const bool decoded = wire::Decode(bytes, received);
    const bool read = decoded && reader.Read(received);
    if (!read) {
      Require(changed);
      if (decoded) RequireClosed(reader);
      return 0;
    }
    // A changed step 1 is taken (nothing in it is sealed yet); later ones never are.
    Require(!changed || due == 1);
  }
  Require(client.Done() && server.Done());
  Require(!changed);
  Require(client.PairingCode() == server.PairingCode());
  Require(client.PeerIdentity() == Identity(1).Public && server.PeerIdentity() == Identity(0).Public);
  const net::SessionKeys a = client.Keys(), b = server.Keys();
  Require(a.PacketSend == b.PacketReceive && a.LinkReceive == b.LinkSend);
  return 0;
}
