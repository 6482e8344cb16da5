// The per-user settings: loading with its stop-at-first-failure order, saving only when
// something changed, and the settings file that holds them.
//
// The file is `settings.conf` in the platform's settings folder, one value per line as
// `Name=type:value`; type `dword` (signed decimal), `sz` (the text to the end of the line)
// or `binary` (lowercase hex, two digits per byte). A missing file is the first start.
// Saving writes a temporary file and renames it over the old one, on a thread of its own
// (SettingsSaver), so that the loop never waits on the disk. A setting that changes is
// saved a moment later (SaveAfterChange), without waiting for the panel to be hidden:
// a crash or a power loss then forgets no more than that moment.
//
// A value stored with its type but unparseable (a dword that is no number in 32 bits, a
// binary with an odd or non-hex digit) is skipped alone: it keeps its default, loading
// goes on and the next save writes it afresh. Only a missing value or one of another
// type stops loading.
//
// A file that cannot be read (too large to be a settings file, not a file, not readable)
// or of which loading can read nothing (garbage) is never replaced: it is moved aside to
// `settings.conf.unreadable` at start, said once in the log, and the run starts from the
// defaults. When it cannot be moved at start, each save tries again first and writes
// nothing until it could.
//
// The secure link's values come last and are read wherever loading stopped before them:
// `EncryptedOnly` (dword; missing: off) and the known keys, one `binary` value per entry,
// at most MaxKnownKeys of each kind, the newest kept. A damaged entry is left out alone
// and said in the log. The identity itself is in a file of its own (IdentityStore),
// loaded or made here too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/SettingsSaver.h"
#include "core/Log.h"
#include "core/RunState.h"
#include "platform/Platform.h"

namespace tandrel::app {

class SettingsValues;
class SettingsWriter;
class StoredValueReader;

class SettingsStore {
 public:
  SettingsStore(core::RunState& state, platform::SystemFacts& system, platform::EventLoop& loop,
                core::Log& log);

  // Called once at start, after ScreenDiagonal is known. Removes the temporary files an
  // interrupted save left in the settings folder. Without `withIdentity` the identity
  // file is neither read nor made: the run has none and speaks only the plain wire.
  void LoadSettings(bool withIdentity = true);
  // Hands every value to the writing thread when SettingsChanged is set; otherwise does
  // nothing. SettingsChanged is cleared at once, and set again when the file could not be
  // written (the next save tries again).
  void SaveSettings();
  // Called after each entry point of the loop: with SettingsChanged set, a save follows a
  // moment later (the changes of that moment go in one save). After a failed save the
  // moment grows, so that a disk that refuses is not tried over and over.
  void SaveAfterChange();
  // Blocks until every save handed over is on disk (or failed) and its result taken. For
  // the end of the run, when the loop no longer turns.
  void WaitForSaves();

  std::string FilePath() const;

 private:
  void SetDefaults();
  // True when loading got to the end; stops at the first value that is missing or of
  // another type.
  bool ReadStoredValues(StoredValueReader& reader);
  bool ReadKnownPeers(const SettingsValues& values);
  // "Encrypted connections only" and the known keys of the secure link; false when one of
  // them was skipped or stored with another type (the next save writes them afresh).
  bool ReadSecureLinkValues(StoredValueReader& reader);
  // This installation's identity (IdentityStore) into the run state, and what the log
  // must say about it.
  void LoadIdentity();
  // A server's list as it goes into the file: the stored line it could not use, as long
  // as the list is still the one loading left, else the list itself.
  void WriteKnownPeers(SettingsWriter& writer) const;
  // Moves the file found at start aside (it cannot be read, or holds nothing loading can
  // use) and says so; `why` says which.
  void SetAsideAtStart(const std::string& why);
  // The result of one save, on the loop's thread. keptAs: where the save moved the file
  // found at start, empty when it did not.
  void Saved(bool saved, bool listReplaced, const std::string& keptAs);
  std::int32_t BorderMarginFor(std::int32_t percentage) const;

  core::RunState& state_;
  platform::SystemFacts& system_;
  platform::EventLoop& loop_;
  core::Log& log_;
  // The file found at start could not be read and is still in the way: each save moves
  // it aside first.
  bool setAsidePending_ = false;
  // The stored admitted-client list when it could not be used (malformed, of the wrong
  // size, an impossible count), and the list loading left in its place. Admitted clients
  // are never forgotten because of a damaged line: it is written back as it stood until
  // an admission changes the list.
  std::optional<std::string> unusedKnownPeersLine_;
  core::KnownPeerList knownPeersAtLoad_;
  std::unique_ptr<platform::Timer> saveTimer_;
  int saveDelayMs_;
  // Last, so that it goes first: the saves still queued are written while the rest is there.
  SettingsSaver saver_;
};

}  // namespace tandrel::app
