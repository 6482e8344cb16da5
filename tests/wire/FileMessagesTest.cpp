// The file transfer messages: their layouts at the sizes that matter, and hostile lengths.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "wire/FileMessages.h"

namespace tandrel::wire {
namespace {

std::uint32_t U32At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);  // little-endian host
  return value;
}

TEST(FileMessages, OfferAndFoldersLayouts) {
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(Encode(FileOffer{2, "Select Target Directory for: a.txt b.txt  ..."}, out));
  EXPECT_EQ(out.size(), 16u + 45u);
  EXPECT_EQ(U32At(out, 0), 1u);
  EXPECT_EQ(U32At(out, 4), 2u);
  EXPECT_EQ(U32At(out, 8), 45u);
  EXPECT_EQ(U32At(out, out.size() - 4), 0u);
  FileOffer offer;
  ASSERT_TRUE(Decode(out, offer));
  EXPECT_EQ(offer.Title, "Select Target Directory for: a.txt b.txt  ...");

  ASSERT_TRUE(Encode(FileFolders{{"tree", "tree\\sub"}, 1}, out));
  EXPECT_EQ(out.size(), 12u + (4 + 8) + (8 + 8));
  EXPECT_EQ(U32At(out, 8), 8u);  // E = path length + 4
  EXPECT_EQ(U32At(out, out.size() - 4), 1u);
  FileFolders folders;
  ASSERT_TRUE(Decode(out, folders));
  EXPECT_EQ(folders.Paths, (std::vector<std::string_view>{"tree", "tree\\sub"}));
  EXPECT_EQ(folders.Counter, 1);

  ASSERT_TRUE(Encode(FileAck{FileKind::Skip, 7}, out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{10, 0, 0, 0, 7, 0, 0, 0}));
  EXPECT_EQ(EncodeFileKindOnly(FileKind::End), (std::vector<std::uint8_t>{9, 0, 0, 0}));
}

TEST(FileMessages, DataMessagesAtTheirSizes) {
  const std::string path = "docs\\r.txt";  // 10 bytes
  std::vector<std::uint8_t> out;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, FileChunkSize}) {
    std::vector<std::uint8_t> data(size, 0x5A);
    ASSERT_TRUE(Encode(FileWhole{3, 0x12345678, path, data, 0x12345678, 0x21}, out));
    EXPECT_EQ(out.size(), 44 + path.size() + size);
    FileWhole whole;
    ASSERT_TRUE(Decode(out, whole)) << size;
    EXPECT_EQ(whole.Path, path);
    EXPECT_EQ(whole.Data.size(), size);
    EXPECT_EQ(whole.Attributes, 0x21u);
    EXPECT_EQ(whole.SecondDate, 0x12345678);
  }
  std::vector<std::uint8_t> tooMuch(FileChunkSize + 1);
  EXPECT_FALSE(Encode(FileWhole{1, 0, path, tooMuch, 0, 0}, out));

  std::vector<std::uint8_t> chunk(FileChunkSize, 1);
  ASSERT_TRUE(Encode(FileFirstChunk{1, 5, path, 3, chunk}, out));
  EXPECT_EQ(out.size(), 28 + path.size() + FileChunkSize);
  FileFirstChunk first;
  ASSERT_TRUE(Decode(out, first));
  EXPECT_EQ(first.ChunkCount, 3);
  ASSERT_TRUE(Encode(FileNextChunk{2, chunk}, out));
  EXPECT_EQ(out.size(), 8 + FileChunkSize);
  ASSERT_TRUE(Encode(FileLastChunk{3, std::span(chunk).first(3222784), 5, 0x20}, out));
  EXPECT_EQ(out.size(), 24u + 3222784u);
  FileLastChunk last;
  ASSERT_TRUE(Decode(out, last));
  EXPECT_EQ(last.Data.size(), 3222784u);
}

