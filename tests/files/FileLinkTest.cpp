// The file data link at the socket level: one link on the fake loop, its other end a plain
// socket of the test on loopback that writes and reads raw bytes.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "core/Log.h"
#include "files/FileLink.h"
#include "net/SecureChannel.h"
#include "platform/fake/FakePlatform.h"

namespace tandrel::files {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame of `length` bytes (at least 8 in the buffer, whatever its length field says).
Bytes Frame(std::size_t length, std::uint32_t kind, std::uint8_t seed) {
  // The buffer holds at least 8 bytes so that the length and the kind can be copied in even for a
  // frame of 7, which the resize below then cuts short.
  Bytes frame(std::max<std::size_t>(length, 8));
  // The bytes count up in steps of 7 modulo 256, so frames of different seeds differ in every byte
  // after the header, and a byte lost or moved shows. With seed 5, byte 8 is 5 + 56 = 61.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(seed + i * 7);
  // The length field counts the whole frame, its own 4 bytes included.
  const std::uint32_t values[2] = {static_cast<std::uint32_t>(length), kind};
  std::memcpy(frame.data(), values, sizeof values);  // little-endian host
  frame.resize(length);
  return frame;
}

// A plain socket of the test, blocking, on loopback.
struct RawSocket {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A test that closes the descriptor itself must put another one or -1 in its place, or it would
  // be closed twice.
  ~RawSocket() {
    if (fd >= 0) ::close(fd);
  }
  // Returns once the kernel has completed the connection; the link need not have accepted it yet.
  // That is why one thread can first connect and then run the loop.
  bool Connect(std::uint16_t port, const char* from = nullptr) {
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      // The port stays 0, so the kernel picks it and only the source address is fixed. Linux takes
      // any 127.x.x.x address as loopback.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }
  // Writes everything, running `pump` (the link's loop) whenever the socket is full.
  void Write(const std::uint8_t* bytes, std::size_t count, const std::function<void()>& pump = {}) {
    // The link reads only while the loop runs, on this same thread. A blocking send of a large
    // frame would wait for a reader that never gets its turn, hence MSG_DONTWAIT and the pump.
    while (count > 0) {
      const ssize_t written = ::send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && pump) {
        pump();
        continue;
      }
      // Ends quietly when the other end has closed, which some tests provoke; they check the
      // outcome on the link. MSG_NOSIGNAL keeps such a write from killing the process. A full
      // socket without a pump ends here too.
      if (written <= 0) return;
      bytes += written;
      count -= static_cast<std::size_t>(written);
    }
  }
  // Listens on a free loopback port, as a server's link would; its port, or 0.
  std::uint16_t Listen() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) return 0;
    // The bind was made with port 0, so the port the kernel chose has to be read back.
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }
  // Whether the other end has closed: a read finds the end (or a reset) within the time.
  bool SeesClose() {
    timeval wait{3, 0};
    // Without the timeout a connection left open would hang the test. When it runs out, recv fails
    // with EAGAIN and the answer is false.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::uint8_t byte;
    const ssize_t read = ::recv(fd, &byte, 1, 0);
    // Closing a socket that still holds unread bytes makes the kernel send a reset instead of an
    // orderly end, and a refused connection is closed unread. A byte of data counts as not closed.
    return read == 0 || (read < 0 && errno == ECONNRESET);
  }
};

// The link, the loop and the test share one thread: nothing is accepted, read or written by the
// loop until a test turns it through Pump, Settle or PollSockets. The hooks record what the link
// hands over, and the tests steer it by changing peers and receiving.
class FileLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer.address.host = inet_addr("127.0.0.1");
    // The link ties a connection to this number as well as to the peer's address; a test changes
    // it to stand for a later ENet connection.
    peer.connectID = 77;
    FileLinkHooks hooks;
    // Reads the member at the time of the call, so a test can change who is admitted in the middle
    // of a connection.
    hooks.Peers = [this] { return peers; };
    // The message starts behind the 4 length bytes, while length still counts them: a frame of
    // 3001 bytes arrives as 2997 with length 3001. The third argument keeps the buffer alive; it
    // is ignored here because the bytes are copied.
    hooks.ReceiveFilePiece = [this](std::span<const std::uint8_t> message, std::int64_t length, std::shared_ptr<const void>) {
      frames.emplace_back(message.begin(), message.end());
      lengths.push_back(length);
    };
    hooks.ResetFileTransfer = [this] { ++resets; };
    hooks.ReceivingFiles = [this] { return receiving; };
    link.SetHooks(std::move(hooks));
  }

  // Starts listening and has the raw socket connect; true once the link took it.
  bool Accept(RawSocket& raw, const char* from = nullptr) {
    // The line count is taken first, so any line logged after it means that the link has decided.
    // The result is therefore true for a refusal too, and tests ask Connected to tell the two
    // apart.
    const std::size_t lines = log.LinesLogged();
    if (!link.Listen(0) || !raw.Connect(link.ListeningPort(), from)) return false;
    // Taken or refused, the connection is logged.
    return Pump([&] { return log.LinesLogged() > lines; });
  }

  // Asks the condition before the first turn, so one that already holds costs nothing. After 5 s
  // of real time it gives up with false instead of hanging.
  bool Pump(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      loop.PollSockets(5);
    }
    return true;
  }
  // Gives the loop a moment to take in whatever has arrived.
  void Settle() {
    // Used where something must not happen: a second copy of a frame, or one from a refused
    // connection, would get its chance to show up in these turns.
    for (int turn = 0; turn < 5; ++turn) loop.PollSockets(2);
  }

  static constexpr const char* Refused = "TCP ERROR No corresponding UDP peer found. Disconnecting now.";
  platform::fake::FakeLoop loop;
  core::Log log{nullptr};
  // Declared after the log and the loop it is built on, so it is destroyed before them.
  FileLink link{log, loop};
  ENetPeer peer{};
  LinkPeers peers{&peer, nullptr, &peer};
  // Copies, because the link may use the buffer again once the hook has returned.
  std::vector<Bytes> frames;
  std::vector<std::int64_t> lengths;
  int resets = 0;
  // With a transfer accepted the first SettleTick ends the settle period; the test of that period
  // sets this to false for its other case.
  bool receiving = true;
};

