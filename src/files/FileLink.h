// The file data link: a plain TCP connection beside the ENet one that carries the four
// data messages of a file transfer, each as a frame (its 4-byte length, then the message).
// The server listens on its ENet port and takes a connection only from the address of a
// client it has admitted, and only while no link is paired with that admission (the client
// connects once, when its handshake is accepted: a second one is another process there).
//
// Owns its sockets and the receive buffers of its two slots. Everything runs on the loop's
// thread: the sockets are non-blocking and watched by the loop, so nothing here waits on
// the network. A frame is always written whole and in order: what a socket does not take
// at once waits in the slot's queue until the socket drains. A frame is handed over only
// from the connection paired with the current peer's admission, once it is complete; a
// frame that cannot be one (a length out of bounds, more bytes than its length) closes its
// connection, and ends the transfer only when that connection is the transfer's own.
//
// Only the events of the peer end a connection "by themselves" (logged, then the hook's
// ResetFileTransfer); the closes asked for here (ForceCloseAll, StopListening) raise nothing.
//
// With a peer whose ENet connection is secured (SealFor), the link is sealed: the byte
// stream of frames is the same, carried in sealed records of at most 64 KiB of plaintext,
// each [4-byte little-endian sealed length][ciphertext and its 16-byte tag], counted each
// way from 0 on each connection (a record's count is its nonce). The client's first record
// is its proof: the 16 bytes "Tandrel data lin" (the first 16 of "Tandrel data link"),
// sealed as record 0 of its stream with the session's key. The server holds a connection
// from a sealed peer's address apart, unpaired, reading at most that one record, until it
// opens as the proof (then it is paired, once per session) or fails, or 3 s pass (then it
// is closed): the pairing no longer rests on the address alone, so a process at the
// client's address cannot take the link, even in the moment between the admission and the
// client's link.
// A frame's first record is sealed on the loop, its others by the record workers at once,
// and the records are written in order as they are ready; at most two frames are sealed
// ahead of the socket. Coming in, a frame's first record is opened on the loop (it holds
// the frame's length), its last one too, the others by the workers as they arrive, in
// place in the slot's buffer; the frame is handed over once every record opened. A record
// that does not open closes its connection as a bad frame does, and nothing after it is
// handed over. The loop itself seals or opens at most a few records per event.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <enet/enet.h>

#include "core/Log.h"
#include "net/SecureHandshake.h"
#include "platform/Platform.h"

namespace tandrel::net {
class StreamRecordKey;
}  // namespace tandrel::net

namespace tandrel::files {

using RecordKey = net::StreamRecordKey;
class RecordWorkers;
struct SealedRun;
struct OpeningFrame;

// The ENet side that the link pairs its connections with.
struct LinkPeers {
  ENetPeer* LeftPeer = nullptr;
  ENetPeer* RightPeer = nullptr;
  ENetPeer* CurrentPeer = nullptr;
};

struct FileLinkHooks {
  // Runs each event of the link's sockets as an entry point of the application.
  std::function<void(const std::function<void()>& work)> EntryPoint;
  // A complete frame from a paired connection: the data message (after the length), the
  // frame's whole length, and the buffer that holds it. The bytes stay valid while the
  // buffer is held: the link reads the next frame into another one meanwhile.
  std::function<void(std::span<const std::uint8_t> message, std::int64_t frameLength,
                     std::shared_ptr<const void> buffer)>
      ReceiveFilePiece;
  std::function<void()> ResetFileTransfer;
  std::function<bool()> ReceivingFiles;
  std::function<LinkPeers()> Peers;
};

class FileLink {
 public:
  // The size of a slot's receive buffer, and so the largest frame.
  static constexpr std::size_t BufferSize = 8650752;
  static constexpr std::int32_t SettleTicksOfNewLink = 40;
  // A sealed link's records: the most plaintext one carries, the client's proof, and how
  // long the server waits for it.
  static constexpr std::size_t MaxRecordPlaintext = 65536;
  static constexpr std::array<std::uint8_t, 16> ProofLabel = {'T', 'a', 'n', 'd', 'r', 'e', 'l', ' ',
                                                               'd', 'a', 't', 'a', ' ', 'l', 'i', 'n'};
  static constexpr std::uint64_t ProofTimeoutMs = 3000;
  // Connections at most that wait for their proof at once; one more is refused.
  static constexpr std::size_t MaxUnproven = 8;

  FileLink(core::Log& log, platform::EventLoop& loop);
  ~FileLink();
  FileLink(const FileLink&) = delete;
  FileLink& operator=(const FileLink&) = delete;

