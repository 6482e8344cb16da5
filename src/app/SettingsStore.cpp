// Loading and saving the stored settings of a run. Loading stops at the first value that
// is missing or of another type and keeps what it read before, and skips a malformed value
// alone; a few values are set, not read, once loading gets past a given point. Saving
// writes only when a setting changed, off the loop's thread.
#include "app/SettingsStore.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include <sodium.h>

#include "app/IdentityStore.h"
#include "app/SettingsFile.h"
#include "wire/ByteReader.h"
#include "wire/ByteWriter.h"

namespace tandrel::app {

namespace {

constexpr const char* FileName = "settings.conf";

constexpr std::int32_t ScreenSizeAtFirstStart = 156;
constexpr std::int32_t ScreenSizeOnceLoaded = 153;
// A new identity is a uniform draw below this bound, plus one: never 0, always in 32 bits.
constexpr std::uint64_t ConnectIDDrawBound = 4'294'180'900ULL;

// The stored list is the in-memory layout: the count, then all 256 slots, little-endian.
std::optional<core::KnownPeerList> DecodeKnownPeers(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != core::KnownPeerList::StoredSize) return std::nullopt;
  wire::ByteReader reader(bytes);
  core::KnownPeerList list;
  if (!reader.ReadI32(list.count)) return std::nullopt;
  if (list.count < 0 || list.count > core::KnownPeerList::MaxEntries) return std::nullopt;
  for (std::uint32_t& entry : list.entries) {
    if (!reader.ReadU32(entry)) return std::nullopt;
  }
  return list;
}

std::vector<std::uint8_t> EncodeKnownPeers(const core::KnownPeerList& list) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(core::KnownPeerList::StoredSize);
  wire::ByteWriter writer(bytes);
  writer.WriteI32(list.count);
  for (const std::uint32_t entry : list.entries) writer.WriteU32(entry);
  return bytes;
}

// The secure link's values. Each known key is a value of its own, numbered from 1, the
// oldest first: `KnownClientN` (a server's admitted Tandrel clients) holds the public key,
// the ConnectID (little-endian) and the label the client sent, `KnownServerN` (a client's
// servers) the public key and the address it connects to.
constexpr const char* EncryptedOnlyName = "EncryptedOnly";
constexpr std::string_view KnownClientName = "KnownClient";
constexpr std::string_view KnownServerName = "KnownServer";
constexpr std::size_t KeySize = 32;
constexpr std::size_t KnownClientFixedSize = KeySize + 4;
// A host name is at most 253 bytes; nothing longer is an address to connect to.
constexpr std::size_t LongestKnownAddress = 255;

std::string NumberedName(std::string_view name, std::size_t number) {
  return std::string(name) + std::to_string(number);
}

bool IsZero(const std::array<std::uint8_t, KeySize>& key) {
  return std::all_of(key.begin(), key.end(), [](std::uint8_t byte) { return byte == 0; });
}

// A stored entry holds exactly its fields: a key of 32 bytes that is not all zeros (no
// real public key is), a label without a zero byte and no longer than a handshake's, an
// address that is not empty, no longer than a host name and without a zero byte.
std::optional<core::KnownClientKey> DecodeKnownClient(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < KnownClientFixedSize ||
      bytes.size() > KnownClientFixedSize + wire::HandshakeRecord::MaxLabelLength)
    return std::nullopt;
  wire::ByteReader reader(bytes);
  core::KnownClientKey entry;
  if (!reader.ReadBytes(entry.Key) || !reader.ReadU32(entry.ConnectID) || IsZero(entry.Key))
    return std::nullopt;
  const std::span<const std::uint8_t> label = bytes.subspan(KnownClientFixedSize);
  if (std::find(label.begin(), label.end(), 0) != label.end()) return std::nullopt;
  entry.Label.assign(label.begin(), label.end());
  return entry;
}

