// Two whole programs in one process over real ENet and TCP on loopback: file data on the
// data link, the link refused to a stranger, and the link lost in the middle of a file.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/Computer.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"

namespace tandrel::files {
namespace {

namespace fs = std::filesystem;
using testing::Computer;

// Reads the file byte for byte, without skipping white space. A file that cannot be opened gives
// an empty vector rather than an error, so a missing target fails the comparison with a source
// that has content.
std::vector<char> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// The bytes depend on the seed alone, since the standard fixes the output of mt19937. Each byte is
// the low 8 bits of one draw.
void WriteRandom(const fs::path& path, std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<char> bytes(size);
  for (char& byte : bytes) byte = static_cast<char>(random());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before a program opens it.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Counts files and folders at every depth, so a temporary file left behind in a subfolder is
// counted too.
std::size_t EntriesIn(const fs::path& folder) {
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(folder)) ++entries;
  return entries;
}

// A server and a client connected and admitted; each answers its folder dialogs with its
// own target folder.
struct Pair {
  explicit Pair(const std::string& clientAddress = {}) {
    const app::CommandLine serverOptions = testing::ServerOptions(port);
    const app::CommandLine clientOptions = testing::ClientOptions(port);
    server = std::make_unique<Computer>(folder / "server", serverOptions, [this](platform::fake::FakePlatform& p) {
      p.dialogs.script.push_back({true, {}});
      for (int i = 0; i < 4; ++i) p.transferDialogs.folderScript.push_back({true, serverTarget.Path().string(), {}});
    });
    client = std::make_unique<Computer>(folder / "client", clientOptions, [this](platform::fake::FakePlatform& p) {
      for (int i = 0; i < 4; ++i) p.transferDialogs.folderScript.push_back({true, clientTarget.Path().string(), {}});
    });
    // Set before Connect, so the link has its source address by the time it dials. An empty
    // argument leaves the link's default.
    if (!clientAddress.empty()) client->Run([&] { client->App().Link().SetLocalAddress(clientAddress); });
  }
  // The client starts the connection and both sides must report the handshake done. The TCP link
  // is not waited for here: a test that needs it also waits for its log lines.
  bool Connect() {
    client->Run([&] { client->App().GetConnection().ActionConnectExecute(); });
    return server->WaitFor([](app::App& app) { return app.State().HandshakeDone; }) &&
           client->WaitFor([](app::App& app) { return app.State().HandshakeDone; });
  }
  // Drops `path` on `from`'s overlay and waits for the end of the transfer: the sender
  // clears its list only after the receiver has answered the last piece, once written.
  static bool Send(Computer& from, Computer& to, const fs::path& path) {
    from.Run([&] { from.Platform().overlay.handlers.DropFiles({path.string()}); });
    // DiskBusy is checked on both sides, so the target file can be read as soon as this returns
    // true. The sender gets 60 s because the files run to 20 MB.
    return from.WaitFor([](app::App& app) { return app.State().Transfer.DropList.empty() && !app.Files()->DiskBusy(); },
                        std::chrono::milliseconds(60000)) &&
           to.WaitFor([](app::App& app) { return !app.State().Transfer.ReceivingFiles && !app.Files()->DiskBusy(); });
  }
  // T is named by the caller and F is deduced. The result leaves Run as a T, so a counter read
  // this way is a snapshot.
  template <typename T, typename F>
  static T On(Computer& computer, F read) {
    return computer.Run([&] { return read(computer.App()); });
  }

