// The temporary files of receives that never finished: a receive into a folder removes
// those of ours that nobody writes any more (their writer crashed), and leaves alone the
// one another receive is writing right now and every file that is not ours.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/posix/PosixFileStore.h"
#include "support/TempFolder.h"

namespace tandrel::platform::posix {
namespace {

namespace fs = std::filesystem;

TEST(PartFileCleanup, OnlyTemporaryFilesNobodyWritesAreRemoved) {
  testing::TempFolder target;
  const fs::path crashed = target.Path() / ".tandrel-part-4242-00000000000000aa";
  const fs::path writing = target.Path() / ".tandrel-part-4343-00000000000000bb";
  const fs::path notOurs = target.Path() / "tandrel-part-notes.txt";
  for (const fs::path& file : {crashed, writing, notOurs}) std::ofstream(file) << "bytes";
  fs::create_directory(target.Path() / ".tandrel-part-folder");
  // Another receive holds its temporary file open and locked, as a writer does.
  const int writer = ::open(writing.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);

  PosixFileStore store;
  auto folder = store.OpenTarget(target.Path().string());
  ASSERT_NE(folder, nullptr);
  std::string error;
  auto part = folder->CreatePart({"arriving.bin"}, error);
  ASSERT_NE(part, nullptr) << error;

  EXPECT_FALSE(fs::exists(crashed)) << "the leftover of a crashed receive stayed";
  EXPECT_TRUE(fs::exists(writing)) << "a file being written was removed";
  EXPECT_TRUE(fs::exists(notOurs));
  EXPECT_TRUE(fs::is_directory(target.Path() / ".tandrel-part-folder"));

  // The new receive's own temporary file is locked too: a second receive into the same
  // folder (another program) leaves it alone.
  PosixFileStore other;
  auto second = other.OpenTarget(target.Path().string());
  ASSERT_NE(second, nullptr);
  auto secondPart = second->CreatePart({"other.bin"}, error);
  ASSERT_NE(secondPart, nullptr) << error;
  std::size_t temporaries = 0;
  for (const auto& entry : fs::directory_iterator(target.Path()))
    temporaries += entry.path().filename().string().rfind(PartFilePrefix, 0) == 0 && entry.is_regular_file();
  EXPECT_EQ(temporaries, 3u) << "the writing one, ours and the second's";
  ::close(writer);
}

}  // namespace
}  // namespace tandrel::platform::posix
