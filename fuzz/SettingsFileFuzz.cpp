// Feeds arbitrary settings files to the settings reader and to the loading of the settings
// store. Every value of the file can be asked for in every type without harm, a text never
// holds a line end, and what loading makes of any file settles: a file the store saved
// loads whole and is saved again unchanged, and a file it cannot use is kept unchanged.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "app/SettingsFile.h"
#include "app/SettingsStore.h"
#include "core/Log.h"
#include "core/RunState.h"
#include "platform/fake/FakePlatform.h"

namespace {

using namespace tandrel;

void Require(bool condition) {
  if (!condition) std::abort();
}

struct Folder {
  Folder() {
    // Memory-backed where there is such a place: a save flushes the file to its disk.
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    path = (base / ("tandrel-settings-fuzz-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(path);
    system.settingsFolder = path;
  }
  std::string path;
  platform::fake::FakeSystem system;
  platform::fake::FakeLoop loop;
  core::Log log{nullptr};
};

std::string Contents(const std::string& path) {
  const app::FileReadResult file = app::ReadSettingsFile(path);
  Require(file.outcome == app::FileReadOutcome::Read);
  return file.contents;
}

// Loads what the folder holds into a fresh run state and saves it; the file saved.
// `whole`: loading read every value, so nothing was left to save.
std::string LoadAndSave(Folder& folder, bool& whole) {
  core::RunState state;
  app::SettingsStore store(state, folder.system, folder.loop, folder.log);
  store.LoadSettings();
  whole = !state.SettingsChanged;
  state.SettingsChanged = true;
  store.SaveSettings();
  store.WaitForSaves();  // written off the loop's thread
  Require(!state.SettingsChanged);
  return Contents(store.FilePath());
}

void AskEverything(std::string_view text) {
  const app::SettingsValues values = app::SettingsValues::Parse(text);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos) {
      const std::string_view name = line.substr(0, equals);
      Require(values.Has(name) == (values.TypeOf(name) != app::SettingsValues::Type::Missing));
      (void)values.ReadDword(name);
      (void)values.ReadBinary(name);
      if (const auto value = values.ReadText(name)) Require(value->find('\n') == std::string::npos);
      if (const auto whole = values.Line(name)) Require(whole->find('\n') == std::string::npos);
    }
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Folder* folder = new Folder;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  AskEverything(text);

  const std::string file = folder->path + "/settings.conf";
  const std::string keptAside = file + ".unreadable";
  std::filesystem::remove(keptAside);  // an earlier input's
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  // The first save may differ from what a later one makes of it: values that are stored
  // with one meaning at the first start and another once loaded. From the second on, a
  // saved file loads whole and saves as it was. A file loading cannot use is kept aside
  // exactly as it was.
  bool whole = false;
  LoadAndSave(*folder, whole);
  if (std::filesystem::exists(keptAside)) {
    std::ifstream in(keptAside, std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Require(kept == text);
  }
  const std::string second = LoadAndSave(*folder, whole);
  Require(whole);
  const std::string third = LoadAndSave(*folder, whole);
  Require(whole);
  Require(second == third);
  return 0;
}
