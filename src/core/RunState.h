// The state of one run of Tandrel: every flag and shared value that more than one
// subsystem reads or writes. One object per computer, shared by reference; there are
// no process-wide variables, so two computers can run side by side in one process.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/PanelModel.h"
#include "wire/HandshakeRecord.h"

namespace tandrel::core {

inline constexpr const char* ProgramVersion = "1.2.5";
inline constexpr const char* StartLine =
    "Tandrel V1.2.5  (Make sure all your computers have version number 1.2.5 installed)";
inline constexpr std::uint16_t DefaultPort = 24800;
inline constexpr std::int32_t InitialScreenMetric = 2563;

// The server's list of admitted clients, kept in the settings as `idrecord`: a count
// and 256 slots, of which the last is never used.
struct KnownPeerList {
  static constexpr std::int32_t MaxEntries = 255;
  static constexpr std::size_t StoredSize = 4 + 256 * 4;  // 1028 bytes
  std::int32_t count = 0;
  std::array<std::uint32_t, 256> entries{};
  bool operator==(const KnownPeerList&) const = default;
};

// The secure link between two Tandrels (net/SecureHandshake.h). A Tandrel client a server
// admitted, by its long-term public key (the ConnectID it claimed and its label alongside,
// for the log and so that the ConnectID alone is never enough); a server a client paired
// with, by the address it connects to.
struct KnownClientKey {
  std::array<std::uint8_t, 32> Key{};
  std::uint32_t ConnectID = 0;
  std::string Label;
  bool operator==(const KnownClientKey&) const = default;
};
struct KnownServerKey {
  std::string Address;
  std::array<std::uint8_t, 32> Key{};
  bool operator==(const KnownServerKey&) const = default;
};
inline constexpr std::size_t MaxKnownKeys = 64;  // the oldest entry drops out beyond

// One file or folder the sender sends: its full local path and the relative path it
// travels under (backslashes).
struct SourceItem {
  std::string path;
  std::string wirePath;
  bool operator==(const SourceItem&) const = default;
};

// The state of a file transfer, on both sides. A computer does not send and receive at
// the same time: an incoming offer blocks the start of an outgoing transfer.
struct FileTransferState {
  // Sender.
  std::vector<std::string> DropList;   // the dropped or copied paths, until the reset
  std::vector<SourceItem> FolderList;  // folders to recreate, each before its subfolders
  std::vector<SourceItem> FileList;    // files still to send; the last entry goes next
  std::string SourceBase;              // folder part of DropList's first entry
  std::int32_t FilesLeft = 0;
  std::int32_t ChunksLeft = 0;
  std::int64_t FileOffset = 0;
  bool Scanning = false;  // the dropped folders are being listed; the offer follows
  // Both: sender, the last data message sent; receiver, the last Counter handled.
  std::int32_t PieceCounter = 0;
  std::int64_t FileSize = 0;
  // Receiver.
  std::int32_t IncomingFileCount = 0;
  bool SelectingFolder = false;
  bool ReceivingFiles = false;
  std::string TargetFolder;     // ends in a separator
  std::string CurrentFileName;  // wire form, after renaming
  std::uint64_t TransferStartTick = 0;
  std::uint64_t LastDataTick = 0;
  std::int64_t BytesReceived = 0;
  // Counts resets: disk work that comes back for an older transfer is dropped.
  std::uint64_t Generation = 0;
};

struct RunState {
  // Role and sides.
  bool IsServer = false;
  bool OnLeft = false;
  bool OnRight = false;
  bool ClientLeft = false;
  bool ClientRight = false;

  // Connection options.
  bool AutoConnect = false;
  std::string Connectto;
  std::uint16_t Port = DefaultPort;  // UDP and TCP port of the server

  // Remaining stored settings.
  bool ShareMouse = true;
  bool ShareKey = true;
  bool ShareClip = true;
  bool ShareVideo = true;
  bool SkipCustomClip = true;
  std::int32_t Percentage = 80;
  std::int32_t GreyOut = 10;
  std::int32_t AskClip = 70;
  std::int32_t FileOverwrite = 1;
  std::uint32_t ConnectID = 0;
  std::int32_t ScreenSize = 156;
  bool ToldAboutTray = false;
  KnownPeerList KnownPeers;

