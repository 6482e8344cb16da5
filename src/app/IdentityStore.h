// This installation's identity for the secure link: the secret key in its own file,
// `identity.key`, beside the settings file, readable by its user only.
//
// The file is one line, "tandrel-identity 1 <64 lowercase hex digits>\n". It is made once,
// at the first start, under a temporary name created with mode 0600 (so that it is never
// readable by others, not even for a moment), flushed and renamed into place without
// replacing a file another start made meanwhile. A file found readable by others is
// narrowed to 0600. A file that cannot be read or does not hold that one line is never
// replaced: it is kept as `identity.key.unreadable` and a new identity is made. The
// secret is never logged or shown.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tandrel::app {

inline constexpr const char* IdentityFileName = "identity.key";

struct IdentityLoad {
  bool have = false;  // false: the run goes on without an identity
  std::array<std::uint8_t, 32> secret{};
  // What the log must say, in the order it happened; empty when the file was there and
  // sound, or made afresh at a first start.
  std::vector<std::string> logLines;
};

// Reads the identity in `folder`, or makes it there (creating the folder) when there is
// none. Waits on the disk: called once at start, with the settings' own loading.
IdentityLoad LoadOrMakeIdentity(const std::string& folder);

}  // namespace tandrel::app
