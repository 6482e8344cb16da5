// The desktop's answer to the remote-desktop question, kept: the restore token that lets
// the next start skip the question. It stands for a permission, so only its user may
// read it (mode 0600, like the identity key).
#pragma once

#include <string>

namespace tandrel::platform::wayland {

// The token file's name in the settings folder.
inline constexpr const char* RestoreTokenFileName = "remote-desktop.token";

// The token kept in `folder`, empty when there is none or it cannot be read. A token is
// printable ASCII of at most 512 bytes; anything else in the file is taken for no token.
std::string LoadRestoreToken(const std::string& folder);
// Replaces the kept token as a whole (written beside it, then renamed); an empty token
// removes the file. False when it could not be written.
bool SaveRestoreToken(const std::string& folder, const std::string& token);

}  // namespace tandrel::platform::wayland
