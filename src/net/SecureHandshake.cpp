// The secure link's handshake: Noise XX over X25519, ChaCha20-Poly1305 and SHA-256, the
// client's commitment to its nonce, the pairing code and the session's keys.
#include "net/SecureHandshake.h"

#include "net/NoiseXX.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace tandrel::net {

namespace {

using noise::Bytes;
using noise::Hash;
using noise::HmacSha256;
using noise::NoiseXX;
using noise::Sha256;

// Runs one side of a three-message handshake that, when it succeeds, leaves both sides with the
// same pairing code and matching keys. Next writes and Read takes messages in turn over one State,
// whose step says which message is due: the client writes 1 and 3, the server 2. Message 1 carries
// a hash of the client's nonce, and message 3 reveals the nonce, which the server checks against
// that hash. Once failed is set, neither method goes on.
constexpr std::string_view PrologueLabel = "Tandrel secure link 1";
// Both sides must hold these labels byte for byte: a different text here fails the commitment
// check, and in the two below it gives different codes or link keys.
constexpr std::string_view CommitmentLabel = "Tandrel pairing commitment";
constexpr std::string_view PairingCodeLabel = "Tandrel pairing code";
constexpr std::string_view DataLinkLabel = "Tandrel data link";
constexpr std::size_t NonceSize = 32;

void EnsureSodium() {
  // Safe to call again and from any thread; it fails only without a random source, and
  // nothing here can be made safe without one.
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::fputs("libsodium could not start: no random source\n", stderr);
    std::abort();
  }
}

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void AppendHex(std::string& out, std::uint8_t byte) {
  static constexpr char Digits[] = "0123456789abcdef";
  out.push_back(Digits[byte >> 4]);
  out.push_back(Digits[byte & 0xF]);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

IdentityKeyPair NewIdentityKeyPair() {
  EnsureSodium();
  SecretKey secret;
  randombytes_buf(secret.data(), secret.size());
  IdentityKeyPair pair = IdentityFromSecret(secret);
  sodium_memzero(secret.data(), secret.size());
  return pair;
}

IdentityKeyPair IdentityFromSecret(const SecretKey& secret) {
  EnsureSodium();
  IdentityKeyPair pair;
  pair.Secret = secret;
  // libsodium clamps the scalar itself, so any 32 random bytes serve as a secret and are kept as
  // drawn.
  crypto_scalarmult_curve25519_base(pair.Public.data(), pair.Secret.data());
  return pair;
}

std::string PublicKeyText(const PublicKey& key) {
  std::string text;
  text.reserve(2 * key.size());
  for (std::uint8_t byte : key) AppendHex(text, byte);
  return text;
}

std::optional<PublicKey> PublicKeyFromText(std::string_view text) {
  PublicKey key;
  if (text.size() != 2 * key.size()) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = HexValue(text[2 * i]), low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

std::string ShortFingerprint(const PublicKey& key) {
  EnsureSodium();
  const Hash hash = Sha256(key);
  std::string text;
  for (std::size_t i = 0; i < 8; ++i) {
    // A space goes before bytes 2, 4 and 6, which makes 16 digits and 3 spaces.
    if (i > 0 && i % 2 == 0) text.push_back(' ');
    AppendHex(text, hash[i]);
  }
  return text;
}

std::string PairingCodeText(std::uint32_t code) {
  // Keeps each half to three digits, so the text and its terminator fit the 8 bytes; 42 becomes
  // "000 042".
  code %= 1000000;
  char text[8];
  std::snprintf(text, sizeof text, "%03u %03u", static_cast<unsigned>(code / 1000), static_cast<unsigned>(code % 1000));
  return text;
}

struct SecureHandshake::State {
  State(Role role, const IdentityKeyPair& identity, std::span<const std::uint8_t> prologue)
      : role(role), noise(role == Role::Client, identity, FullPrologue(prologue)) {}
  ~State() {
    sodium_memzero(nonce.data(), nonce.size());
    sodium_memzero(commitment.data(), commitment.size());
    sodium_memzero(&keys, sizeof keys);
  }

  static Bytes FullPrologue(std::span<const std::uint8_t> prologue) {
    // Label first, then the caller's bytes. Noise mixes the prologue into the handshake hash, so
    // both sides must pass the same bytes or authentication fails.
    Bytes full(PrologueLabel.begin(), PrologueLabel.end());
    full.insert(full.end(), prologue.begin(), prologue.end());
    return full;
  }

  Role role;
  NoiseXX noise;
  std::uint8_t step = 1;  // the step due, written or read; 4 once done
  bool failed = false;
  std::array<std::uint8_t, NonceSize> nonce{};  // this side's: Nc or Ns
  Hash commitment{};                            // on the server, the client's, from step 1
  PublicKey peer{};
  std::uint32_t code = 0;
  SessionKeys keys;
};

SecureHandshake::SecureHandshake(Role role, const IdentityKeyPair& identity, std::span<const std::uint8_t> prologue) {
  EnsureSodium();
  state_ = std::make_unique<State>(role, identity, prologue);
  // Drawn once, before any message, since the hash sent in step 1 and the nonce revealed in step 3
  // must agree.
  randombytes_buf(state_->nonce.data(), state_->nonce.size());
}

SecureHandshake::~SecureHandshake() = default;

namespace {

std::uint32_t CodeOf(const Hash& handshakeHash) {
  const Hash mac = HmacSha256(handshakeHash, AsBytes(PairingCodeLabel));
  std::uint64_t value = 0;
  // Bytes are joined lowest first on any machine. 64 bits hold vastly more than a million values,
  // so the remainder is practically even.
  for (int i = 0; i < 8; ++i) value |= std::uint64_t{mac[i]} << (8 * i);
  return static_cast<std::uint32_t>(value % 1000000);
}

// Each side's keys from the initiator's and the responder's sending keys.
SessionKeys KeysOf(const NoiseXX& noise, bool client) {
  Hash c2s, s2c, linkC2s, linkS2c;
  noise.Split(c2s, s2c);
  // The data link gets keys of its own, so packets and frames can both count from 0 without
  // repeating a nonce under one key.
  noise.SplitLabelled(AsBytes(DataLinkLabel), linkC2s, linkS2c);
  SessionKeys keys;
  keys.PacketSend = client ? c2s : s2c;
  keys.PacketReceive = client ? s2c : c2s;
  keys.LinkSend = client ? linkC2s : linkS2c;
  keys.LinkReceive = client ? linkS2c : linkC2s;
  for (Hash* key : {&c2s, &s2c, &linkC2s, &linkS2c}) sodium_memzero(key->data(), key->size());
  return keys;
}

}  // namespace

std::optional<wire::SecureHandshakeMessage> SecureHandshake::Next() {
  State& s = *state_;
  const bool client = s.role == Role::Client;
  const bool ours = client ? (s.step == 1 || s.step == 3) : s.step == 2;
  // Asking out of turn just returns none and changes nothing, unlike a message out of turn in
  // Read, which fails the handshake.
  if (s.failed || !ours) return std::nullopt;
  std::optional<Bytes> body;
  if (s.step == 1) {
    // Committing before the server's nonce is known keeps the client from choosing a nonce to suit
    // the pairing code.
    const Hash commitment = Sha256(AsBytes(CommitmentLabel), s.nonce);
    body = s.noise.WriteMessage(commitment);
  } else {
    body = s.noise.WriteMessage(s.nonce);
  }
  if (!body || body->size() != wire::SecureHandshakeBodySize(s.step)) {
    s.failed = true;
    return std::nullopt;
  }
  wire::SecureHandshakeMessage message{s.step, std::move(*body)};
  ++s.step;
  // The client finishes here, after writing step 3; the server finishes in Read.
  if (s.noise.Finished()) {
    s.code = CodeOf(s.noise.HandshakeHash());
    s.keys = KeysOf(s.noise, client);
  }
  return message;
}

bool SecureHandshake::Read(const wire::SecureHandshakeMessage& message) {
  State& s = *state_;
  // A message after Done is turned away without setting failed, so the agreed session stands.
  if (s.failed || Done()) return false;
  const bool client = s.role == Role::Client;
  const bool theirs = client ? s.step == 2 : (s.step == 1 || s.step == 3);
  if (!theirs || message.Step != s.step || message.Body.size() != wire::SecureHandshakeBodySize(s.step)) {
    s.failed = true;
    return false;
  }
  std::optional<Bytes> payload = s.noise.ReadMessage(message.Body);
  if (!payload || payload->size() != (s.step == 1 ? sizeof(Hash) : NonceSize)) {
    s.failed = true;
    return false;
  }
  if (s.step == 1) {
    std::memcpy(s.commitment.data(), payload->data(), s.commitment.size());
  } else {
    s.peer = s.noise.RemoteStatic();
  }
  if (s.step == 3) {
    // The client's nonce must be the one it committed to before it saw the server's keys.
    const Hash revealed = Sha256(AsBytes(CommitmentLabel), *payload);
    if (sodium_memcmp(revealed.data(), s.commitment.data(), revealed.size()) != 0) {
      // The key was stored above, before this check, so it is cleared again: PeerIdentity must not
      // name a peer that was refused.
      s.peer = {};
      s.failed = true;
      return false;
    }
  }
  sodium_memzero(payload->data(), payload->size());
  ++s.step;
  if (s.noise.Finished()) {
    s.code = CodeOf(s.noise.HandshakeHash());
    s.keys = KeysOf(s.noise, client);
  }
  return true;
}

bool SecureHandshake::Done() const { return !state_->failed && state_->step == 4; }

bool SecureHandshake::Failed() const { return state_->failed; }

// The reference points into State: it ends with this object, and a later Read may change what it
// shows.
const PublicKey& SecureHandshake::PeerIdentity() const { return state_->peer; }

// 0 is also a possible code, so Done has to be asked to tell whether there is one.
std::uint32_t SecureHandshake::PairingCode() const { return Done() ? state_->code : 0; }

SessionKeys SecureHandshake::Keys() const { return Done() ? state_->keys : SessionKeys{}; }

}  // namespace tandrel::net