std::vector<std::uint8_t> EncodeKnownClient(const core::KnownClientKey& entry) {
  std::vector<std::uint8_t> bytes;
  wire::ByteWriter writer(bytes);
  writer.WriteBytes(entry.Key);
  writer.WriteU32(entry.ConnectID);
  const std::string_view label = std::string_view(entry.Label).substr(0, entry.Label.find('\0'));
  writer.WriteBytes(std::span(reinterpret_cast<const std::uint8_t*>(label.data()),
                              std::min(label.size(), wire::HandshakeRecord::MaxLabelLength)));
  return bytes;
}

std::optional<core::KnownServerKey> DecodeKnownServer(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= KeySize || bytes.size() > KeySize + LongestKnownAddress) return std::nullopt;
  core::KnownServerKey entry;
  std::copy_n(bytes.begin(), KeySize, entry.Key.begin());
  if (IsZero(entry.Key)) return std::nullopt;
  const std::span<const std::uint8_t> address = bytes.subspan(KeySize);
  if (std::find(address.begin(), address.end(), 0) != address.end()) return std::nullopt;
  entry.Address.assign(address.begin(), address.end());
  return entry;
}

// An entry that could not be read back is not written at all.
std::optional<std::vector<std::uint8_t>> EncodeKnownServer(const core::KnownServerKey& entry) {
  if (entry.Address.empty() || entry.Address.size() > LongestKnownAddress ||
      entry.Address.find('\0') != std::string::npos || IsZero(entry.Key))
    return std::nullopt;
  std::vector<std::uint8_t> bytes(entry.Key.begin(), entry.Key.end());
  bytes.insert(bytes.end(), entry.Address.begin(), entry.Address.end());
  return bytes;
}

bool SameEntry(const core::KnownClientKey& a, const core::KnownClientKey& b) { return a.Key == b.Key; }
bool SameEntry(const core::KnownServerKey& a, const core::KnownServerKey& b) {
  return a.Key == b.Key && a.Address == b.Address;
}

