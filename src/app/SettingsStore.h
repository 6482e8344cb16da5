// The per-user settings: loading with its stop-at-first-failure order, saving only when
// something changed, and the settings file that holds them.
//
// The file is `settings.conf` in the platform's settings folder, one value per line as
// `Name=type:value`; type `dword` (signed decimal), `sz` (the text to the end of the line)
// or `binary` (lowercase hex, two digits per byte). A missing file is the first start.
// Saving writes a temporary file and renames it over the old one.
#pragma once

#include <cstdint>
#include <string>

#include "core/RunState.h"
#include "platform/Platform.h"

namespace tandrel::app {

class SettingsValues;
class SettingsWriter;

class SettingsStore {
 public:
  SettingsStore(core::RunState& state, platform::SystemFacts& system, platform::EventLoop& loop);

  // Called once at start, after ScreenDiagonal is known.
  void LoadSettings();
  // Writes every value when SettingsChanged is set; otherwise does nothing.
  void SaveSettings();

  std::string FilePath() const;

 private:
  void SetDefaults();
  // True when every value was read; stops at the first one that cannot be.
  bool ReadStoredValues(const SettingsValues& values);
  bool ReadKnownPeers(const SettingsValues& values);
  // A client carries the stored admitted-client list into the new file unchanged. False
  // when the old file is there but cannot be read, so the list cannot be kept.
  bool KeepStoredKnownPeers(SettingsWriter& writer) const;
  std::int32_t BorderMarginFor(std::int32_t percentage) const;

  core::RunState& state_;
  platform::SystemFacts& system_;
  platform::EventLoop& loop_;
};

}  // namespace tandrel::app
