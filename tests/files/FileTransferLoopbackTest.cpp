// Two whole programs in one process over real ENet on loopback: a folder tree dropped on
// the client's overlay arrives in the folder the server's user chose, byte for byte, with
// its dates.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/Computer.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"

namespace tandrel::files {
namespace {

namespace fs = std::filesystem;

std::vector<char> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

std::time_t ModifiedAt(const fs::path& path) {
  struct stat facts {};
  return ::stat(path.c_str(), &facts) == 0 ? facts.st_mtim.tv_sec : -1;
}

TEST(FileTransferProgramTest, ATreeArrivesWholeWithItsDates) {
  testing::TempFolder folder;
  testing::TempFolder source;
  testing::TempFolder target;
  const fs::path tree = source.Path() / "tree";
  fs::create_directories(tree / "empty");
  fs::create_directories(tree / "sub");
  std::ofstream(tree / "zero.bin").close();
  {
    std::mt19937 random(7);
    std::vector<char> big(8388608 + 12345);
    for (char& byte : big) byte = static_cast<char>(random());
    std::ofstream(tree / "sub" / "big.bin", std::ios::binary).write(big.data(), static_cast<std::streamsize>(big.size()));
  }
  std::ofstream(tree / "sub" / "Grüße, 東京.txt") << "non-ASCII";
  const std::vector<fs::path> files = {"zero.bin", "sub/big.bin", "sub/Grüße, 東京.txt"};
  const std::time_t then = 1588748890;  // an even second in 2020
  for (const fs::path& file : files) {
    const timespec times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree / file).c_str(), times, 0), 0);
  }

  const std::uint16_t port = testing::FreePort();
  const app::CommandLine serverOptions = testing::ServerOptions(port);
  const app::CommandLine clientOptions = testing::ClientOptions(port);
  testing::Computer server(folder / "server", serverOptions, [&](platform::fake::FakePlatform& p) {
    p.dialogs.script.push_back({true, {}});
    p.transferDialogs.folderScript.push_back({true, target.Path().string(), {}});
  });
  testing::Computer client(folder / "client", clientOptions);
  client.Run([&] { client.App().GetConnection().ActionConnectExecute(); });
  ASSERT_TRUE(server.WaitFor([](app::App& app) { return app.State().HandshakeDone; }));
  ASSERT_TRUE(client.WaitFor([](app::App& app) { return app.State().HandshakeDone; }));

  client.Run([&] { client.Platform().overlay.handlers.DropFiles({tree.string()}); });
  ASSERT_TRUE(server.WaitFor([](app::App& app) { return app.State().Transfer.ReceivingFiles; }));
  // The files are answered as they arrive and placed under their names afterwards: the
  // progress window closes when they are there, and not before.
  ASSERT_TRUE(server.WaitFor(
      [&](app::App& app) { return !app.State().Transfer.ReceivingFiles && !server.Platform().progress.view.visible; },
      std::chrono::milliseconds(30000)));
  ASSERT_TRUE(client.WaitFor([](app::App& app) {
    return app.State().Transfer.DropList.empty() && !app.Files()->DiskBusy();
  }));

  server.Run([&] {
    EXPECT_EQ(server.Platform().transferDialogs.titles,
              std::vector<std::string>{"Select Target Directory for: tree  ..."});
    EXPECT_EQ(server.Platform().progress.view.filesPosition, 3);
  });
  EXPECT_TRUE(fs::is_directory(target.Path() / "tree" / "empty"));
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    ASSERT_TRUE(fs::exists(target.Path() / "tree" / file));
    EXPECT_EQ(ReadAll(target.Path() / "tree" / file), ReadAll(tree / file));
    EXPECT_EQ(ModifiedAt(target.Path() / "tree" / file), then);
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(target.Path())) ++entries;
  EXPECT_EQ(entries, 6u);  // tree, empty, sub and the three files: no temporary file is left
}