// The entries `name`1 ... `name`MaxKnownKeys, oldest first. A malformed entry, one of another
// type and a repeat of an earlier one are left out alone; `skipped` counts them.
template <typename Entry, typename Decode>
std::vector<Entry> ReadKnownKeys(const SettingsValues& values, std::string_view name, Decode decode,
                                 int& skipped) {
  std::vector<Entry> entries;
  for (std::size_t number = 1; number <= core::MaxKnownKeys; ++number) {
    const std::string entryName = NumberedName(name, number);
    if (!values.Has(entryName)) continue;
    std::optional<Entry> entry;
    if (const auto bytes = values.ReadBinary(entryName)) entry = decode(*bytes);
    const bool repeat = entry && std::any_of(entries.begin(), entries.end(),
                                             [&](const Entry& earlier) { return SameEntry(earlier, *entry); });
    if (!entry || repeat) {
      ++skipped;
      continue;
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// The newest MaxKnownKeys entries, renumbered from 1.
template <typename Entry, typename Encode>
void WriteKnownKeys(SettingsWriter& writer, const std::vector<Entry>& entries, std::string_view name,
                    Encode encode) {
  const std::size_t first = entries.size() > core::MaxKnownKeys ? entries.size() - core::MaxKnownKeys : 0;
  std::size_t number = 1;
  for (std::size_t index = first; index < entries.size(); ++index) {
    const std::optional<std::vector<std::uint8_t>> bytes = encode(entries[index]);
    if (bytes) writer.WriteBinary(NumberedName(name, number++), *bytes);
  }
}

// A save follows a change after this moment; after a failed save, each further failure
// doubles it up to the longest.
constexpr int SaveAfterChangeMs = 500;
constexpr int LongestSaveRetryMs = 64'000;

// A client carries the admitted-client list of the file it replaces into `contents`
// unchanged. False when the old file is there but cannot be read, so the list cannot be
// kept. On the saver's thread.
bool KeepStoredKnownPeers(const std::string& path, std::string& contents) {
  const FileReadResult file = ReadSettingsFile(path);
  if (file.outcome == FileReadOutcome::Missing) return true;
  if (file.outcome == FileReadOutcome::Unreadable) return false;
  // Only a list is kept: a value of another type holds none, and carried on it would stop
  // every later load at its first value, so that the settings could never be read again.
  const SettingsValues stored = SettingsValues::Parse(file.contents);
  if (stored.TypeOf("idrecord") != SettingsValues::Type::Binary) return true;
  if (const auto line = stored.Line("idrecord")) contents += *line + "\n";
  return true;
}

// Loading reads nothing of these values: the first value it reads (the client list where
// there is one, else the identity) is missing or of another type. Such a file, unless it
// is blank, is no settings file the store wrote, and replacing it would lose whatever it is.
bool LoadsNothing(std::string_view contents, const SettingsValues& values) {
  if (contents.find_first_not_of(" \t\r\n") == std::string_view::npos) return false;
  if (values.Has("idrecord")) return values.TypeOf("idrecord") != SettingsValues::Type::Binary;
  return values.TypeOf("ConnectID") != SettingsValues::Type::Dword;
}

std::uint32_t NewConnectID(std::uint64_t tickCount) {
  std::mt19937_64 generator(tickCount);
  std::uniform_int_distribution<std::uint64_t> draw(0, ConnectIDDrawBound - 1);
  return static_cast<std::uint32_t>(draw(generator) + 1);
}

}  // namespace

// Reads the values of one file into variables. A read that returns false stops loading:
// the value is missing or stored with another type. A value of the right type that does
// not parse is skipped: the variable keeps what it holds, and Skipped() tells that the
// file needs repairing.
class StoredValueReader {
 public:
  explicit StoredValueReader(const SettingsValues& values) : values_(values) {}

  const SettingsValues& Values() const { return values_; }
  bool Skipped() const { return skipped_; }

  bool ReadInt(const char* name, std::int32_t& out) {
    if (values_.TypeOf(name) != SettingsValues::Type::Dword) return false;
    if (const auto value = values_.ReadDword(name))
      out = *value;
    else
      skipped_ = true;
    return true;
  }

  bool ReadBool(const char* name, bool& out) {
    std::int32_t value = out ? 1 : 0;
    if (!ReadInt(name, value)) return false;
    out = value == 1;
    return true;
  }

 private:
  const SettingsValues& values_;
  bool skipped_ = false;
};

SettingsStore::SettingsStore(core::RunState& state, platform::SystemFacts& system,
                             platform::EventLoop& loop, core::Log& log)
    : state_(state),
      system_(system),
      loop_(loop),
      log_(log),
      saveTimer_(loop.CreateTimer(SaveAfterChangeMs, false, [this] {
        saveTimer_->SetEnabled(false);
        SaveSettings();
      })),
      saveDelayMs_(SaveAfterChangeMs),
      saver_(loop) {}

std::string SettingsStore::FilePath() const {
  return (std::filesystem::path(system_.SettingsFolder()) / FileName).string();
}

std::int32_t SettingsStore::BorderMarginFor(std::int32_t percentage) const {
  return core::ComputeBorderMargin(system_.VirtualDesktop().height, percentage);
}

void SettingsStore::LoadSettings(bool withIdentity) {
  SetDefaults();
  unusedKnownPeersLine_.reset();
  setAsidePending_ = false;
  RemoveLeftoverTemporaryFiles(FilePath());
  if (withIdentity) {
    LoadIdentity();
  } else {
    state_.IdentitySecret.fill(0);
    state_.HaveIdentity = false;
  }

  const FileReadResult file = ReadSettingsFile(FilePath());
  if (file.outcome == FileReadOutcome::Missing) {
    // First start. The file itself appears at the first save.
    std::error_code ignored;
    std::filesystem::create_directories(system_.SettingsFolder(), ignored);
  } else if (file.outcome == FileReadOutcome::Unreadable) {
    SetAsideAtStart("cannot be read");
  } else {
    const SettingsValues values = SettingsValues::Parse(file.contents);
    if (LoadsNothing(file.contents, values)) {
      SetAsideAtStart("holds no settings");
    } else {
      StoredValueReader reader(values);
      const bool complete = ReadStoredValues(reader);
      // Read wherever the rest stopped: a damaged value before them must not forget the
      // paired keys nor turn "Encrypted connections only" off.
      const bool secureLinkComplete = ReadSecureLinkValues(reader);
      if (complete && secureLinkComplete && !reader.Skipped()) state_.SettingsChanged = false;
    }
  }

  const auto divisor = static_cast<std::uint32_t>(state_.ScreenSize);
  state_.ScreenMetric = static_cast<std::int32_t>(state_.ScreenDiagonal / divisor);

  if (state_.ConnectID == 0) {
    state_.ConnectID = NewConnectID(loop_.TickCount());
    // The identity must survive the run, even when the rest of the file was complete.
    state_.SettingsChanged = true;
  }
}

void SettingsStore::LoadIdentity() {
  IdentityLoad identity = LoadOrMakeIdentity(system_.SettingsFolder());
  for (const std::string& line : identity.logLines) log_.LogLine(line);
  state_.IdentitySecret = identity.secret;
  state_.HaveIdentity = identity.have;
  sodium_memzero(identity.secret.data(), identity.secret.size());
}

bool SettingsStore::ReadSecureLinkValues(StoredValueReader& reader) {
  const SettingsValues& values = reader.Values();
  // Missing in a file an older version wrote: off, as at a first start. Of another type it
  // stays off, and the keys are read all the same.
  const bool settingRead = !values.Has(EncryptedOnlyName) || reader.ReadBool(EncryptedOnlyName, state_.EncryptedOnly);

  int skippedClients = 0;
  int skippedServers = 0;
  state_.KnownClientKeys =
      ReadKnownKeys<core::KnownClientKey>(values, KnownClientName, DecodeKnownClient, skippedClients);
  state_.KnownServerKeys =
      ReadKnownKeys<core::KnownServerKey>(values, KnownServerName, DecodeKnownServer, skippedServers);
  const auto say = [this](int skipped, const char* which) {
    if (skipped == 0) return;
    log_.LogLine("The settings file " + FilePath() + " holds " + std::to_string(skipped) + " damaged " +
                 which + (skipped == 1 ? " entry" : " entries") + ": left out, the others are kept");
  };
  say(skippedClients, "known client");
  say(skippedServers, "known server");
  return settingRead && skippedClients == 0 && skippedServers == 0;
}

void SettingsStore::SetAsideAtStart(const std::string& why) {
  // Once, at start, on the loop's thread like the reading just before.
  const std::string shown = "The settings file " + FilePath() + " " + why;
  const SetAsideResult result = SetAsideSettingsFile(FilePath());
  if (result.done) {
    if (!result.keptAs.empty())
      log_.LogLine(shown + ": kept as " + result.keptAs + ", the settings start from their defaults");
    return;
  }
  setAsidePending_ = true;
  log_.LogLine(shown + " and cannot be moved aside (" + std::strerror(result.error) +
               "): the settings start from their defaults and are not saved until it can be");
}

void SettingsStore::SetDefaults() {
  state_.SettingsChanged = true;
  state_.Percentage = 80;
  state_.BorderMargin = BorderMarginFor(state_.Percentage);
  state_.LeftScreenMetric = core::InitialScreenMetric;
  state_.ScreenSize = ScreenSizeAtFirstStart;
  state_.RightScreenMetric = core::InitialScreenMetric;
  state_.ScreenMetric = core::InitialScreenMetric;
  state_.ClientRight = true;
  state_.ClientLeft = false;
  state_.OnRight = true;
  state_.AskClip = 70;
  state_.ShareMouse = true;
  state_.ShareKey = true;
  state_.ShareClip = true;
  state_.ShareVideo = true;
  state_.SkipCustomClip = true;
  state_.FileOverwrite = 1;
  state_.AutoConnect = false;
  state_.Connectto = "0.0.0.0";
  state_.GreyOut = 10;
  state_.EncryptedOnly = false;
  state_.KnownClientKeys.clear();
  state_.KnownServerKeys.clear();
}

bool SettingsStore::ReadStoredValues(StoredValueReader& reader) {
  const SettingsValues& values = reader.Values();
  if (values.Has("idrecord") && !ReadKnownPeers(values)) return false;

  auto connectID = static_cast<std::int32_t>(state_.ConnectID);
  if (!reader.ReadInt("ConnectID", connectID)) return false;
  state_.ConnectID = static_cast<std::uint32_t>(connectID);

  if (!reader.ReadInt("Percentage", state_.Percentage)) return false;
  if (!reader.ReadInt("GreyOut", state_.GreyOut)) return false;
  state_.BorderMargin = BorderMarginFor(state_.Percentage);

  if (!reader.ReadBool("AllowNonlocal", state_.Panel.CheckBoxNonLocal)) return false;
  if (!reader.ReadBool("NoWait", state_.Panel.CheckBoxNoWait)) return false;

  state_.ScreenSize = ScreenSizeOnceLoaded;

  if (!reader.ReadBool("ClientLeft", state_.ClientLeft)) return false;
  if (!reader.ReadBool("ClientRight", state_.ClientRight)) return false;
  if (!reader.ReadBool("IsServer", state_.IsServer)) return false;
  if (!reader.ReadBool("OnLeft", state_.OnLeft)) return false;
  if (!reader.ReadBool("OnRight", state_.OnRight)) return false;

  if (!reader.ReadInt("AskClip", state_.AskClip)) return false;
  if (!reader.ReadInt("FileOverwrite", state_.FileOverwrite)) return false;

  state_.ShareMouse = true;
  state_.SkipCustomClip = true;
  state_.ShareKey = true;
  state_.ShareClip = true;
  state_.ShareVideo = false;

  // A missing address reads as the empty text; only one of another type stops loading.
  if (!values.Has("Connectto")) {
    state_.Connectto.clear();
  } else {
    const auto address = values.ReadText("Connectto");
    if (!address) return false;
    state_.Connectto = *address;
  }

  if (!reader.ReadBool("AutoConnect", state_.AutoConnect)) return false;
  if (!reader.ReadBool("ToldAboutTray", state_.ToldAboutTray)) return false;
  return true;
}

bool SettingsStore::ReadKnownPeers(const SettingsValues& values) {
  if (values.TypeOf("idrecord") != SettingsValues::Type::Binary) return false;
  std::optional<core::KnownPeerList> list;
  if (const auto bytes = values.ReadBinary("idrecord")) list = DecodeKnownPeers(*bytes);
  if (list) {
    state_.KnownPeers = *list;
  } else {
    // Left out, and kept for the file; loading goes on.
    unusedKnownPeersLine_ = values.Line("idrecord");
    knownPeersAtLoad_ = state_.KnownPeers;
  }
  return true;
}

void SettingsStore::SaveSettings() {
  if (!state_.SettingsChanged) return;

  SettingsWriter writer;
  writer.WriteDword("ConnectID", static_cast<std::int32_t>(state_.ConnectID));
  writer.WriteDword("Percentage", state_.Percentage);
  writer.WriteDword("GreyOut", state_.Panel.SpinEditGreyOut);
  writer.WriteDword("ScreenSize", state_.ScreenSize);
  writer.WriteDword("ClientLeft", state_.ClientLeft);
  writer.WriteDword("ClientRight", state_.ClientRight);
  writer.WriteDword("IsServer", state_.IsServer);
  writer.WriteDword("OnLeft", state_.OnLeft);
  writer.WriteDword("OnRight", state_.OnRight);
  writer.WriteDword("AskClip", state_.AskClip);
  writer.WriteDword("FileOverwrite", state_.FileOverwrite);
  writer.WriteDword("ShareMouse", state_.ShareMouse);
  writer.WriteDword("SkipCustomClip", state_.SkipCustomClip);
  writer.WriteDword("ShareKey", state_.ShareKey);
  writer.WriteDword("ShareClip", state_.ShareClip);
  writer.WriteDword("ShareVideo", state_.ShareVideo);
  writer.WriteDword("AutoConnect", state_.AutoConnect);
  writer.WriteDword("ToldAboutTray", state_.ToldAboutTray);
  writer.WriteDword("AllowNonlocal", state_.Panel.CheckBoxNonLocal);
  writer.WriteDword("NoWait", state_.Panel.CheckBoxNoWait);
  // Both lists whatever the role: a computer that changes its role keeps its pairings.
  writer.WriteDword(EncryptedOnlyName, state_.EncryptedOnly);
  WriteKnownKeys(writer, state_.KnownClientKeys, KnownClientName,
                 [](const core::KnownClientKey& entry) { return std::optional(EncodeKnownClient(entry)); });
  WriteKnownKeys(writer, state_.KnownServerKeys, KnownServerName, EncodeKnownServer);
  writer.WriteText("Connectto", state_.Connectto);
  if (state_.IsServer) WriteKnownPeers(writer);

  saveTimer_->SetEnabled(false);
  state_.SettingsChanged = false;
  const bool listReplaced = state_.IsServer && state_.KnownPeers != knownPeersAtLoad_;
  // Written on the saver's thread before the result is handed back on the loop's.
  auto keptAs = std::make_shared<std::string>();
  saver_.Submit(
      [path = FilePath(), contents = writer.Contents(), keepStoredList = !state_.IsServer,
       setAside = setAsidePending_, keptAs]() mutable {
        if (setAside) {
          const SetAsideResult result = SetAsideSettingsFile(path);
          if (!result.done) return false;
          *keptAs = result.keptAs;
        }
        if (keepStoredList && !KeepStoredKnownPeers(path, contents)) return false;
        return ReplaceSettingsFile(path, contents);
      },
      [this, listReplaced, keptAs](bool saved) { Saved(saved, listReplaced, *keptAs); });
}

void SettingsStore::Saved(bool saved, bool listReplaced, const std::string& keptAs) {
  if (!keptAs.empty()) {
    setAsidePending_ = false;
    log_.LogLine("The settings file that could not be read is kept as " + keptAs);
  }
  if (saved) {
    setAsidePending_ = false;
    saveDelayMs_ = SaveAfterChangeMs;
    if (listReplaced) unusedKnownPeersLine_.reset();
    return;
  }
  state_.SettingsChanged = true;
  saveDelayMs_ = std::min(2 * saveDelayMs_, LongestSaveRetryMs);
  SaveAfterChange();
}

void SettingsStore::SaveAfterChange() {
  if (!state_.SettingsChanged || saveTimer_->Enabled()) return;
  saveTimer_->SetInterval(saveDelayMs_);
  saveTimer_->SetEnabled(true);
}

void SettingsStore::WaitForSaves() { saver_.WaitUntilWritten(); }

void SettingsStore::WriteKnownPeers(SettingsWriter& writer) const {
  if (unusedKnownPeersLine_ && state_.KnownPeers == knownPeersAtLoad_) {
    writer.WriteLine(*unusedKnownPeersLine_);
  } else {
    writer.WriteBinary("idrecord", EncodeKnownPeers(state_.KnownPeers));
  }
}

}  // namespace tandrel::app