TEST_F(FileLinkTest, AFrameIsHandedOverOnceWhenItsLastByteArrives) {
  struct Case {
    const char* name;
    std::size_t length;
    std::size_t piece;  // bytes written at a time, the loop running between pieces
  };
  const Case cases[] = {
      {"largest frame, one write", FileLink::BufferSize, FileLink::BufferSize},
      {"small pieces, the length itself split", 3001, 3},
      {"a chunk in 64 KiB pieces", 8388620, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frames.clear();
    lengths.clear();
    RawSocket raw;
    ASSERT_TRUE(Accept(raw));
    const Bytes frame = Frame(c.length, 6, static_cast<std::uint8_t>(c.piece));
    for (std::size_t at = 0; at < frame.size(); at += c.piece) {
      raw.Write(frame.data() + at, std::min(c.piece, frame.size() - at), [&] { loop.PollSockets(1); });
      // Checked after every piece but the last: whatever part has come in, nothing may be handed
      // over yet.
      if (at + c.piece < frame.size()) {
        loop.PollSockets(0);
        ASSERT_TRUE(frames.empty());
      }
    }
    ASSERT_TRUE(Pump([&] { return !frames.empty(); }));
    // More turns before counting, so that a frame handed over twice would be seen.
    Settle();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(lengths[0], static_cast<std::int64_t>(c.length));
    EXPECT_TRUE(frames[0] == Bytes(frame.begin() + 4, frame.end()));
    // The gathered bytes start again from 0 once a frame is handed over, ready for the next length
    // field.
    EXPECT_EQ(link.Received(0), 0);
    EXPECT_EQ(resets, 0);
    link.StopListening();
  }
}

TEST_F(FileLinkTest, AFrameTheReceiverStillHoldsIsNotOverwrittenByTheFramesAfterIt) {
  std::shared_ptr<const void> held;
  std::span<const std::uint8_t> heldBytes;
  FileLinkHooks hooks;
  hooks.Peers = [this] { return peers; };
  // Replaces the hook of the fixture with one that keeps the buffer of the first frame, as a
  // receiver does whose write to disk is still to come.
  hooks.ReceiveFilePiece = [&](std::span<const std::uint8_t> message, std::int64_t, std::shared_ptr<const void> buffer) {
    frames.emplace_back(message.begin(), message.end());
    if (!held) {
      // Holding this pointer is the whole claim on the buffer. As long as it lives, the link has
      // to gather later frames somewhere else.
      held = std::move(buffer);  // the first is written later, from where it arrived
      heldBytes = message;
    }
  };
  link.SetHooks(std::move(hooks));
  RawSocket raw;
  ASSERT_TRUE(Accept(raw));
  std::vector<Bytes> sent;
  for (std::uint8_t seed = 1; seed <= 3; ++seed) {
    sent.push_back(Frame(100000, 6, seed));
    raw.Write(sent.back().data(), sent.back().size(), [&] { loop.PollSockets(1); });
    // The seeds run from 1 to 3, so the seed is also the number of frames expected so far. Waiting
    // for each keeps the next one from following too early.
    ASSERT_TRUE(Pump([&] { return frames.size() == seed; }));
  }
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(frames[i] == Bytes(sent[i].begin() + 4, sent[i].end())) << i;
  // Compares through the view into the link's buffer, not the copy in frames, so overwriting by
  // the second or third frame would show here.
  EXPECT_TRUE(Bytes(heldBytes.begin(), heldBytes.end()) == Bytes(sent[0].begin() + 4, sent[0].end()));
  link.StopListening();
}

TEST_F(FileLinkTest, AFrameThatCannotBeOneClosesItsConnection) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Twelve bytes under a length of 8. On a plain link, bytes past the frame's end that arrive with
  // it are an error, not the start of another frame.
  Bytes tooLong = Frame(8, 4, 1);
  tooLong.insert(tooLong.end(), {1, 2, 3, 4});
  const Case cases[] = {
      {"length below 8", Frame(7, 4, 1)},
      {"length past the buffer", Frame(8, 4, 1)},
      {"negative length", Frame(8, 4, 1)},
      {"more bytes than its length", tooLong},
  };
  // Written over the length field of the case with the same index. As unsigned, -1 would be
  // 4294967295; the link must not take it for a large frame.
  std::int32_t lengths[] = {7, static_cast<std::int32_t>(FileLink::BufferSize) + 1, -1, 8};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Bytes bytes = cases[i].bytes;
    std::memcpy(bytes.data(), &lengths[i], 4);
    const int resetsBefore = resets;
    RawSocket raw;
    ASSERT_TRUE(Accept(raw));
    raw.Write(bytes.data(), bytes.size());
    // In the case past the buffer only 8 bytes are sent, so the link has to judge by the length
    // field alone and not wait for the rest.
    ASSERT_TRUE(Pump([&] { return !link.Connected(); }));
    EXPECT_TRUE(raw.SeesClose());
    EXPECT_TRUE(frames.empty());
    // A connection that had been paired ends the transfer it carried, once.
    EXPECT_EQ(resets, resetsBefore + 1);
    EXPECT_EQ(log.LastLogged().rfind("TCP ERROR ", 0), 0u) << log.LastLogged();
    link.StopListening();
  }
}