  // The folders are declared before the computers and so are destroyed after them: neither program
  // outlives the folders it works in.
  testing::TempFolder folder;
  testing::TempFolder serverTarget;
  testing::TempFolder clientTarget;
  // Both command lines are built from this port, so it has to be initialised before the
  // constructor body runs. The TCP link listens on the same number as the ENet host.
  const std::uint16_t port = testing::FreePort();
  std::unique_ptr<Computer> server;
  std::unique_ptr<Computer> client;
};

// 20000000 bytes are two chunks of 8388608 and a rest of 3222784, hence three frames. The rest
// travels as 3222812 bytes, 28 more than its data.
TEST(FileLinkProgramTest, ALargeFileTravelsAsThreeFramesBothWays) {
  testing::TempFolder source;
  const fs::path file = source.Path() / "big.bin";
  WriteRandom(file, 20000000, 3);
  Pair pair;
  ASSERT_TRUE(pair.Connect());
  // Both ends must have the link before the first drop; without it the file would go on
  // ChannelFile and the frame counts would stay at 0.
  ASSERT_TRUE(pair.client->WaitForLine("TCP connected to server: 127.0.0.1"));
  ASSERT_TRUE(pair.server->WaitForLine("TCP connected to client: 127.0.0.1"));

  struct Way {
    const char* name;
    Computer& from;
    Computer& to;
    fs::path target;
  };
  const Way ways[] = {{"client to server", *pair.client, *pair.server, pair.serverTarget.Path()},
                      {"server to client", *pair.server, *pair.client, pair.clientTarget.Path()}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // The counters are compared as differences, because the same pair of links serves both
    // directions.
    const auto sentBefore = Pair::On<std::uint64_t>(way.from, [](app::App& app) { return app.Link().FramesSent(); });
    const auto takenBefore =
        Pair::On<std::uint64_t>(way.to, [](app::App& app) { return app.Link().FramesReceived(); });
    ASSERT_TRUE(Pair::Send(way.from, way.to, file));
    EXPECT_EQ(Pair::On<std::uint64_t>(way.from, [](app::App& app) { return app.Link().FramesSent(); }),
              sentBefore + 3);
    EXPECT_EQ(Pair::On<std::uint64_t>(way.to, [](app::App& app) { return app.Link().FramesReceived(); }),
              takenBefore + 3);
    // Each frame counts with its 4 length bytes: 8388640 + path, 8388620 and 3222812.
    EXPECT_EQ(Pair::On<std::int64_t>(way.to, [](app::App& app) { return app.State().Transfer.BytesReceived; }),
              8388640 + 7 + 8388620 + 3222812);
    EXPECT_TRUE(ReadAll(way.target / "big.bin") == ReadAll(file));
    // One entry means that no temporary file stayed beside the finished one.
    EXPECT_EQ(EntriesIn(way.target), 1u);
  }
}

TEST(FileLinkProgramTest, AConnectionFromAnAddressWithoutAnAdmittedPeerIsRefusedAndChannelFileCarries) {
  testing::TempFolder source;
  const fs::path file = source.Path() / "mid.bin";
  WriteRandom(file, 9000000, 4);
  // The client's link comes from another address than its ENet connection.
  Pair pair("127.0.0.3");
  const char* refused = "TCP ERROR No corresponding UDP peer found. Disconnecting now.";
  {
    // Before any handshake, nobody is admitted.
    int early = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(pair.port);
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    // The kernel completes the connection before the program accepts it, so success here says
    // nothing about admission.
    ASSERT_EQ(::connect(early, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    // A well-formed start of a frame: length 16 in little-endian order, matching the 16 bytes
    // sent, then kind 4. The refusal is therefore not about the content.
    const char bytes[16] = {16, 0, 0, 0, 4};
    ::send(early, bytes, sizeof bytes, MSG_NOSIGNAL);
    EXPECT_TRUE(pair.server->WaitForLine(refused));
    ::close(early);
  }
  // The early socket already logged the same refusal. The mark lets the search below start after
  // it, so only a refusal of the client's own link counts.
  pair.server->Run([&] { pair.server->App().GetLog().LogLine("-- mark --"); });
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.server->WaitFor([&](app::App& app) {
    const auto& lines = app.GetLog().Lines();
    auto mark = std::find(lines.begin(), lines.end(), "-- mark --");
    return std::find(mark, lines.end(), refused) != lines.end();
  }));
  ASSERT_TRUE(pair.client->WaitForLine("TCP lost connection to server"));
  for (Computer* computer : {pair.client.get(), pair.server.get()})
    EXPECT_FALSE(Pair::On<bool>(*computer, [](app::App& app) { return app.Link().Connected(); }));

  ASSERT_TRUE(Pair::Send(*pair.client, *pair.server, file));
  EXPECT_TRUE(ReadAll(pair.serverTarget.Path() / "mid.bin") == ReadAll(file));
  ASSERT_TRUE(Pair::Send(*pair.server, *pair.client, file));
  EXPECT_TRUE(ReadAll(pair.clientTarget.Path() / "mid.bin") == ReadAll(file));
  // Both messages of each file went on ChannelFile: counted without length bytes.
  EXPECT_EQ(Pair::On<std::int64_t>(*pair.client, [](app::App& app) { return app.State().Transfer.BytesReceived; }),
            8388636 + 7 + 611392 + 24);
  // Zero frames on both sides show that the data took the other way, not merely that it arrived.
  for (Computer* computer : {pair.client.get(), pair.server.get()}) {
    EXPECT_EQ(Pair::On<std::uint64_t>(*computer, [](app::App& app) { return app.Link().FramesReceived(); }), 0u);
    EXPECT_EQ(Pair::On<std::uint64_t>(*computer, [](app::App& app) { return app.Link().FramesSent(); }), 0u);
  }
}

TEST(FileLinkProgramTest, TheLinkLostInTheMiddleOfAFileResetsBothSidesAndLeavesNoPartialFile) {
  testing::TempFolder source;
  const fs::path file = source.Path() / "long.bin";
  // Ten full chunks and 5 bytes, so plenty of the file is still to come when the link is cut after
  // the second frame.
  WriteRandom(file, 10 * 8388608 + 5, 5);
  Pair pair;
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.server->WaitForLine("TCP connected to client: 127.0.0.1"));
  ASSERT_TRUE(pair.client->WaitForLine("TCP connected to server: 127.0.0.1"));

  pair.client->Run([&] { pair.client->Platform().overlay.handlers.DropFiles({file.string()}); });
  bool midway = false;
  ASSERT_TRUE(pair.server->WaitFor(
      [&](app::App& app) {
        // The cut is made inside the condition itself, in the same call that sees the second
        // frame, so no further wait lies between the two.
        if (app.Link().FramesReceived() < 2) return false;
        // Recorded before the cut, which would otherwise end the transfer it asks about. The
        // shutdown leaves the descriptor open, so the link still has it to close.
        midway = app.State().Transfer.ReceivingFiles;
        ::shutdown(app.Link().SlotSocket(0), SHUT_RDWR);  // the wire is cut here
        return true;
      },
      std::chrono::milliseconds(30000), std::chrono::microseconds(500)));
  ASSERT_TRUE(midway) << "the file was through before the link could be cut";
  ASSERT_TRUE(pair.server->WaitForLine("TCP lost connection to client: 127.0.0.1"));
  ASSERT_TRUE(pair.client->WaitForLine("TCP lost connection to server"));
  ASSERT_TRUE(pair.server->WaitFor(
      [](app::App& app) { return !app.State().Transfer.ReceivingFiles && !app.Files()->DiskBusy(); }));
  // The sender has to drop what it had not sent as well; a file still queued here would get mixed
  // up with the next transfer.
  ASSERT_TRUE(pair.client->WaitFor([](app::App& app) {
    return app.State().Transfer.FilesLeft == 0 && !app.Files()->OutgoingFilesRemain() && !app.Files()->DiskBusy();
  }));
  EXPECT_EQ(EntriesIn(pair.serverTarget.Path()), 0u);  // no file, no temporary file

  // The next transfer goes on ChannelFile.
  const fs::path small = source.Path() / "small.bin";
  WriteRandom(small, 100000, 6);
  // Also shows that the reset left both sides able to start and finish a new transfer.
  ASSERT_TRUE(Pair::Send(*pair.client, *pair.server, small));
  EXPECT_TRUE(ReadAll(pair.serverTarget.Path() / "small.bin") == ReadAll(small));
  EXPECT_EQ(EntriesIn(pair.serverTarget.Path()), 1u);
}

}  // namespace
}  // namespace tandrel::files