TEST(FileMessages, ChunkArithmetic) {
  struct Case {
    std::uint64_t size;
    std::uint64_t chunks;
    std::uint64_t lastChunk;
  };
  const Case cases[] = {
      {8388609, 2, 1},
      {16777216, 2, 8388608},
      {16777217, 3, 1},
      {20000000, 3, 3222784},
      {(std::uint64_t{5} << 30) + 7, 641, 7},  // above 4 GiB: 640 full chunks and 7 bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileChunkCount(c.size), c.chunks) << c.size;
    EXPECT_EQ(c.size - (c.chunks - 1) * FileChunkSize, c.lastChunk) << c.size;
  }
}

// Every length inside a message that does not match the message refuses it whole.
TEST(FileMessages, HostileLengthsAreRefused) {
  std::vector<std::uint8_t> whole;
  const std::vector<std::uint8_t> data(100, 7);
  ASSERT_TRUE(Encode(FileWhole{1, 0, "a.txt", data, 0, 0}, whole));
  std::vector<std::uint8_t> chunk(FileChunkSize, 1);
  std::vector<std::uint8_t> first;
  ASSERT_TRUE(Encode(FileFirstChunk{1, 0, "big.bin", 2, chunk}, first));
  std::vector<std::uint8_t> last;
  ASSERT_TRUE(Encode(FileLastChunk{1, data, 0, 0}, last));
  std::vector<std::uint8_t> folders;
  ASSERT_TRUE(Encode(FileFolders{{"x"}, 1}, folders));
  std::vector<std::uint8_t> offer;
  ASSERT_TRUE(Encode(FileOffer{1, "title"}, offer));

  auto with = [](std::vector<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
    std::memcpy(bytes.data() + at, &value, 4);
    return bytes;
  };
  auto cut = [](std::vector<std::uint8_t> bytes, std::size_t less) {
    bytes.resize(bytes.size() - less);
    return bytes;
  };
  // FileWhole: path length field at 16, size at 20 + E (E = 9 for "a.txt").
  FileWhole w;
  EXPECT_FALSE(Decode(with(whole, 16, 0xFFFFFFFF), w));
  EXPECT_FALSE(Decode(with(whole, 29, 101), w));          // declares more than is there
  EXPECT_FALSE(Decode(with(whole, 29, 99), w));           // declares less than is there
  EXPECT_FALSE(Decode(with(with(whole, 29, 0), 33, 0x80000000), w));  // negative size
  EXPECT_FALSE(Decode(cut(whole, 1), w));
  EXPECT_FALSE(Decode(with(whole, 0, 5), w));             // another kind
  // FileFirstChunk: chunk count at 20 + E (E = 11 for "big.bin").
  FileFirstChunk f;
  EXPECT_FALSE(Decode(with(first, 31, 1), f));
  EXPECT_FALSE(Decode(with(first, 31, 0), f));
  EXPECT_FALSE(Decode(cut(first, 1), f));
  // FileLastChunk: n at 8.
  FileLastChunk l;
  EXPECT_FALSE(Decode(with(last, 8, 0), l));
  EXPECT_FALSE(Decode(with(last, 8, 101), l));
  EXPECT_FALSE(Decode(with(last, 8, FileChunkSize + 1), l));
  // FileNextChunk shorter than a chunk.
  FileNextChunk n;
  EXPECT_FALSE(Decode(cut(first, 100), n));
  // FileFolders: a count that cannot fit, a path that runs into the counter.
  FileFolders d;
  EXPECT_FALSE(Decode(with(folders, 4, 0x40000000), d));
  EXPECT_FALSE(Decode(with(folders, 8, 9), d));
  // FileOffer: a title length past the end.
  FileOffer o;
  EXPECT_FALSE(Decode(with(offer, 8, 1000), o));
  EXPECT_FALSE(Decode(cut(offer, offer.size() - 3), o));
  // Refused decodes leave the output untouched.
  EXPECT_TRUE(w.Path.empty());
  EXPECT_TRUE(d.Paths.empty());
}

}  // namespace
}  // namespace tandrel::wire
