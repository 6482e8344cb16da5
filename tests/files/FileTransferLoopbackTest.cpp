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

}  // namespace
}  // namespace tandrel::files