  void SetHooks(FileLinkHooks hooks) { hooks_ = std::move(hooks); }

  // Server: listens on every IPv4 address at `port` (0: a free port, for tests); from here
  // until StopListening this computer takes the server's part. False when it cannot.
  bool Listen(std::uint16_t port);
  // Server host gone: every connection closed, listening ended, slot 1's buffer released.
  void StopListening();
  // Client: connects to `host` (IPv4, network byte order) at `port`. An older connection
  // of this computer is closed first.
  void Connect(std::uint32_t host, std::uint16_t port);
  // Closes every connection at once, clearing both slots.
  void ForceCloseAll();

  // The secure link's keys of the data link, this computer's sending key and its
  // receiving one. Server (listening): for `peer`'s present ENet connection (its connectID
  // now): from then on a connection from its address is paired only once it proves these
  // keys, and only one ever is. Client (`peer` its server): for the next Connect, which
  // takes them. A later call for the same peer replaces the keys.
  void SealFor(ENetPeer* peer, const net::SymmetricKey& send, const net::SymmetricKey& receive);
  // The peer's ENet connection ended: its keys are forgotten, and its connections still
  // waiting for their proof closed. A link already paired stays until it is closed.
  void Unseal(const ENetPeer* peer);

  // "Connected": at least one slot holds a connection.
  bool Connected() const;
  // Sends a data message as one frame on the connection of the current peer. False when
  // there is none (the caller then uses ChannelFile); the link then never took the message.
  // What the socket does not take at once waits in the queue: held by `keeper` where the
  // message lies (no copy), or else copied.
  bool SendFrame(std::span<const std::uint8_t> message, std::shared_ptr<const void> keeper = {});
  // One keep-alive tick: the settle period of a new link. Also retries queued output where
  // the loop cannot watch for room to write.
  void SettleTick();

  // What tests look at.
  std::uint16_t ListeningPort() const { return listeningPort_; }
  int SlotSocket(int slot) const { return slots_[slot].fd; }
  std::int32_t Received(int slot) const { return slots_[slot].received; }
  std::int32_t LastTCPSlot() const { return lastTCPSlot_; }
  std::int32_t LinkSettleTicks() const { return linkSettleTicks_; }
  std::uint64_t FramesSent() const { return framesSent_; }
  std::uint64_t FramesReceived() const { return framesReceived_; }
  std::size_t QueuedBytes(int slot) const;
  bool Sealed(int slot) const { return slots_[slot].keys != nullptr; }
  // Connections from a sealed peer's address still waiting for their proof.
  std::size_t UnprovenCount() const { return unproven_.size(); }
  // The local address the client connects from (tests, to appear as another computer).
  void SetLocalAddress(std::string address) { localAddress_ = std::move(address); }

 private:
  // Bytes waiting to be written: the sender's own where it keeps them, else a copy; on a
  // sealed link, a frame's records, sealed once it is one of the first two waiting.
  struct Output {
    std::vector<std::uint8_t> copy;
    std::shared_ptr<const void> keeper;
    std::span<const std::uint8_t> bytes;
    std::size_t sent = 0;
    std::shared_ptr<SealedRun> run;  // sealed link: `sent` counts its wire bytes
    bool started = false;            // its records are being sealed
    std::size_t readyTo = 0;         // the wire bytes of the records sealed in order so far
    std::size_t readyRecords = 0;
  };
  // A sealed link's keys and the counts of the next record each way.
  struct LinkKeys {
    std::shared_ptr<const RecordKey> send;
    std::shared_ptr<const RecordKey> receive;
    std::uint64_t sendCount = 0;
    std::uint64_t receiveCount = 0;
  };
  // A connection from a sealed peer's address that has not yet proved the session's key.
  struct Unproven {
    std::uint64_t id = 0;
    int fd = -1;
    ENetPeer* peer = nullptr;
    enet_uint32 peerConnection = 0;
    std::string address;
    std::uint64_t deadline = 0;
    std::array<std::uint8_t, 4 + 16 + 16> proof{};  // its first record, the most read of it
    std::size_t got = 0;
    std::unique_ptr<platform::SocketWatch> watch;
  };
  // A sealed peer's keys: for the ENet connection they were agreed on, paired once.
  struct Seal {
    ENetPeer* peer = nullptr;
    enet_uint32 peerConnection = 0;
    net::SymmetricKey send{};
    net::SymmetricKey receive{};
    bool spent = false;
  };
  // Waiting: what goes next is still being sealed; the workers' word comes as posted work.
  enum class WriteResult { Drained, Full, Waiting, Failed };
  struct Slot {
    int fd = -1;
    bool connecting = false;  // client: the connect is under way
    ENetPeer* peer = nullptr;
    enet_uint32 peerConnection = 0;  // which connection of the (reused) ENet peer
    std::string address;
    std::int32_t received = 0;
    std::shared_ptr<std::uint8_t[]> buffer;
    std::shared_ptr<std::uint8_t[]> spare;  // the other buffer, while a frame is held
    std::deque<Output> output;
    std::unique_ptr<platform::SocketWatch> readWatch;
    std::unique_ptr<platform::SocketWatch> writeWatch;
    std::uint64_t connection = 0;  // counts the connections this slot held
    // A sealed link's keys, and the records coming in: the next one's length read into
    // `head` first, then the record itself into the buffer at `recordAt`. Once a frame's
    // first record opened, its length is known (`frameLength`); the records the workers
    // open meanwhile are `opening`'s.
    std::unique_ptr<LinkKeys> keys;
    std::array<std::uint8_t, 4> head{};
    std::size_t headGot = 0;
    std::int32_t recordLength = 0;  // 0: its length not yet read
    std::int32_t recordGot = 0;
    std::int32_t recordAt = 0;
    std::int32_t frameLength = 0;
    bool dropFrame = false;  // the settle period dropped the frame under way
    std::shared_ptr<OpeningFrame> opening;
  };

