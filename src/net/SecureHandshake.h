// The secure link's handshake between two Tandrels: each installation's long-term key
// pair, the key exchange that authenticates both and agrees the session's keys, and the
// six-digit pairing code that both users compare the first time. The design, and why a
// man in the middle cannot make the two codes match, is in docs/secure-link.md.
//
// No primitive is written here: every one comes from libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "wire/SecureHandshakeMessage.h"

namespace tandrel::net {

using PublicKey = std::array<std::uint8_t, 32>;
using SecretKey = std::array<std::uint8_t, 32>;
using SymmetricKey = std::array<std::uint8_t, 32>;

// An installation's identity. The secret key never leaves the settings folder's key file
// and is never logged or shown; the public key is shown, if at all, as a short fingerprint.
struct IdentityKeyPair {
  PublicKey Public{};
  SecretKey Secret{};
};
// A fresh key pair from the system's random source.
IdentityKeyPair NewIdentityKeyPair();
// The key pair of a stored secret key.
IdentityKeyPair IdentityFromSecret(const SecretKey& secret);
// The public key in 64 hexadecimal digits (how the known-peer files store it), and back;
// none for text that is not exactly that.
std::string PublicKeyText(const PublicKey& key);
std::optional<PublicKey> PublicKeyFromText(std::string_view text);
// The first 8 bytes of the key's hash in hexadecimal digits, grouped by four: for logs.
std::string ShortFingerprint(const PublicKey& key);
// "483 921" for 483921; always six digits.
std::string PairingCodeText(std::uint32_t code);

// Keys of one session: for the ENet packets and for the TCP data link, each way.
struct SessionKeys {
  SymmetricKey PacketSend{};
  SymmetricKey PacketReceive{};
  SymmetricKey LinkSend{};
  SymmetricKey LinkReceive{};
};

class SecureHandshake {
 public:
  enum class Role { Initiator, Responder };  // the initiator speaks first
  // `prologue`: bytes both sides hold before the first message (the initiator's
  // HandshakeRequest as sent): a change to them on the way makes the handshake fail.
  SecureHandshake(Role role, const IdentityKeyPair& identity, std::span<const std::uint8_t> prologue);
  ~SecureHandshake();
  SecureHandshake(const SecureHandshake&) = delete;
  SecureHandshake& operator=(const SecureHandshake&) = delete;

  // This side's next message when it is its turn (the initiator's step 1 at once, the
  // responder's step 2 after step 1 was read, the initiator's step 3 after step 2), else none.
  std::optional<wire::SecureHandshakeMessage> Next();
  // The peer's message of the step due; false when it is not that step or does not
  // authenticate: the handshake has failed and takes nothing more.
  bool Read(const wire::SecureHandshakeMessage& message);

  bool Done() const;
  bool Failed() const;
  // The peer's long-term public key: on the initiator once step 2 was read, on the responder
  // once step 3 was. All zeros before.
  const PublicKey& PeerIdentity() const;
  // 0 to 999999, once Done: the same on both sides of one handshake.
  std::uint32_t PairingCode() const;
  // Once Done.
  SessionKeys Keys() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tandrel::net
