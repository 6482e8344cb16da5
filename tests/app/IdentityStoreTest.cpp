// This installation's identity file beside the settings: made once, readable by its user
// only, read back the same; a damaged or too widely readable file, and a folder that
// refuses it.
#include "app/IdentityStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "app/SettingsStore.h"
#include "platform/fake/FakePlatform.h"
#include "support/TempFolder.h"

namespace tandrel::app {
namespace {

namespace fs = std::filesystem;

const std::string SoundLine =
    "tandrel-identity 1 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
constexpr std::array<std::uint8_t, 32> SoundSecret = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                      11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                                      22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

mode_t ModeOf(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

class IdentityStoreTest : public ::testing::Test {
 protected:
  IdentityStoreTest() { platform.system.settingsFolder = folder / "config/tandrel"; }

  fs::path Folder() const { return platform.system.settingsFolder; }
  fs::path File() const { return Folder() / "identity.key"; }

  // A start as FormCreate makes it: the identity comes with the settings.
  core::RunState Start() {
    core::RunState state;
    state.ScreenDiagonal = core::ComputeScreenDiagonal(1920, 1080);
    SettingsStore(state, platform.system, platform.loop, log).LoadSettings();
    return state;
  }

  void Write(const std::string& contents, mode_t mode = 0600) {
    fs::create_directories(Folder());
    std::ofstream(File(), std::ios::binary | std::ios::trunc) << contents;
    fs::permissions(File(), static_cast<fs::perms>(mode));
  }

  testing::TempFolder folder;
  platform::fake::FakePlatform platform;
  core::Log log{nullptr};
};

// The mode is given when the file is created, not left to the umask: with none at all a
// file made the ordinary way would be readable by everyone.
TEST_F(IdentityStoreTest, MadeOnceReadableByItsOwnerOnlyAndReadBackTheSame) {
  const mode_t umaskBefore = ::umask(0);
  const core::RunState first = Start();
  ::umask(umaskBefore);

  ASSERT_TRUE(first.HaveIdentity);
  EXPECT_EQ(ModeOf(File()), 0600u);
  const std::string contents = testing::ReadFile(File());
  std::smatch hex;
  ASSERT_TRUE(std::regex_match(contents, hex, std::regex("tandrel-identity 1 ([0-9a-f]{64})\n"))) << contents;
  std::string expected;
  for (const std::uint8_t byte : first.IdentitySecret) {
    static constexpr char Digits[] = "0123456789abcdef";
    expected += {Digits[byte >> 4], Digits[byte & 0x0F]};
  }
  EXPECT_EQ(hex[1].str(), expected);
  EXPECT_NE(first.IdentitySecret, (std::array<std::uint8_t, 32>{}));

  const core::RunState second = Start();
  EXPECT_TRUE(second.HaveIdentity);
  EXPECT_EQ(second.IdentitySecret, first.IdentitySecret);
  EXPECT_EQ(testing::ReadFile(File()), contents) << "never made again";
  EXPECT_EQ(std::distance(fs::directory_iterator(Folder()), fs::directory_iterator()), 1)
      << "no temporary file left, nothing else made before the first save";
  EXPECT_EQ(log.LinesLogged(), 0u) << "a sound identity says nothing";

  // Another installation has another identity.
  platform.system.settingsFolder = folder / "other";
  EXPECT_NE(Start().IdentitySecret, first.IdentitySecret);
}

TEST_F(IdentityStoreTest, FileReadableByOthersIsNarrowedToItsOwnerAndKept) {
  for (const mode_t mode : {0644, 0640, 0606, 0660}) {
    SCOPED_TRACE(mode);
    Write(SoundLine, mode);
    const std::size_t logged = log.LinesLogged();
    const core::RunState state = Start();
    EXPECT_TRUE(state.HaveIdentity);
    EXPECT_EQ(state.IdentitySecret, SoundSecret);
    EXPECT_EQ(ModeOf(File()), 0600u);
    EXPECT_EQ(log.LinesLogged(), logged + 1);
    EXPECT_EQ(log.LastLogged(), "The identity file " + File().string() +
                                    " could be read by other users: it is now readable by its owner only");
  }
}

// Whatever stands in the file's place is kept for the user and never overwritten; the
// run goes on with a new identity and says what that means.
TEST_F(IdentityStoreTest, DamagedFileIsKeptAsideAndANewIdentityMade) {
  const struct {
    const char* name;
    std::string contents;
  } cases[] = {
      {"empty", ""},
      {"another header", "tandrel-identity 2 " + SoundLine.substr(19)},
      {"upper-case digits", "tandrel-identity 1 " + std::string(64, 'A') + "\n"},
      {"one digit short", SoundLine.substr(0, SoundLine.size() - 2) + "\n"},
      {"no line end", SoundLine.substr(0, SoundLine.size() - 1)},
      {"a second line", SoundLine + "x\n"},
      {"Windows line end", SoundLine.substr(0, SoundLine.size() - 1) + "\r\n"},
      {"far too large", std::string(8192, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Folder());
    Write(c.contents);
    const std::size_t logged = log.LinesLogged();
    const core::RunState state = Start();

    EXPECT_TRUE(state.HaveIdentity);
    EXPECT_EQ(testing::ReadFile(Folder() / "identity.key.unreadable"), c.contents) << "kept byte for byte";
    EXPECT_TRUE(std::regex_match(testing::ReadFile(File()), std::regex("tandrel-identity 1 [0-9a-f]{64}\n")));
    EXPECT_EQ(ModeOf(File()), 0600u);
    EXPECT_EQ(log.LinesLogged(), logged + 1);
    EXPECT_TRUE(log.LastLogged().starts_with("The identity file " + File().string()));
    EXPECT_TRUE(log.LastLogged().ends_with(": kept as " + File().string() + ".unreadable. This computer has a new "
                                           "identity: the computers it was paired with ask their users again"))
        << log.LastLogged();
    EXPECT_EQ(Start().IdentitySecret, state.IdentitySecret) << "the new one is the one read next time";
  }

  // A folder or a link in its place is kept too; an earlier copy is not replaced.
  fs::remove(File());
  fs::create_directory(File());
  fs::create_symlink(Folder() / "identity.key.unreadable", Folder() / "link");
  EXPECT_TRUE(Start().HaveIdentity);
  EXPECT_TRUE(fs::is_directory(Folder() / "identity.key.unreadable.2"));
  fs::remove(File());
  fs::rename(Folder() / "link", File());
  EXPECT_TRUE(Start().HaveIdentity);
  EXPECT_TRUE(fs::is_symlink(Folder() / "identity.key.unreadable.3"));
  EXPECT_TRUE(fs::is_regular_file(File()) && !fs::is_symlink(File()));
}

TEST_F(IdentityStoreTest, FolderThatRefusesTheFileLeavesTheRunWithoutAnIdentity) {
  // A file where a folder of the path should be stops even a user who may write anywhere.
  std::ofstream(folder / "config") << "not a folder";
  const core::RunState state = Start();
  EXPECT_FALSE(state.HaveIdentity);
  EXPECT_EQ(state.IdentitySecret, (std::array<std::uint8_t, 32>{}));
  const auto line = std::find_if(log.Lines().begin(), log.Lines().end(), [](const std::string& l) {
    return l.starts_with("This computer's identity");
  });
  ASSERT_NE(line, log.Lines().end());
  const std::string& said = *line;
  EXPECT_TRUE(said.starts_with("This computer's identity cannot be stored in " + Folder().string() + " ("))
      << said;
  EXPECT_TRUE(said.ends_with("): this run has no identity and connects without encryption")) << said;
}

}  // namespace
}  // namespace tandrel::app