TEST_F(FileLinkTest, AConnectionWithoutAnAdmittedPeerIsRefusedUnread) {
  struct Case {
    const char* name;
    LinkPeers peers;
    const char* from;
  };
  ENetPeer other{};
  other.address.host = inet_addr("127.0.0.9");
  const Case cases[] = {
      {"before any admission", LinkPeers{}, nullptr},
      {"from another address than the admitted peer's", LinkPeers{&other, nullptr, &other}, "127.0.0.1"},
      {"the right peer's address checked too", LinkPeers{nullptr, &peer, &peer}, "127.0.0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before connecting, because the link looks the peer up when it takes the connection.
    peers = c.peers;
    RawSocket raw;
    ASSERT_TRUE(Accept(raw, c.from));
    EXPECT_FALSE(link.Connected());
    EXPECT_EQ(log.LastLogged(), Refused);
    const Bytes frame = Frame(64, 4, 3);
    // Written after the refusal: the bytes must neither reach the hook nor keep the connection
    // open.
    raw.Write(frame.data(), frame.size());
    EXPECT_TRUE(raw.SeesClose());
    Settle();
    EXPECT_TRUE(frames.empty());
    EXPECT_FALSE(link.SendFrame(Bytes(16, 4)));  // nothing to carry it: ChannelFile does
    link.StopListening();
  }
  peers = LinkPeers{nullptr, &peer, &peer};
  RawSocket paired;
  ASSERT_TRUE(Accept(paired));
  EXPECT_EQ(log.LastLogged(), "TCP connected to client: 127.0.0.1");
}

TEST_F(FileLinkTest, AFrameTheSocketCannotTakeAtOnceIsWrittenWholeAndInOrder) {
  RawSocket raw;
  const int small = 65536;
  // Set before connecting, so the receive window is small from the start and the large frame
  // cannot fit into the sockets in one go.
  setsockopt(raw.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(Accept(raw));
  // Only the current peer's own connection carries frames.
  ENetPeer stranger{};
  peers.CurrentPeer = &stranger;
  EXPECT_FALSE(link.SendFrame(Bytes(16, 4)));
  peer.connectID = 78;  // the same peer record, but a later ENet connection
  peers.CurrentPeer = &peer;
  EXPECT_FALSE(link.SendFrame(Bytes(16, 4)));
  // Back to the number the link was paired with, so the frames below are accepted.
  peer.connectID = 77;

  const Bytes first = Frame(8388620, 6, 11);
  const Bytes second = Frame(3222812, 7, 12);
  // The first 4 bytes are left out because SendFrame puts the length in front itself. Without a
  // keeper the link needs its own copy of what it cannot write at once.
  ASSERT_TRUE(link.SendFrame(std::span(first).subspan(4)));
  // The second is the sender's to keep: it waits where it lies, held until it is out.
  auto kept = std::make_shared<const Bytes>(second);
  // Watches the buffer without owning it, which shows when the link lets go.
  const std::weak_ptr<const Bytes> heldByTheLink = kept;
  ASSERT_TRUE(link.SendFrame(std::span(*kept).subspan(4), kept));
  // From here on the link is the only owner, and bytes still queued must keep the buffer alive.
  kept.reset();
  EXPECT_GT(link.QueuedBytes(0), 0u);
  EXPECT_FALSE(heldByTheLink.expired());
  Bytes arrived;
  std::vector<std::uint8_t> chunk(1 << 16);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (arrived.size() < first.size() + second.size() && std::chrono::steady_clock::now() < end) {
    // Turns the loop and reads in the same pass: the link can write more only after the test has
    // made room, and the test finds more only after the link has written.
    loop.PollSockets(0);
    const ssize_t read = ::recv(raw.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (read > 0) arrived.insert(arrived.end(), chunk.begin(), chunk.begin() + read);
  }
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  ASSERT_EQ(arrived.size(), expected.size());
  EXPECT_TRUE(arrived == expected);
  EXPECT_EQ(link.QueuedBytes(0), 0u);
  // Once the last byte is out the link may no longer hold the sender's buffer.
  EXPECT_TRUE(heldByTheLink.expired());
  // The two calls refused above do not count.
  EXPECT_EQ(link.FramesSent(), 2u);
}

TEST_F(FileLinkTest, TheSettlePeriodDiscardsBytesUntilATransferIsAccepted) {
  struct Case {
    const char* name;
    bool receiving;
  };
  for (const Case c : {Case{"no transfer accepted", false}, Case{"a transfer accepted", true}}) {
    SCOPED_TRACE(c.name);
    receiving = c.receiving;
    frames.clear();
    RawSocket raw;
    ASSERT_TRUE(Accept(raw));
    EXPECT_EQ(link.LinkSettleTicks(), FileLink::SettleTicksOfNewLink);
    EXPECT_EQ(link.LastTCPSlot(), 0);
    const Bytes frame = Frame(1000, 4, 5);
    raw.Write(frame.data(), 600);
    // 600 of 1000 bytes: an unfinished frame is what the tick has to keep or to discard.
    ASSERT_TRUE(Pump([&] { return link.Received(0) == 600; }));
    link.SettleTick();
    if (c.receiving) {
      // An accepted transfer ends the period at once, whatever is left of it, and the bytes
      // gathered so far belong to it. The other 400 then complete the frame.
      EXPECT_EQ(link.LinkSettleTicks(), 0);
      EXPECT_EQ(link.Received(0), 600);
      raw.Write(frame.data() + 600, 400);
      ASSERT_TRUE(Pump([&] { return !frames.empty(); }));
      EXPECT_TRUE(frames[0] == Bytes(frame.begin() + 4, frame.end()));
    } else {
      // Without a transfer one tick takes one off the period and drops the 600 bytes.
      EXPECT_EQ(link.LinkSettleTicks(), FileLink::SettleTicksOfNewLink - 1);
      EXPECT_EQ(link.Received(0), 0);
      // One tick has already passed, so the loop starts at 1 and the period is used up exactly.
      for (int tick = 1; tick < FileLink::SettleTicksOfNewLink; ++tick) link.SettleTick();
      EXPECT_EQ(link.LinkSettleTicks(), 0);
      // Once the period is over, gathered bytes stay.
      raw.Write(frame.data(), 600);
      ASSERT_TRUE(Pump([&] { return link.Received(0) == 600; }));
      link.SettleTick();
      EXPECT_EQ(link.Received(0), 600);
      EXPECT_TRUE(frames.empty());
    }
    link.StopListening();
  }
}

TEST_F(FileLinkTest, TheClientSideLogsItsConnectionItsLossAndAFailedConnect) {
  RawSocket listener;
  const std::uint16_t port = listener.Listen();
  ASSERT_NE(port, 0);

  link.Connect(inet_addr("127.0.0.1"), port);
  ASSERT_TRUE(Pump([&] { return link.Connected(); }));
  EXPECT_EQ(log.LastLogged(), "TCP connected to server: 127.0.0.1");
  EXPECT_EQ(link.LinkSettleTicks(), FileLink::SettleTicksOfNewLink);
  {
    // A RawSocket opens a socket of its own. That one is closed and replaced by the accepted
    // descriptor, which the destructor then closes at the end of this block; this is the loss the
    // link sees.
    RawSocket server;
    ::close(server.fd);
    server.fd = ::accept(listener.fd, nullptr, nullptr);
    const Bytes frame = Frame(20, 5, 9);
    server.Write(frame.data(), frame.size());
    ASSERT_TRUE(Pump([&] { return !frames.empty(); }));
    ASSERT_TRUE(link.SendFrame(Bytes(12, 4)));
    Bytes sent(16);
    // The loop does not run between the call and this blocking read, so SendFrame itself must have
    // written the frame: 12 bytes of message and 4 of length make 16.
    ASSERT_EQ(::recv(server.fd, sent.data(), sent.size(), MSG_WAITALL), 16);
    EXPECT_EQ(sent[0], 16);
  }
  ASSERT_TRUE(Pump([&] { return !link.Connected(); }));
  EXPECT_EQ(log.LastLogged(), "TCP lost connection to server");
  EXPECT_EQ(resets, 1);

  ::close(listener.fd);
  listener.fd = -1;
  // Nobody listens on the port any more, so the kernel refuses the connection.
  link.Connect(inet_addr("127.0.0.1"), port);
  ASSERT_TRUE(Pump([&] { return log.LastLogged().rfind("TCP Error: ", 0) == 0; }));
  EXPECT_EQ(log.LastLogged(), "TCP Error: Connection refused @ 127.0.0.1");
  EXPECT_FALSE(link.Connected());
  EXPECT_FALSE(link.SendFrame(Bytes(12, 4)));
  // A connect that failed never carried a transfer, so the count stays at the one from the lost
  // link.
  EXPECT_EQ(resets, 1);
}

// A sealed link: the server's link above and a client's link of the same loop, each
// given its side of one session's keys.
class SealedLinkTest : public FileLinkTest {
 protected:
  void SetUp() override {
    // Comes first: it gives the server's link its hooks and its peer, on which the client's side
    // below builds.
    FileLinkTest::SetUp();
    serverPeer.address.host = inet_addr("127.0.0.1");
    FileLinkHooks hooks;
    hooks.ReceiveFilePiece = [this](std::span<const std::uint8_t> message, std::int64_t, std::shared_ptr<const void>) {
      clientFrames.emplace_back(message.begin(), message.end());
    };
    hooks.ResetFileTransfer = [this] { ++clientResets; };
    client.SetHooks(std::move(hooks));
    // Two different keys, so a mix-up of the directions could not go unnoticed.
    toServer.fill(0x51);
    toClient.fill(0x52);
  }

  // Seals both sides (or neither) and connects the client; true once the server paired it.
  bool Connect(bool sealed) {
    if (!link.Listen(0)) return false;
    if (sealed) {
      // The first key is the one a side seals with, the second the one it opens with, so the two
      // calls name them in opposite order. Both are made before the client dials, because its
      // proof is the first thing on the wire.
      link.SealFor(&peer, toClient, toServer);
      client.SealFor(&serverPeer, toServer, toClient);
    }
    client.Connect(inet_addr("127.0.0.1"), link.ListeningPort());
    // Both links run on the same loop, so one Pump drives both ends. Waiting for the log line
    // makes sure the server has finished the pairing.
    return Pump([&] { return link.Connected() && client.Connected() && log.LastLogged() == Paired; });
  }

  // The client's first record as the server must see it, sealed with `key`.
  static Bytes Proof(const net::SymmetricKey& key) {
    // A fresh cipher, so this is record number one, as it is for the real client. Only sealing is
    // done here, so the second key does not matter.
    net::StreamCipher cipher(key, key);
    // 4 length bytes, the 16 of the label and the overhead of 16 make 36. The length does not
    // count itself, so byte 0 is 32 and the other three stay 0.
    Bytes record(4 + 16 + net::StreamCipher::Overhead);
    record[0] = static_cast<std::uint8_t>(record.size() - 4);
    cipher.Seal(FileLink::ProofLabel, std::span(record).subspan(4));
    return record;
  }

  static constexpr const char* Paired = "TCP connected to client: 127.0.0.1";
  static constexpr const char* Unproven = "TCP ERROR The data link could not prove the session's key. Disconnecting now.";
  // A log of its own, so the last line in the server's log is never one of the client's.
  core::Log clientLog{nullptr};
  FileLink client{clientLog, loop};
  ENetPeer serverPeer{};
  net::SymmetricKey toServer{};
  net::SymmetricKey toClient{};
  std::vector<Bytes> clientFrames;
  int clientResets = 0;
};

TEST_F(SealedLinkTest, ASealedPairCarriesTheFramesOfAPlainOneBothWays) {
  const Bytes largest = Frame(FileLink::BufferSize, 6, 1);
  const Bytes small = Frame(24, 4, 2);
  // Three full records and one with 5 bytes, so the frame does not end where a full record does.
  const Bytes odd = Frame(3 * FileLink::MaxRecordPlaintext + 5, 7, 3);
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    frames.clear();
    clientFrames.clear();
    ASSERT_TRUE(Connect(sealed));
    EXPECT_EQ(link.Sealed(0), sealed);
    EXPECT_EQ(client.Sealed(0), sealed);
    // Each way: one held by its keeper, the others copied; each sent once the last is in.
    std::vector<Bytes> sent;
    for (const Bytes* frame : {&largest, &small, &odd}) {
      const auto kept = std::make_shared<const Bytes>(*frame);
      // Only the largest frame goes with its keeper. The others pass none, so the link may not
      // rely on their bytes after the call.
      ASSERT_TRUE(client.SendFrame(std::span(*kept).subspan(4), frame == &largest ? kept : nullptr));
      // On a plain link a frame must not run into the one before it, so the next is sent only
      // after this one has been handed over.
      ASSERT_TRUE(Pump([&] { return frames.size() == sent.size() + 1; }));
      ASSERT_TRUE(link.SendFrame(std::span(*kept).subspan(4), frame == &largest ? kept : nullptr));
      ASSERT_TRUE(Pump([&] { return clientFrames.size() == sent.size() + 1; }));
      sent.emplace_back(frame->begin() + 4, frame->end());
    }
    EXPECT_TRUE(frames == sent);
    EXPECT_TRUE(clientFrames == sent);
    if (sealed) {
      // Records never run from one frame into the next: frames queued behind each other
      // arrive one by one, the copied one laid out behind the one its keeper holds.
      const auto kept = std::make_shared<const Bytes>(largest);
      ASSERT_TRUE(client.SendFrame(std::span(*kept).subspan(4), kept));
      ASSERT_TRUE(client.SendFrame(std::span(odd).subspan(4)));
      // The link only holds the keeper and does not look into it, so any shared pointer will do
      // here; the bytes belong to small, which outlives the sending.
      ASSERT_TRUE(client.SendFrame(std::span(small).subspan(4), std::make_shared<int>()));
      ASSERT_TRUE(Pump([&] { return frames.size() == sent.size() + 3; }));
      // The order of sending was largest, odd, small, while sent holds largest, small, odd; hence
      // the indexes 0, 2, 1.
      EXPECT_TRUE(frames[3] == sent[0] && frames[4] == sent[2] && frames[5] == sent[1]);
    }
    // Summed over both turns: closing the links on purpose at the end of the plain turn must not
    // have counted as a reset either.
    EXPECT_EQ(resets + clientResets, 0);
    client.ForceCloseAll();
    link.StopListening();
  }
}

TEST_F(SealedLinkTest, AConnectionThatCannotProveTheSessionsKeyIsClosedUnread) {
  net::SymmetricKey otherSession{};
  otherSession.fill(0x99);
  Bytes proofLength = Proof(toServer);
  // Byte 10 lies behind the 4 length bytes, within the sealed label. The record keeps its length
  // and fails only when it is opened.
  proofLength[10] ^= 1;
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint64_t waitMs;  // how long the loop's clock runs on after them
    bool end;              // then the end of the stream
  };
  const Bytes proof = Proof(toServer);
  const Case cases[] = {
      {"no proof within 3 s", {}, FileLink::ProofTimeoutMs, false},
      {"a proof under another session's key", Proof(otherSession), 0, false},
      {"a frame in plaintext, shorter than the proof", Frame(12, 4, 5), 0, false},
      {"the proof's length, a byte of it changed", proofLength, 0, false},
      {"a proof cut short, then the end", Bytes(proof.begin(), proof.end() - 1), 0, true},
  };
  ASSERT_TRUE(link.Listen(0));
  link.SealFor(&peer, toClient, toServer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket raw;
    ASSERT_TRUE(raw.Connect(link.ListeningPort()));
    // A connection on a sealed link is counted here until it has proved the key; only then is it
    // paired or refused.
    ASSERT_TRUE(Pump([&] { return link.UnprovenCount() == 1; }));
    raw.Write(c.bytes.data(), c.bytes.size());
    // Ends only the sending direction, so the socket can still read and see the link close.
    if (c.end) ::shutdown(raw.fd, SHUT_WR);
    if (c.waitMs > 0) {
      // Stops 100 ms short of the limit, where the connection must still be waiting, then goes on
      // to the limit itself.
      loop.Advance(c.waitMs - 100);
      EXPECT_EQ(link.UnprovenCount(), 1u);
      loop.Advance(100);
    }
    ASSERT_TRUE(Pump([&] { return link.UnprovenCount() == 0; }));
    EXPECT_TRUE(raw.SeesClose());
    EXPECT_EQ(log.LastLogged(), Unproven);
    EXPECT_FALSE(link.Connected());
    EXPECT_FALSE(link.SendFrame(Bytes(16, 4)));
    EXPECT_TRUE(frames.empty());
    // No transfer belongs to a connection that never proved the key, so nothing may be reset.
    EXPECT_EQ(resets, 0);
  }
  // None of them spent the session: its own client still pairs, and the frames right
  // behind its proof are taken. Its proof replayed later pairs nothing.
  client.SealFor(&serverPeer, toServer, toClient);
  client.Connect(inet_addr("127.0.0.1"), link.ListeningPort());
  // Waits for the client's side only. The server may not have read the proof yet, so the frame can
  // arrive right behind it.
  ASSERT_TRUE(Pump([&] { return client.Connected(); }));
  ASSERT_TRUE(client.SendFrame(Bytes(20, 4)));
  ASSERT_TRUE(Pump([&] { return frames.size() == 1; }));
  EXPECT_EQ(log.LastLogged(), Paired);
  for (const bool linkUp : {true, false}) {
    SCOPED_TRACE(linkUp ? "replayed while its link is up" : "replayed after its link ended");
    if (!linkUp) {
      client.ForceCloseAll();
      ASSERT_TRUE(Pump([&] { return !link.Connected(); }));
    }
    RawSocket replay;
    ASSERT_TRUE(replay.Connect(link.ListeningPort()));
    replay.Write(proof.data(), proof.size());
    // Refused, not Unproven: the replayed proof opens, being the same first record under the same
    // key, but no admitted peer is left for it to claim.
    ASSERT_TRUE(Pump([&] { return log.LastLogged() == Refused; }));
    EXPECT_TRUE(replay.SeesClose());
    // The link that was up must not suffer from the replay and still carries a frame.
    if (linkUp) {
      ASSERT_TRUE(client.SendFrame(Bytes(20, 5)));
      ASSERT_TRUE(Pump([&] { return frames.size() == 2; }));
    }
  }
  EXPECT_EQ(frames.size(), 2u);
}

TEST_F(SealedLinkTest, ARecordThatDoesNotOpenClosesItsLinkAndEndsOnlyItsTransfer) {
  struct Case {
    const char* name;
    std::size_t flip;  // the byte of the second record changed, from its start
    bool replay;       // or the first record after the proof sent twice
    bool own;          // the link is the transfer's own
  };
  const Case cases[] = {
      {"a ciphertext byte", 4 + 10, false, true},
      {"a byte of the tag", 4 + 48 + 15, false, true},
      {"a record replayed", 0, true, true},
      {"on a link of an earlier admission", 4 + 10, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frames.clear();
    const int resetsBefore = resets;
    // The last case points this at a peer of its own, so each case sets it back before the link
    // pairs.
    peers.CurrentPeer = &peer;
    ASSERT_TRUE(link.Listen(0));
    link.SealFor(&peer, toClient, toServer);
    // The test writes the client's stream: its proof, then a frame of 48 bytes as one record.
    net::StreamCipher cipher(toServer, toClient);
    auto record = [&](const Bytes& plaintext) {
      Bytes sealed(4 + plaintext.size() + net::StreamCipher::Overhead);
      // One byte is enough for the length here: the larger record has 48 + 16 = 64 bytes behind
      // it.
      sealed[0] = static_cast<std::uint8_t>(sealed.size() - 4);
      cipher.Seal(plaintext, std::span(sealed).subspan(4));
      return sealed;
    };
    const Bytes proof = record(Bytes(FileLink::ProofLabel.begin(), FileLink::ProofLabel.end()));
    Bytes first = record(Frame(48, 4, 7));
    RawSocket raw;
    ASSERT_TRUE(raw.Connect(link.ListeningPort()));
    raw.Write(proof.data(), proof.size());
    raw.Write(first.data(), first.size());
    ASSERT_TRUE(Pump([&] { return frames.size() == 1; }));
    ENetPeer later{};
    // Changed only after the first frame has been taken, so the link was paired rightly and now
    // belongs to an admission that is over.
    if (!c.own) peers.CurrentPeer = &later;
    // The replayed record is intact and opened once already. It fails because the link expects the
    // next one in the sequence.
    Bytes second = c.replay ? first : record(Frame(48, 4, 8));
    if (!c.replay) second[c.flip] ^= 0x20;
    raw.Write(second.data(), second.size());
    ASSERT_TRUE(Pump([&] { return !link.Connected(); }));
    EXPECT_TRUE(raw.SeesClose());
    EXPECT_EQ(log.LastLogged(), "TCP ERROR A record of the data link did not open. Disconnecting now.");
    EXPECT_EQ(frames.size(), 1u);
    // A link that no longer belongs to the current peer is closed without touching the transfer
    // that may run on a newer one.
    EXPECT_EQ(resets, resetsBefore + (c.own ? 1 : 0));
    link.StopListening();
  }
}

// The client's stream as the test writes it: `plaintext` in records of the largest size,
// each sealed by `cipher` in turn.
Bytes SealedRecords(net::StreamCipher& cipher, const Bytes& plaintext) {
  Bytes stream;
  // The last record takes what is left. The cuts follow the plaintext given, so a caller that must
  // not let a record span two frames calls this once per frame.
  for (std::size_t from = 0; from < plaintext.size(); from += FileLink::MaxRecordPlaintext) {
    const std::size_t size = std::min(FileLink::MaxRecordPlaintext, plaintext.size() - from);
    Bytes record(4 + size + net::StreamCipher::Overhead);
    const auto length = static_cast<std::uint32_t>(record.size() - 4);
    std::memcpy(record.data(), &length, 4);  // little-endian host
    cipher.Seal(std::span(plaintext).subspan(from, size), std::span(record).subspan(4));
    stream.insert(stream.end(), record.begin(), record.end());
  }
  return stream;
}

TEST_F(SealedLinkTest, ARecordOfALargeFrameThatDoesNotOpenClosesTheLinkAndHandsNothingOver) {
  // A frame of six records, one of them changed, and a sound frame right behind it.
  constexpr std::size_t Records = 6;
  // The size on the wire of a full record. The frame below is exactly six times the largest
  // plaintext, so record n starts at n times this.
  constexpr std::size_t RecordBytes = 4 + FileLink::MaxRecordPlaintext + net::StreamCipher::Overhead;
  struct Case {
    const char* name;
    std::size_t record;
  };
  const Case cases[] = {
      {"its first record", 0},
      {"a record in the middle", 2},
      {"the one before its last", Records - 2},
      {"its last record", Records - 1},
  };
  const Bytes large = Frame(Records * FileLink::MaxRecordPlaintext, 6, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frames.clear();
    const int resetsBefore = resets;
    ASSERT_TRUE(link.Listen(0));
    link.SealFor(&peer, toClient, toServer);
    net::StreamCipher cipher(toServer, toClient);
    Bytes stream = SealedRecords(cipher, Bytes(FileLink::ProofLabel.begin(), FileLink::ProofLabel.end()));
    // Where the proof ends and the first record of the large frame begins.
    const std::size_t frameAt = stream.size();
    for (const Bytes& plaintext : {large, Frame(48, 4, 2)}) {
      const Bytes records = SealedRecords(cipher, plaintext);
      stream.insert(stream.end(), records.begin(), records.end());
    }
    // Behind the 4 length bytes, so the record is still cut out rightly and only its opening
    // fails.
    stream[frameAt + c.record * RecordBytes + 4 + 100] ^= 0x08;
    RawSocket raw;
    ASSERT_TRUE(raw.Connect(link.ListeningPort()));
    raw.Write(stream.data(), stream.size(), [&] { loop.PollSockets(1); });
    ASSERT_TRUE(Pump([&] { return log.LastLogged() == "TCP ERROR A record of the data link did not open. Disconnecting now."; }));
    // Gives the sound frame behind the damaged one the chance to be handed over, which must not
    // happen.
    Settle();
    EXPECT_FALSE(link.Connected());
    EXPECT_TRUE(raw.SeesClose());
    // The sound records of the frame count for nothing: a frame is handed over whole or not at
    // all, even when only its last record fails.
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(resets, resetsBefore + 1);
    link.StopListening();
  }
}

TEST_F(SealedLinkTest, ALinkClosedWhileTheRecordsOfAFrameAreWorkedOnLeavesTheNextLinkWhole) {
  const Bytes large = Frame(FileLink::BufferSize, 6, 4);
  const Bytes message(large.begin() + 4, large.end());
  for (const bool sending : {true, false}) {
    SCOPED_TRACE(sending ? "the sender's, while its records are sealed" : "the receiver's, while its records open");
    frames.clear();
    if (sending) {
      ASSERT_TRUE(Connect(true));
      const auto kept = std::make_shared<const Bytes>(large);
      ASSERT_TRUE(client.SendFrame(std::span(*kept).subspan(4), kept));
      // Closes without a turn of the loop in between, so the link goes while the frame is still on
      // its way through sealing and writing.
      client.ForceCloseAll();
    } else {
      // The test's client sends the first half of the frame, then goes.
      ASSERT_TRUE(link.Listen(0));
      link.SealFor(&peer, toClient, toServer);
      net::StreamCipher cipher(toServer, toClient);
      Bytes stream = SealedRecords(cipher, Bytes(FileLink::ProofLabel.begin(), FileLink::ProofLabel.end()));
      const Bytes records = SealedRecords(cipher, large);
      stream.insert(stream.end(), records.begin(), records.begin() + static_cast<std::ptrdiff_t>(records.size() / 2));
      RawSocket raw;
      ASSERT_TRUE(raw.Connect(link.ListeningPort()));
      raw.Write(stream.data(), stream.size(), [&] { loop.PollSockets(1); });
      // Half of the frame was sent, so more than a third can be reached while the frame can never
      // be complete. The block then ends and closes the socket.
      ASSERT_TRUE(Pump([&] { return link.Received(0) > static_cast<std::int32_t>(FileLink::BufferSize / 3); }));
    }
    // The server has to notice the loss before the next session is set up, or its old connection
    // would still count as the link.
    ASSERT_TRUE(Pump([&] { return !link.Connected(); }));
    EXPECT_TRUE(frames.empty());
    // The next link, on the same buffers, carries the frame whole, once.
    ASSERT_TRUE(Connect(true));
    const auto kept = std::make_shared<const Bytes>(large);
    ASSERT_TRUE(client.SendFrame(std::span(*kept).subspan(4), kept));
    ASSERT_TRUE(Pump([&] { return !frames.empty(); }));
    // Bytes or records left over from the closed link would show as a second frame or as a damaged
    // one.
    Settle();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0] == message);
    EXPECT_TRUE(link.Connected());
    client.ForceCloseAll();
    link.StopListening();
  }
}

