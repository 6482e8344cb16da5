// Runs every file of each fuzzer's seed corpus through that fuzzer's entry point, built
// with the ordinary compiler: the fuzzers' checks, and the inputs that once found a fault,
// stay part of every test run without a second build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct FuzzEntry {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

#include "FuzzEntries.inc"

// The fuzzer as the test's output names it, instead of its raw bytes.
void PrintTo(const FuzzEntry& entry, std::ostream* out) { *out << entry.name; }

class ReplayCorpus : public ::testing::TestWithParam<FuzzEntry> {};

TEST_P(ReplayCorpus, EverySeedPassesTheFuzzersChecks) {
  const std::filesystem::path folder = std::filesystem::path(FUZZ_CORPUS) / GetParam().name;
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder << " holds no seeds";
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  std::sort(seeds.begin(), seeds.end());
  ASSERT_FALSE(seeds.empty()) << folder << " holds no seeds";
  for (const std::filesystem::path& seed : seeds) {
    SCOPED_TRACE(seed.string());
    std::ifstream in(seed, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failed check aborts: the test then fails with the seed's name on standard error.
    std::fprintf(stderr, "%s\n", seed.filename().c_str());
    EXPECT_EQ(GetParam().run(bytes.data(), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzzers, ReplayCorpus, ::testing::ValuesIn(FuzzEntries),
                         [](const ::testing::TestParamInfo<FuzzEntry>& info) { return std::string(info.param.name); });

}  // namespace
