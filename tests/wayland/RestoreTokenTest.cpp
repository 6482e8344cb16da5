// The kept answer to the remote-desktop question: only its user may read it, and what is
// not a token in the file is taken for none.
#include "platform/linux/wayland/RestoreToken.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/TempFolder.h"

namespace tandrel::platform::wayland {
namespace {

TEST(RestoreToken, IsKeptForItsUserAloneAndReadBackAsWritten) {
  testing::TempFolder folder;
  EXPECT_EQ(LoadRestoreToken(folder.Path().string()), "");
  const std::string token = "0f6a3f9c-5c1e-4d7e-9a57-2f7c1f0b8e11";
  ASSERT_TRUE(SaveRestoreToken(folder.Path().string(), token));
  EXPECT_EQ(LoadRestoreToken(folder.Path().string()), token);
  struct stat info {};
  ASSERT_EQ(stat((folder / RestoreTokenFileName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A new answer replaces the old one whole; an empty one forgets it.
  ASSERT_TRUE(SaveRestoreToken(folder.Path().string(), "second"));
  EXPECT_EQ(LoadRestoreToken(folder.Path().string()), "second");
  ASSERT_TRUE(SaveRestoreToken(folder.Path().string(), ""));
  EXPECT_FALSE(std::filesystem::exists(folder / RestoreTokenFileName));
}

TEST(RestoreToken, WhatIsNoTokenIsTakenForNone) {
  struct Case {
    const char* name;
    std::string text;
    std::string loaded;
  };
  const Case cases[] = {
      {"a line end after it", "abc-123\n", "abc-123"},
      {"a space inside", "abc 123\n", ""},
      {"a control character", std::string("abc\x01", 4), ""},
      {"more than 512 bytes", std::string(513, 'a'), ""},
      {"512 bytes", std::string(512, 'a'), std::string(512, 'a')},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    testing::TempFolder folder;
    std::ofstream(folder / RestoreTokenFileName, std::ios::binary) << c.text;
    EXPECT_EQ(LoadRestoreToken(folder.Path().string()), c.loaded) << c.name;
  }
  testing::TempFolder folder;
  EXPECT_FALSE(SaveRestoreToken(folder.Path().string(), "two words")) << "a token that could not be read back";
}

}  // namespace
}  // namespace tandrel::platform::wayland