// Both sides log the transfer: the offer, the folder, the end with its counts, the names
// the sender passes over (a long list summed up after a few) and a file the receiver
// writes under a new name.
TEST(FileTransferProgramTest, BothSidesLogTheTransfer) {
  testing::TempFolder folder;
  testing::TempFolder source;
  testing::TempFolder target;
  const fs::path tree = source.Path() / "tree";
  fs::create_directories(tree / "sub");
  std::ofstream(tree / "a.txt") << "new a";
  std::ofstream(tree / "sub" / "b.txt") << "b";
  fs::create_directory_symlink(tree / "sub", tree / "folder-link");
  for (int i = 1; i <= 7; ++i) fs::create_symlink(source.Path() / "gone", tree / ("nowhere-" + std::to_string(i)));
  fs::create_directories(target.Path() / "tree");
  std::ofstream(target.Path() / "tree" / "a.txt") << "old a";

  const std::uint16_t port = testing::FreePort();
  testing::Computer server(folder / "server", testing::ServerOptions(port), [&](platform::fake::FakePlatform& p) {
    p.dialogs.script.push_back({true, {}});
    p.transferDialogs.folderScript.push_back({true, target.Path().string(), {}});
  });
  testing::Computer client(folder / "client", testing::ClientOptions(port));
  client.Run([&] { client.App().GetConnection().ActionConnectExecute(); });
  ASSERT_TRUE(server.WaitFor([](app::App& app) { return app.State().HandshakeDone; }));
  ASSERT_TRUE(client.WaitFor([](app::App& app) { return app.State().HandshakeDone; }));
  server.Run([&] { server.App().State().FileOverwrite = 2; });  // a new name for a.txt
  const std::string serverLabel = server.Run([&] { return server.App().State().UserLabel; });
  const std::string clientLabel = client.Run([&] { return client.App().State().UserLabel; });

  // The transfer is over in moments: its ends are seen in the logs.
  auto logged = [](const std::string& start) {
    return [start](app::App& app) {
      for (const std::string& line : app.GetLog().Lines())
        if (line.rfind(start, 0) == 0) return !app.Files()->Busy() && !app.Files()->DiskBusy();
      return false;
    };
  };
  client.Run([&] { client.Platform().overlay.handlers.DropFiles({tree.string()}); });
  ASSERT_TRUE(server.WaitFor(logged("Received "), std::chrono::milliseconds(30000)));
  ASSERT_TRUE(client.WaitFor(logged("Sent ")));
  EXPECT_EQ(ReadAll(target.Path() / "tree" / "a copy 2.txt"), std::vector<char>({'n', 'e', 'w', ' ', 'a'}));

  // The lines of the transfer, in order; a line ending in '*' is matched up to there.
  auto transferLines = [](testing::Computer& computer) {
    std::vector<std::string> lines;
    computer.Run([&] {
      bool started = false;
      for (const std::string& line : computer.App().GetLog().Lines()) {
        started = started || line.rfind("Offer", 0) == 0;
        if (started) lines.push_back(line);
      }
    });
    return lines;
  };
  auto expectLines = [](const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& want = expected[i];
      if (!want.empty() && want.back() == '*')
        EXPECT_EQ(lines[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1));
      else
        EXPECT_EQ(lines[i], want);
    }
  };
  expectLines(transferLines(client),
              {"Offering 2 files in 2 folders (6 bytes) to " + serverLabel,
               "Not sent (a link to a folder): tree/folder-link",
               "Not sent (a link that leads nowhere): tree/nowhere-1, tree/nowhere-2, tree/nowhere-3, "
               "tree/nowhere-4, tree/nowhere-5 and 2 more",
               "Sent 2 files (6 bytes) to " + serverLabel + " in *"});
  expectLines(transferLines(server),
              {"Offered by " + clientLabel + ": 2 files",
               "Receiving 2 files into " + target.Path().string() + "/",
               "Received 2 files (6 bytes) from " + clientLabel + " in *",
               "Written under a new name: tree/a.txt as tree/a copy 2.txt"});
}

}  // namespace
}  // namespace tandrel::files
