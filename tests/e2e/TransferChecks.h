// What the fault and crash scenarios share: a server and its client driven across the
// edge and back, the data they move (a large file, a tree of many small files, a large
// clipboard) and the checks made on what arrived: byte-identical, or nothing at all under
// a final name.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "e2e/Harness.h"

namespace tandrel::e2e {

namespace fs = std::filesystem;

// How long a program takes to give up a peer that went silent: 3 to 6 s after the last
// datagram it heard (the program's loss timeouts), and a reconnect on top of it where a
// scenario waits for one; generous for a busy machine.
inline constexpr std::chrono::seconds LossDetectionTime{20};
// A key held by a peer that died is let go once the loss is noticed: at most 6 s, and a
// margin for a busy machine.
inline constexpr std::chrono::seconds KeyReleaseTime{9};

inline const char* const ProgressCaptionText = "Please wait for file copy to finish";

// A size taken from the environment (the long runs set full sizes), else `fallback`.
inline long SizeFromEnvironment(const char* name, long fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  const long parsed = std::strtol(value, nullptr, 10);
  return parsed > 0 ? parsed : fallback;
}

// A file of `megabytes` random bytes (seeded), dated in the past.
inline void MakeRandomFile(const fs::path& path, long megabytes, unsigned seed) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (long i = 0; i < megabytes; ++i) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

// A tree of `count` small files of different sizes in ten folders.
inline void MakeManyFiles(const fs::path& root, long count, unsigned seed) {
  std::mt19937 random(seed);
  for (long i = 0; i < count; ++i) {
    const fs::path folder = root / ("folder" + std::to_string(i % 10));
    fs::create_directories(folder);
    std::string bytes(static_cast<std::size_t>(random() % 6000), '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(folder / ("file" + std::to_string(i) + ".bin"), std::ios::binary) << bytes;
  }
}

inline bool SameBytes(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::file_size(a, error) != fs::file_size(b, error) || error) return false;
  std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  while (left && right) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (left.gcount() != right.gcount() || std::memcmp(x.data(), y.data(), static_cast<std::size_t>(left.gcount())) != 0)
      return false;
  }
  return !left.bad() && !right.bad();
}

// Every entry below `root` by relative name: "folder", or the file's size.
inline std::map<std::string, std::string> Entries(const fs::path& root) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    // Lexically: a part file may vanish while the walk passes it, and a canonical form would throw.
    const std::string name = it->path().lexically_relative(root).string();
    std::error_code ignored;
    entries[name] = it->is_directory(ignored) ? "folder" : std::to_string(it->file_size(ignored));
  }
  return entries;
}

// Temporary files of a receive in `root`, at any depth.
inline std::vector<std::string> PartFiles(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& [name, kind] : Entries(root))
    if (fs::path(name).filename().string().rfind(".tandrel-part-", 0) == 0) found.push_back(name);
  return found;
}

// What arrived of `original` in `target` (its copy at target / its name): every file
// under a final name is byte-identical to its original, nothing is there that the
// original has not. The number of files whole, and what is wrong in `faults`.
struct Arrival {
  std::size_t whole = 0;
  std::size_t expected = 0;
  std::vector<std::string> faults;
  bool Complete() const { return faults.empty() && whole == expected; }
};
inline Arrival CheckArrival(const fs::path& original, const fs::path& copy) {
  Arrival arrival;
  const bool single = fs::is_regular_file(original);
  const auto wanted = single ? std::map<std::string, std::string>{{"", "file"}} : Entries(original);
  for (const auto& [name, kind] : wanted) arrival.expected += kind != "folder";
  if (!fs::exists(copy)) return arrival;
  const auto present = single ? std::map<std::string, std::string>{{"", "file"}} : Entries(copy);
  for (const auto& [name, kind] : present) {
    if (kind == "folder") continue;
    if (fs::path(name).filename().string().rfind(".tandrel-part-", 0) == 0) continue;  // not a final name
    const fs::path arrived = name.empty() ? copy : copy / name;
    const fs::path source = name.empty() ? original : original / name;
    if (!wanted.contains(name)) {
      arrival.faults.push_back("unexpected " + arrived.string());
    } else if (!SameBytes(source, arrived)) {
      arrival.faults.push_back("partial or wrong under its final name: " + arrived.string());
    } else {
      ++arrival.whole;
    }
  }
  return arrival;
}

// ChooseFolder, given a second go when the dialog came but did not take the typed path
// (a busy machine: the completion list was slow); still false when no dialog came at all.
inline bool ChooseFolderPatiently(VirtualDisplay& display, const std::string& title, const std::string& folder) {
  return ChooseFolder(display, title, folder) || ChooseFolder(display, title, folder);
}

// Drives the pair's input across and back, as the fault and crash scenarios need it
// (each step tries for a while: on a bad network moves and hand-overs get lost).
struct Driver {
  VirtualDisplay& server;
  VirtualDisplay& client;

  bool CrossFromServer() {
    const int width = ConnectedPair::Width, height = ConnectedPair::Height;
    for (int attempt = 0; attempt < 5; ++attempt) {
      MoveTo(server, width / 2, height / 2);
      std::this_thread::sleep_for(150ms);  // past the hold-off of any earlier switch
      MoveTo(server, width - 1, height / 2);
      if (WaitFor([&] { return OverlayShown(server); }, 5s) && WaitUntilForwarding(server, client)) return true;
      ReturnToServer();
    }
    return false;
  }
  // The server's mouse carries the client's pointer onto the client's left edge.
  bool ReturnToServer() {
    for (int i = 0; i < 200 && OverlayShown(server) && !OverlayShown(client); ++i) {
      MoveBy(server, -40, 0);
      WaitFor([&] { return OverlayShown(client) || !OverlayShown(server); }, 100ms);
    }
    return WaitFor([&] { return !OverlayShown(server); }, 10s);
  }
  static bool ProgressShown(VirtualDisplay& display) {
    return !display.FindShownWindows(ProgressCaptionText).empty();
  }
  // Keys and buttons down on either display: none is the rule whenever nobody holds one.
  std::string HeldDown() {
    std::string held;
    for (VirtualDisplay* display : {&server, &client}) {
      char keys[32];
      XQueryKeymap(display->X(), keys);
      for (int code = 0; code < 256; ++code)
        if (keys[code / 8] & (1 << (code % 8))) held += (display == &server ? " server key " : " client key ") + std::to_string(code);
      if (AnyButtonDown(*display)) held += display == &server ? " server button" : " client button";
    }
    return held;
  }
};

}  // namespace tandrel::e2e