  bool Server() const { return listenFd_ >= 0; }
  void Enter(const std::function<void()>& work);
  void OnAcceptable();
  void TCPAccept(int fd, const std::string& address);
  void Pair(int fd, const std::string& address, ENetPeer* peer, std::unique_ptr<LinkKeys> keys);
  Seal* SealOf(ENetPeer* peer);
  void OnUnprovenReadable(std::uint64_t id);
  void CloseUnproven(std::size_t at, bool log);
  void ExpireUnproven();
  void OnConnectDone();
  void TCPConnect();
  void OnReadable(int index);
  bool TakeFrame(int index);
  void ReadSealed(int index);
  bool StartRecord(int index);
  bool TakeRecord(int index);
  bool FinishFrame(int index);
  void OnOpened(int index, std::uint64_t connection, const OpeningFrame* frame);
  void DropGathered(int index);
  void HandOver(int index, std::int32_t length);
  void BadFrame(int index, const std::string& why);
  void TCPDisconnect(int index);
  void TCPError(const std::string& message, const std::string& address);
  void WatchReading(int index);
  void Flush(int index);
  WriteResult Write(int index, int& error);
  void SendSealed(int index, const std::uint8_t (&header)[4], std::span<const std::uint8_t> message,
                  std::shared_ptr<const void> keeper);
  void StartSealing(int index, Output& output);
  void Recycle(Output& output);
  void Abandon(Slot& slot);
  // Posts `step` of the slot's present connection to the loop; callable from any thread.
  std::function<void()> Poster(int index, std::function<void(std::uint64_t connection)> step);
  void WatchWriting(int index);
  void DropLater(int index, const std::string& error);
  void Close(int index, bool forced);
  int ChooseSlot() const;
  // The slot holds a connection paired with the peer's present connection.
  static bool PairedWith(const Slot& slot, ENetPeer* peer);
  // The slot's link is the one this computer's transfer runs on: the client's only one,
  // or the server's link paired with the current peer.
  bool CarriesTransfer(int index) const;
  void EnsureBuffer(int index);
  static void FreeBuffer(Slot& slot);

  core::Log& log_;
  platform::EventLoop& loop_;
  FileLinkHooks hooks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int listenFd_ = -1;
  std::uint16_t listeningPort_ = 0;
  std::unique_ptr<platform::SocketWatch> listenWatch_;
  Slot slots_[2];
  std::int32_t lastTCPSlot_ = 0;
  std::int32_t linkSettleTicks_ = 0;
  std::uint64_t framesSent_ = 0;
  std::uint64_t framesReceived_ = 0;
  std::string localAddress_;
  std::vector<Seal> seals_;      // server: its sealed peers
  std::optional<Seal> nextSeal_;  // client: for its next link
  std::vector<Unproven> unproven_;
  std::uint64_t unprovenCount_ = 0;
  std::unique_ptr<platform::Timer> proofTimer_;
  // A sealed run's wire buffer, kept for the next large frame.
  std::unique_ptr<std::uint8_t[]> spareWire_;
  std::size_t spareWireCapacity_ = 0;
  // Last: destroyed first, so that no worker runs once the rest is gone.
  std::unique_ptr<RecordWorkers> workers_;
};

}  // namespace tandrel::files