TEST_F(SealedLinkTest, TheBytesOfASealedLinkHoldNoneOfItsPlaintext) {
  // The server's end is the test's: it reads what crosses, and opens it with the keys.
  RawSocket listener;
  const std::uint16_t port = listener.Listen();
  ASSERT_NE(port, 0);
  client.SealFor(&serverPeer, toServer, toClient);
  client.Connect(inet_addr("127.0.0.1"), port);
  ASSERT_TRUE(Pump([&] { return client.Connected(); }));
  RawSocket server;
  ::close(server.fd);
  server.fd = ::accept(listener.fd, nullptr, nullptr);

  const std::string secret = "hunter2 correct horse battery staple ";
  // The first 4 bytes are the kind, 6 in little-endian order. The phrase of 37 characters then
  // follows 8108 times, which makes 300000 bytes exactly.
  Bytes message(4, 0);
  message[0] = 6;
  while (message.size() < 300000) message.insert(message.end(), secret.begin(), secret.end());
  Bytes capture;
  std::vector<std::uint8_t> chunk(1 << 16);
  auto readUntil = [&](std::size_t bytes) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (capture.size() < bytes && std::chrono::steady_clock::now() < end) {
      loop.PollSockets(0);
      const ssize_t read = ::recv(server.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
      if (read > 0) capture.insert(capture.end(), chunk.begin(), chunk.begin() + read);
    }
    return capture.size();
  };
  // The frame twice: copied while the proof still waits, then from where its keeper holds
  // it once nothing waits. The proof, then each frame in 5 records.
  const std::size_t frameBytes = message.size() + 4 + 5 * 20;
  ASSERT_TRUE(client.SendFrame(message));
  // The proof has 36 bytes. The frame has 300000 of message, 4 of length and 20 more for each of
  // its 5 records: 300104, so 300140 in all.
  ASSERT_EQ(readUntil(36 + frameBytes), 36 + frameBytes);
  // The queue must be empty first, so that the second frame can go straight from the keeper's
  // buffer.
  ASSERT_EQ(client.QueuedBytes(0), 0u);
  ASSERT_TRUE(client.SendFrame(message, std::make_shared<int>()));
  ASSERT_EQ(readUntil(36 + 2 * frameBytes), 36 + 2 * frameBytes);
  const std::uint32_t frameLength = static_cast<std::uint32_t>(message.size() + 4);
  const std::string lengthBytes(reinterpret_cast<const char*>(&frameLength), 4);
  // The frame's length, 300004, is looked for too: only the lengths of the records may cross in
  // the clear, not where a frame begins or how long it is.
  for (const std::string& needle : {secret.substr(0, 8), std::string("Tandrel data lin"), lengthBytes})
    EXPECT_EQ(std::search(capture.begin(), capture.end(), needle.begin(), needle.end()), capture.end()) << needle;
  // And it is the stream: the proof, then the frame (its length, then the message).
  net::StreamCipher open(toClient, toServer);
  Bytes stream;
  for (std::size_t at = 0; at < capture.size();) {
    // Three bytes of the little-endian length are enough, because a record is far below 2^24
    // bytes. The check that follows bounds it before it is used to cut the span.
    const std::size_t length = capture[at] | capture[at + 1] << 8 | capture[at + 2] << 16;
    ASSERT_LE(length, FileLink::MaxRecordPlaintext + net::StreamCipher::Overhead);
    // Opened in the order of arrival, because the cipher takes the records in sequence.
    const auto plaintext = open.Open(std::span(capture).subspan(at + 4, length));
    ASSERT_TRUE(plaintext.has_value()) << at;
    stream.insert(stream.end(), plaintext->begin(), plaintext->end());
    at += 4 + length;
  }
  Bytes expectedStream(FileLink::ProofLabel.begin(), FileLink::ProofLabel.end());
  // Both ways of sending, copied and from the keeper, must give the same plaintext stream, with no
  // trace of where the records were cut.
  for (int frame = 0; frame < 2; ++frame) {
    expectedStream.insert(expectedStream.end(), lengthBytes.begin(), lengthBytes.end());
    expectedStream.insert(expectedStream.end(), message.begin(), message.end());
  }
  EXPECT_TRUE(stream == expectedStream);
}

}  // namespace
}  // namespace tandrel::files
