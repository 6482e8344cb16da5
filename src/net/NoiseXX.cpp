// The Noise XX exchange: symmetric state, the three messages of the pattern, Split.
#include "net/NoiseXX.h"

#include <sodium.h>

#include <cstring>
#include <string_view>

namespace tandrel::net::noise {

namespace {

constexpr std::string_view ProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
constexpr std::size_t TagSize = crypto_aead_chacha20poly1305_ietf_ABYTES;
static_assert(sizeof(Hash) == crypto_hash_sha256_BYTES);
static_assert(ProtocolName.size() <= sizeof(Hash));

// 32 zero bits, then the count little-endian.
void ChaChaNonce(std::uint64_t count, std::uint8_t (&nonce)[crypto_aead_chacha20poly1305_ietf_NPUBBYTES]) {
  std::memset(nonce, 0, sizeof nonce);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(count >> (8 * i));
}

}  // namespace

Hash Sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, a.data(), a.size());
  crypto_hash_sha256_update(&state, b.data(), b.size());
  Hash out;
  crypto_hash_sha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

Hash HmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, a.data(), a.size());
  crypto_auth_hmacsha256_update(&state, b.data(), b.size());
  Hash out;
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

void Hkdf(const Hash& chainingKey, std::span<const std::uint8_t> input, Hash& first, Hash& second) {
  Hash temp = HmacSha256(chainingKey, input);
  const std::uint8_t one = 1, two = 2;
  first = HmacSha256(temp, {&one, 1});
  second = HmacSha256(temp, first, {&two, 1});
  sodium_memzero(temp.data(), temp.size());
}

NoiseXX::NoiseXX(bool initiator, const IdentityKeyPair& identity, std::span<const std::uint8_t> prologue)
    : initiator_(initiator), s_(identity) {
  std::memcpy(h_.data(), ProtocolName.data(), ProtocolName.size());  // short enough to stand unhashed
  ck_ = h_;
  MixHash(prologue);
}

NoiseXX::~NoiseXX() {
  sodium_memzero(&s_, sizeof s_);
  sodium_memzero(&e_, sizeof e_);
  sodium_memzero(ck_.data(), ck_.size());
  sodium_memzero(k_.data(), k_.size());
}

void NoiseXX::SetEphemeral(const IdentityKeyPair& ephemeral) {
  e_ = ephemeral;
  hasEphemeral_ = true;
}

std::optional<Bytes> NoiseXX::WriteMessage(std::span<const std::uint8_t> payload) {
  Bytes out;
  bool ok = true;
  if (message_ == 0 && initiator_) {  // -> e
    WriteEphemeral(out);
  } else if (message_ == 1 && !initiator_) {  // <- e, ee, s, es
    WriteEphemeral(out);
    ok = MixDh(e_, re_);
    if (ok) EncryptAndHash(s_.Public, out);
    ok = ok && MixDh(s_, re_);
  } else if (message_ == 2 && initiator_) {  // -> s, se
    EncryptAndHash(s_.Public, out);
    ok = MixDh(s_, re_);
  } else {
    return std::nullopt;
  }
  if (!ok) {
    message_ = -1;
    return std::nullopt;
  }
  EncryptAndHash(payload, out);
  ++message_;
  return out;
}

std::optional<Bytes> NoiseXX::ReadMessage(std::span<const std::uint8_t> message) {
  std::span<const std::uint8_t> rest = message;
  bool ok = true;
  if (message_ == 0 && !initiator_) {  // -> e
    ok = ReadEphemeral(rest);
  } else if (message_ == 1 && initiator_) {  // <- e, ee, s, es
    ok = ReadEphemeral(rest) && MixDh(e_, re_) && ReadStatic(rest) && MixDh(e_, rs_);
  } else if (message_ == 2 && !initiator_) {  // -> s, se
    ok = ReadStatic(rest) && MixDh(e_, rs_);
  } else {
    return std::nullopt;
  }
  Bytes payload;
  if (!ok || !DecryptAndHash(rest, payload)) {
    message_ = -1;
    return std::nullopt;
  }
  ++message_;
  return payload;
}

void NoiseXX::Split(Hash& initiatorToResponder, Hash& responderToInitiator) const {
  Hkdf(ck_, {}, initiatorToResponder, responderToInitiator);
}

void NoiseXX::SplitLabelled(std::span<const std::uint8_t> label, Hash& initiatorToResponder,
                            Hash& responderToInitiator) const {
  Hkdf(ck_, label, initiatorToResponder, responderToInitiator);
}

void NoiseXX::MixHash(std::span<const std::uint8_t> data) { h_ = Sha256(h_, data); }

void NoiseXX::MixKey(std::span<const std::uint8_t> input) {
  Hkdf(ck_, input, ck_, k_);
  n_ = 0;
  hasKey_ = true;
}

// A peer's key of small order gives an all-zero secret, which libsodium refuses.
bool NoiseXX::MixDh(const IdentityKeyPair& local, const PublicKey& remote) {
  std::uint8_t shared[crypto_scalarmult_curve25519_BYTES];
  const bool ok = crypto_scalarmult_curve25519(shared, local.Secret.data(), remote.data()) == 0;
  if (ok) MixKey(shared);
  sodium_memzero(shared, sizeof shared);
  return ok;
}

void NoiseXX::EncryptAndHash(std::span<const std::uint8_t> plaintext, Bytes& out) {
  const std::size_t start = out.size();
  if (!hasKey_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
  } else {
    out.resize(start + plaintext.size() + TagSize);
    std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    ChaChaNonce(n_++, nonce);
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + start, nullptr, plaintext.data(), plaintext.size(),
                                              h_.data(), h_.size(), nullptr, nonce, k_.data());
  }
  MixHash(std::span(out).subspan(start));
}

bool NoiseXX::DecryptAndHash(std::span<const std::uint8_t> ciphertext, Bytes& plaintext) {
  if (!hasKey_) {
    plaintext.assign(ciphertext.begin(), ciphertext.end());
  } else {
    if (ciphertext.size() < TagSize) return false;
    plaintext.resize(ciphertext.size() - TagSize);
    std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    ChaChaNonce(n_, nonce);
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plaintext.data(), nullptr, nullptr, ciphertext.data(),
                                                  ciphertext.size(), h_.data(), h_.size(), nonce, k_.data()) != 0)
      return false;
    ++n_;
  }
  MixHash(ciphertext);
  return true;
}

void NoiseXX::WriteEphemeral(Bytes& out) {
  if (!hasEphemeral_) {
    randombytes_buf(e_.Secret.data(), e_.Secret.size());
    crypto_scalarmult_curve25519_base(e_.Public.data(), e_.Secret.data());
    hasEphemeral_ = true;
  }
  out.insert(out.end(), e_.Public.begin(), e_.Public.end());
  MixHash(e_.Public);
}

bool NoiseXX::ReadEphemeral(std::span<const std::uint8_t>& rest) {
  if (rest.size() < re_.size()) return false;
  std::memcpy(re_.data(), rest.data(), re_.size());
  rest = rest.subspan(re_.size());
  MixHash(re_);
  return true;
}

bool NoiseXX::ReadStatic(std::span<const std::uint8_t>& rest) {
  constexpr std::size_t sealed = sizeof(PublicKey) + TagSize;
  Bytes key;
  if (rest.size() < sealed || !DecryptAndHash(rest.first(sealed), key)) return false;
  std::memcpy(rs_.data(), key.data(), rs_.size());
  rest = rest.subspan(sealed);
  return true;
}

}  // namespace tandrel::net::noise