  // The secure link. This installation's secret key (kept in its own file in the settings
  // folder, readable by its user only; never logged or shown), once loaded or made.
  std::array<std::uint8_t, 32> IdentitySecret{};
  bool HaveIdentity = false;
  std::vector<KnownClientKey> KnownClientKeys;  // server, oldest first
  std::vector<KnownServerKey> KnownServerKeys;  // client, oldest first
  // "Encrypted connections only": a peer that cannot seal the link is refused.
  bool EncryptedOnly = false;
  // The connection up now is sealed (both announced the secure link and its handshake
  // is done); false with a peer that speaks the plain wire, and while not connected.
  bool LinkEncrypted = false;
  // Client: the pairing code ("483 921") while it waits for the server's user to answer
  // a first connection; empty otherwise.
  std::string PairingCode;

  // A server's own addresses: one entry per network interface, and the first two
  // octets of each real one, against which a client is judged local.
  std::vector<std::string> AddressList;
  std::array<std::array<std::uint8_t, 2>, 16> LocalPrefixes{};
  std::int32_t LocalPrefixCount = 0;
  bool SettingsChanged = false;

  // Screen metrics.
  std::uint32_t ScreenDiagonal = 0;
  std::int32_t ScreenMetric = InitialScreenMetric;
  std::int32_t LeftScreenMetric = InitialScreenMetric;
  std::int32_t RightScreenMetric = InitialScreenMetric;
  std::int32_t BorderMargin = 0;

  // Connection flags.
  bool Connecting = false;
  bool HandshakeDone = false;
  bool DisconnectExpected = false;
  // Client: the server's goodbye came on this connection (DisconnectExpected is also set when
  // this computer itself disconnects).
  bool GoodbyeReceived = false;
  bool NetworkReady = false;
  // The extensions both sides announced in the handshake (wire/PeerExtension.h); 0 with a
  // peer that did not announce itself, and while not connected.
  std::uint32_t PeerCapabilities = 0;

  // Run and focus flags.
  bool ExitRequested = false;
  bool StartingUp = false;
  bool FocusLocal = true;
  std::uint32_t SwitchHoldoff = 0;
  bool SenderIsLeft = false;
  bool ReturnOnLocalInput = false;  // the overlay is up only as a shade
  bool RemoteInputSeen = false;     // a record from the peer was accepted since the last switch
  // The peer holds this computer's input: from its pointer record that handed its input
  // over (or this computer's own that took its input back from the peer) until the input
  // changes hands again or the connection ends. Only then are its keys and moves replayed.
  bool PeerHoldsInput = false;
  // A hand-over from the peer arrived at PeerHandOverTime and the clipboard that follows it
  // has not come yet: the one payload taken from the peer (ClipboardReceive).
  bool PeerClipboardDue = false;
  std::uint64_t PeerHandOverTime = 0;
  std::int32_t SwitchY = 0;         // the pointer's height at the last switch or hand-over
  std::uint64_t LastPointerTime = 0;
  std::uint32_t LastClipboardSequence = 0;
  bool RawInputRegistered = false;
  std::uint32_t RawWheelHold = 0;
  std::uint32_t RawHWheelHold = 0;

  std::string UserLabel;
  std::string ProgramFolder;

  // This computer's outgoing handshake record (its label filled once at start; each
  // send fills its kind and the fields the kind uses) and the last one received.
  wire::HandshakeRecord OutgoingHandshake{};
  wire::HandshakeRecord IncomingHandshake{};

  PanelModel Panel;
  FileTransferState Transfer;
};

// round(sqrt(W^2 + H^2) * 256), ties to even, low 32 bits.
std::uint32_t ComputeScreenDiagonal(std::int64_t width, std::int64_t height);

// DesktopHeight * (100 - Percentage) div 200, in 64-bit signed arithmetic.
std::int32_t ComputeBorderMargin(std::int64_t desktopHeight, std::int32_t percentage);

}  // namespace tandrel::core
