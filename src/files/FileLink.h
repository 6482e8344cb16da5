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
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <enet/enet.h>

#include "core/Log.h"
#include "platform/Platform.h"

namespace tandrel::files {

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
  // The local address the client connects from (tests, to appear as another computer).
  void SetLocalAddress(std::string address) { localAddress_ = std::move(address); }

 private:
  // Bytes waiting to be written: the sender's own where it keeps them, else a copy.
  struct Output {
    std::vector<std::uint8_t> copy;
    std::shared_ptr<const void> keeper;
    std::span<const std::uint8_t> bytes;
    std::size_t sent = 0;
  };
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
  };

  bool Server() const { return listenFd_ >= 0; }
  void Enter(const std::function<void()>& work);
  void OnAcceptable();
  void TCPAccept(int fd, const std::string& address);
  void OnConnectDone();
  void TCPConnect();
  void OnReadable(int index);
  bool TakeFrame(int index);
  void HandOver(int index, std::int32_t length);
  void BadFrame(int index, const std::string& why);
  void TCPDisconnect(int index);
  void TCPError(const std::string& message, const std::string& address);
  void WatchReading(int index);
  void Flush(int index);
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
};

}  // namespace tandrel::files
