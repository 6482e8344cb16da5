// Saves killed part way: a process that saves the settings over and over, each save
// differing from the one before, is killed with SIGKILL at a random moment. The file is
// then always one whole save, the old or the new, never a mixture, a cut or nothing; and
// the next start loads it and clears the temporary files the killed save left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "app/SettingsStore.h"
#include "core/Log.h"
#include "platform/fake/FakePlatform.h"

namespace tandrel::app {
namespace {

namespace fs = std::filesystem;

std::string ContentsOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The settings of save number `n`: the edge band and the address change with it, the
// address's length too, so a file cut short or mixed from two saves shows.
core::RunState SaveNumber(std::uint32_t n) {
  core::RunState state;
  state.ScreenDiagonal = core::ComputeScreenDiagonal(1920, 1080);
  state.ConnectID = 4242;
  state.Percentage = static_cast<std::int32_t>(n % 90) + 1;
  state.Connectto = "10.0.0." + std::to_string(n % 250) + std::string(n % 7, 'x');
  state.SettingsChanged = true;
  return state;
}

TEST(SettingsCrash, AKilledSaveLeavesTheOldOrTheNewFileWhole) {
  std::string pattern = (fs::temp_directory_path() / "tandrel-settings-crash-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  platform::fake::FakePlatform platform;
  core::Log log(nullptr);
  platform.system.settingsFolder = (root / "tandrel").string();
  platform.system.primaryMonitor = {1920, 1080};
  platform.system.virtualDesktop = {0, 0, 1920, 1080};
  fs::create_directories(platform.system.settingsFolder);
  const fs::path file = fs::path(platform.system.settingsFolder) / "settings.conf";

  // The whole save a file claims to be, written afresh beside it: its edge band and its
  // address name the save's number.
  platform::fake::FakePlatform side;
  side.system.primaryMonitor = platform.system.primaryMonitor;
  side.system.virtualDesktop = platform.system.virtualDesktop;
  side.system.settingsFolder = (root / "whole").string();
  fs::create_directories(side.system.settingsFolder);
  auto wholeSaveLike = [&](const std::string& stored) -> std::string {
    const std::string bandLine = "\nPercentage=dword:", addressLine = "\nConnectto=sz:10.0.0.";
    const auto percentage = stored.find(bandLine);
    const auto address = stored.find(addressLine);
    if (percentage == std::string::npos || address == std::string::npos) return {};
    const int band = std::atoi(stored.c_str() + percentage + bandLine.size());
    const std::size_t from = address + addressLine.size(), lineEnd = stored.find('\n', from);
    if (lineEnd == std::string::npos) return {};
    const std::string rest = stored.substr(from, lineEnd - from);
    const std::size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
    if (digits == 0 || rest.find_first_not_of('x', digits) != std::string::npos) return {};
    const int last = std::atoi(rest.c_str());
    const int xs = static_cast<int>(rest.size() - digits);
    for (std::uint32_t n = 0; n < 90 * 250 * 7; ++n) {
      if (static_cast<int>(n % 90) + 1 != band || static_cast<int>(n % 250) != last || static_cast<int>(n % 7) != xs)
        continue;
      core::RunState state = SaveNumber(n);
      SettingsStore(state, side.system, side.loop, log).SaveSettings();
      return ContentsOf(fs::path(side.system.settingsFolder) / "settings.conf");
    }
    return {};
  };
  {
    core::RunState first = SaveNumber(0);
    SettingsStore(first, platform.system, platform.loop, log).SaveSettings();
  }

  std::mt19937 random(1234);
  int killedMidWay = 0;
  constexpr int Runs = 100;
  for (int run = 0; run < Runs; ++run) {
    const pid_t saver = ::fork();
    ASSERT_GE(saver, 0);
    if (saver == 0) {
      for (std::uint32_t n = 1;; ++n) {
        core::RunState state = SaveNumber(n);
        SettingsStore(state, platform.system, platform.loop, log).SaveSettings();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 20000));
    ::kill(saver, SIGKILL);
    int status = 0;
    ::waitpid(saver, &status, 0);

    const std::string stored = ContentsOf(file);
    ASSERT_EQ(stored, wholeSaveLike(stored)) << "run " << run << ": the file is no whole save:\n" << stored;
    std::size_t temporaries = 0;
    for (const auto& entry : fs::directory_iterator(platform.system.settingsFolder))
      temporaries += entry.path().filename() != "settings.conf" && entry.path().filename() != "identity.key";
    killedMidWay += temporaries > 0;

    // The next start reads it back and leaves no temporary file.
    core::RunState loaded;
    loaded.ScreenDiagonal = core::ComputeScreenDiagonal(1920, 1080);
    SettingsStore(loaded, platform.system, platform.loop, log).LoadSettings();
    EXPECT_EQ(loaded.ConnectID, 4242u);
    for (const auto& entry : fs::directory_iterator(platform.system.settingsFolder))
      EXPECT_TRUE(entry.path().filename() == "settings.conf" || entry.path().filename() == "identity.key")
          << "run " << run << ": " << entry.path().filename();
  }
  std::printf("CRASH settings: %d runs, %d killed with a save's temporary file open, file whole every time\n", Runs,
              killedMidWay);
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace tandrel::app
