// Loading and saving the settings of a run: defaults, the loading order with its stop at
// the first unreadable value, the values set instead of read, the admitted-client list,
// and saves that write nothing or fail part way.
#include "app/SettingsStore.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "net/Admission.h"
#include "platform/fake/FakePlatform.h"

namespace tandrel::app {
namespace {

namespace fs = std::filesystem;
using core::RunState;

const std::uint32_t Diagonal = core::ComputeScreenDiagonal(1920, 1080);
constexpr int DesktopHeight = 1200;  // taller than the primary monitor, as with two screens

// The border margin is expected to come from the height of the whole desktop, 1200, and not from
// the primary monitor's 1080, so a mix-up of the two shows in the result.
std::int32_t MarginFor(std::int32_t percentage) {
  return core::ComputeBorderMargin(DesktopHeight, percentage);
}

// A public key of 32 bytes counting up from `first`.
std::array<std::uint8_t, 32> KeyOf(std::uint8_t first) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// Every stored value differs from its first-start default, so a value that is not written
// or not read shows.
RunState NonDefaultSettings() {
  RunState s;
  s.ScreenDiagonal = Diagonal;
  s.ConnectID = 0xFFF00001;  // negative as a signed 32-bit number
  s.Percentage = 50;
  s.GreyOut = 99;  // not saved: the spin box is
  s.Panel.SpinEditGreyOut = 35;
  s.ScreenSize = 153;
  s.ClientLeft = true;
  s.ClientRight = false;
  s.IsServer = true;
  s.OnLeft = true;
  s.OnRight = false;
  s.AskClip = 25;
  s.FileOverwrite = 3;
  s.ShareMouse = false;
  s.SkipCustomClip = true;
  s.ShareKey = false;
  s.ShareClip = false;
  s.ShareVideo = true;
  s.AutoConnect = true;
  s.ToldAboutTray = true;
  s.Panel.CheckBoxNonLocal = true;
  s.Panel.CheckBoxNoWait = true;
  s.Connectto = "192.168.7.20";
  s.KnownPeers.count = 2;
  s.KnownPeers.entries[0] = 7;
  s.KnownPeers.entries[1] = 0xDEADBEEF;
  s.KnownPeers.entries[255] = 0x01020304;  // the unused last slot is stored all the same
  s.EncryptedOnly = true;
  s.KnownClientKeys.push_back({KeyOf(0xC1), 0x01020304, "bob@laptop"});
  s.KnownServerKeys.push_back({"192.168.7.20", KeyOf(0x5E)});
  s.SettingsChanged = true;
  return s;
}

// The values loading reads, in its order, each with what the loaded state must hold when
// it was read (the value NonDefaultSettings stored) and when it was not (the default).
using LoadCheck = void (*)(const RunState& loaded, const RunState& stored, bool read);
// The order of the rows matters: ExpectLoaded compares positions in this table to decide which
// values a stopped load still reached. It is the order of loading, not of the file, where idrecord
// comes last. For ClientRight and OnRight the check is inverted because they are stored as false
// and default to true.
const std::pair<std::string_view, LoadCheck> LoadOrder[] = {
    {"idrecord", [](const RunState& l, const RunState&, bool read) {
       EXPECT_EQ(l.KnownPeers.count, read ? 2 : 0);
     }},
    {"ConnectID", [](const RunState& l, const RunState& s, bool read) {
       // A ConnectID that was not read is a newly drawn number, so there is no fixed default to
       // compare with; it must differ from the stored one and must not be zero.
       EXPECT_EQ(l.ConnectID == s.ConnectID, read);
       EXPECT_NE(l.ConnectID, 0u);
     }},
    {"Percentage", [](const RunState& l, const RunState& s, bool read) {
       EXPECT_EQ(l.Percentage, read ? s.Percentage : 80);
     }},
    {"GreyOut", [](const RunState& l, const RunState& s, bool read) {
       // The stored number is the spin box's 35, not the 99 in the state's own GreyOut, so reading
       // back 99 would mean the wrong one was saved.
       EXPECT_EQ(l.GreyOut, read ? s.Panel.SpinEditGreyOut : 10);
     }},
    {"AllowNonlocal", [](const RunState& l, const RunState&, bool read) {
       EXPECT_EQ(l.Panel.CheckBoxNonLocal, read);
     }},
    {"NoWait", [](const RunState& l, const RunState&, bool read) {
       EXPECT_EQ(l.Panel.CheckBoxNoWait, read);
     }},
    {"ClientLeft", [](const RunState& l, const RunState&, bool read) { EXPECT_EQ(l.ClientLeft, read); }},
    {"ClientRight", [](const RunState& l, const RunState&, bool read) { EXPECT_EQ(l.ClientRight, !read); }},
    {"IsServer", [](const RunState& l, const RunState&, bool read) { EXPECT_EQ(l.IsServer, read); }},
    {"OnLeft", [](const RunState& l, const RunState&, bool read) { EXPECT_EQ(l.OnLeft, read); }},
    {"OnRight", [](const RunState& l, const RunState&, bool read) { EXPECT_EQ(l.OnRight, !read); }},
    {"AskClip", [](const RunState& l, const RunState& s, bool read) {
       EXPECT_EQ(l.AskClip, read ? s.AskClip : 70);
     }},
    {"FileOverwrite", [](const RunState& l, const RunState& s, bool read) {
       EXPECT_EQ(l.FileOverwrite, read ? s.FileOverwrite : 1);
     }},
    {"Connectto", [](const RunState& l, const RunState& s, bool read) {
       EXPECT_EQ(l.Connectto, read ? s.Connectto : "0.0.0.0");
     }},
    {"AutoConnect", [](const RunState& l, const RunState&, bool read) { EXPECT_EQ(l.AutoConnect, read); }},
    {"ToldAboutTray", [](const RunState& l, const RunState&, bool read) {
       EXPECT_EQ(l.ToldAboutTray, read);
     }},
};

// Checks a state loaded from the file NonDefaultSettings saved, in which loading stopped at
// `stop` (empty: read to the end) and skipped the value `skipped` (empty: none). Also the
// values set instead of read and those computed.
void ExpectLoaded(const RunState& loaded, std::string_view stop, std::string_view skipped = {}) {
  const RunState stored = NonDefaultSettings();
  // No row has an empty name, so an empty stop finds nothing and stopAt is the end of the table,
  // which makes each value count as passed.
  const auto stopAt = std::find_if(std::begin(LoadOrder), std::end(LoadOrder),
                                   [&](const auto& step) { return step.first == stop; });
  ASSERT_TRUE(stop.empty() || stopAt != std::end(LoadOrder)) << stop;
  const auto passed = [&](std::string_view name) {
    const auto at = std::find_if(std::begin(LoadOrder), std::end(LoadOrder),
                                 [&](const auto& step) { return step.first == name; });
    // The comparison is strict: the value at which loading stopped does not count as passed, and
    // nor do those after it.
    return at < stopAt;
  };
  // A skipped value is passed but not read: it keeps its default while loading goes on behind it.
  const auto wasRead = [&](std::string_view name) { return passed(name) && name != skipped; };
  for (const auto& [name, check] : LoadOrder) {
    SCOPED_TRACE(name);
    check(loaded, stored, wasRead(name));
  }
  // The margin is recomputed after GreyOut, not right after Percentage. When loading stops at
  // GreyOut, Percentage is already 50 while the margin still belongs to 80; when Percentage alone
  // is skipped, the margin is again the one for 80.
  EXPECT_EQ(loaded.BorderMargin,
            MarginFor(passed("GreyOut") && wasRead("Percentage") ? stored.Percentage : 80));
  // These follow how far loading came. ScreenSize is 156 until loading is past NoWait and 153 from
  // then on. ShareVideo turns false once FileOverwrite is passed, although the file says 1.
  EXPECT_EQ(loaded.ScreenSize, passed("NoWait") ? 153 : 156);
  EXPECT_EQ(loaded.ShareVideo, !passed("FileOverwrite"));
  // The file holds 0 for ShareMouse, ShareKey and ShareClip, yet they come back true wherever
  // loading stopped, so what is stored for them has no effect on a start.
  EXPECT_TRUE(loaded.ShareMouse);
  EXPECT_TRUE(loaded.SkipCustomClip);
  EXPECT_TRUE(loaded.ShareKey);
  EXPECT_TRUE(loaded.ShareClip);
  // The metric must match whichever ScreenSize the load ended with, also when it stopped early.
  EXPECT_EQ(loaded.ScreenMetric, static_cast<std::int32_t>(Diagonal / loaded.ScreenSize));
}

// Hex of a stored admitted-client list of `size` bytes: the count, one entry, zeros.
std::string KnownPeersHex(std::int32_t count, std::size_t size) {
  // A well-formed list is 1028 bytes: a four-byte count and 256 entries of four bytes. Other sizes
  // are allowed here so that tests can make lists of the wrong shape; size 0 gives an empty
  // string.
  std::vector<std::uint8_t> bytes(size, 0);
  for (std::size_t i = 0; i < 4 && i < size; ++i) {
    // The count is stored lowest byte first: 256 becomes 00 01 00 00. Going through the unsigned
    // type gives a negative count its two's complement bytes, so -1 becomes ff ff ff ff.
    bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(count) >> (8 * i));
  }
  // This is the lowest byte of the first entry, which therefore reads back as 9 and can be told
  // from a cleared slot.
  if (size > 4) bytes[4] = 9;
  std::string hex;
  for (const std::uint8_t byte : bytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    hex += Digits[byte >> 4];
    hex += Digits[byte & 0x0F];
  }
  return hex;
}

std::string ContentsOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> LinesOf(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(ContentsOf(path));
  // getline splits at '\n' alone and keeps a '\r' in the line; a last line without a line end is
  // still returned.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The settings files in folder: the identity file made beside them at each load is left
// out (IdentityStoreTest has its own cases).
std::vector<std::string> NamesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename() == "identity.key") continue;
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Lowers the largest file this process may write, which stops a write the way a full disk
// does, and binds root as well. SIGXFSZ is ignored meanwhile so the write fails instead.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Ignored before the limit drops: the signal's default action would end the process at the
    // first write beyond the limit.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Only the soft limit is lowered. The hard one stays as it was, so the destructor may raise
    // the soft limit again without special rights. The limit covers the whole process, so an
    // object should live no longer than the save it is meant to stop.
    lowered.rlim_cur = bytes;
    active_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    // Restored after the limit, so there is no moment with the low limit in force and the signal
    // active again.
    std::signal(SIGXFSZ, previous_);
  }
  bool Active() const { return active_; }

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
  bool active_ = false;
};

class SettingsStoreTest : public ::testing::Test {
 protected:
  SettingsStoreTest() {
    std::string pattern = (fs::temp_directory_path() / "tandrel-settings-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    // Neither "config" nor "tandrel" is made here, so the first load in a test meets a missing
    // folder.
    platform.system.settingsFolder = (root_ / "config" / "tandrel").string();
    platform.system.primaryMonitor = {1920, 1080};
    platform.system.virtualDesktop = {0, 0, 3840, DesktopHeight};
  }
  ~SettingsStoreTest() override {
    std::error_code ignored;
    fs::permissions(Folder(), fs::perms::owner_all, ignored);  // after a read-only test
    fs::remove_all(root_, ignored);
  }

  fs::path Folder() const { return platform.system.settingsFolder; }
  fs::path File() const { return Folder() / "settings.conf"; }

  // A new run, as FormCreate loads the settings: its own state, the same folder.
  RunState Load() {
    RunState state;
    state.ScreenDiagonal = Diagonal;
    Load(state);
    return state;
  }
  void Load(RunState& state) { SettingsStore(state, platform.system, platform.loop, log).LoadSettings(); }
  void Save(RunState& state) { SettingsStore(state, platform.system, platform.loop, log).SaveSettings(); }

  void StoreNonDefaults() {
    RunState state = NonDefaultSettings();
    Save(state);
    // A cleared flag is the sign that the save succeeded. A failed ASSERT in a helper leaves the
    // helper alone, and the test that called it runs on.
    ASSERT_FALSE(state.SettingsChanged);
  }

  // Replaces the line of the named value, or removes it when replacement is empty.
  void EditLine(std::string_view name, const std::string& replacement) {
    std::string edited;
    bool found = false;
    for (const std::string& line : LinesOf(File())) {
      // The "=" is part of the match, so a name that merely begins another one does not match it.
      // Text is compared raw, without SettingsValues, which lets tests put in lines the program
      // would never write.
      if (line.starts_with(std::string(name) + "=")) {
        found = true;
        if (!replacement.empty()) edited += replacement + "\n";
      } else {
        edited += line + "\n";
      }
    }
    ASSERT_TRUE(found) << name;
    // Written straight to the file, not through a save, and closed at the end of the statement, so
    // a following Load sees the edited text.
    std::ofstream(File(), std::ios::binary | std::ios::trunc) << edited;
  }

  fs::path root_;
  platform::fake::FakePlatform platform;
  core::Log log{nullptr};
};

TEST_F(SettingsStoreTest, FirstStartUsesTheDefaultsAndCreatesTheFolder) {
  // Loading puts every default back, whatever the state held before.
  RunState state = NonDefaultSettings();
  state.IsServer = state.OnLeft = state.ToldAboutTray = false;  // false from process start
  state.ConnectID = 0;
  state.LeftScreenMetric = state.RightScreenMetric = state.ScreenMetric = 1;
  Load(state);

  EXPECT_EQ(state.Percentage, 80);
  EXPECT_EQ(state.GreyOut, 10);
  EXPECT_EQ(state.AskClip, 70);
  EXPECT_EQ(state.FileOverwrite, 1);
  EXPECT_TRUE(state.ClientRight);
  EXPECT_FALSE(state.ClientLeft);
  EXPECT_TRUE(state.OnRight);
  EXPECT_FALSE(state.IsServer);
  EXPECT_EQ(state.Connectto, "0.0.0.0");
  EXPECT_FALSE(state.AutoConnect);
  EXPECT_TRUE(state.ShareMouse && state.ShareKey && state.ShareClip && state.SkipCustomClip);
  EXPECT_TRUE(state.ShareVideo);
  EXPECT_EQ(state.ScreenSize, 156);
  EXPECT_EQ(state.ScreenMetric, static_cast<std::int32_t>(Diagonal / 156));
  EXPECT_EQ(state.LeftScreenMetric, 2563);
  EXPECT_EQ(state.RightScreenMetric, 2563);
  EXPECT_EQ(state.BorderMargin, MarginFor(80));
  EXPECT_GE(state.ConnectID, 1u);
  EXPECT_LE(state.ConnectID, 4'294'180'900u);
  EXPECT_TRUE(state.SettingsChanged);

  EXPECT_TRUE(fs::is_directory(Folder()));
  EXPECT_FALSE(fs::exists(File()));
  Save(state);
  EXPECT_FALSE(state.SettingsChanged);
  EXPECT_TRUE(fs::exists(File()));
  EXPECT_EQ(SettingsStore(state, platform.system, platform.loop, log).FilePath(), File().string());
}

TEST_F(SettingsStoreTest, NewConnectIDComesFromTheTickCount) {
  const std::uint32_t first = Load().ConnectID;
  platform.loop.Sleep(1);
  // Nothing was saved after the first load, so this one again finds no ConnectID and draws its
  // own, at a later tick.
  EXPECT_NE(Load().ConnectID, first);
}

TEST_F(SettingsStoreTest, SaveWritesEveryValueInItsOrder) {
  StoreNonDefaults();
  std::string peers = "02000000" "07000000" "efbeadde";  // count, slots 0 and 1
  for (int slot = 2; slot < 255; ++slot) peers += "00000000";
  peers += "04030201";
  EXPECT_EQ(ContentsOf(File()),
            "ConnectID=dword:-1048575\n"
            "Percentage=dword:50\n"
            "GreyOut=dword:35\n"
            "ScreenSize=dword:153\n"
            "ClientLeft=dword:1\n"
            "ClientRight=dword:0\n"
            "IsServer=dword:1\n"
            "OnLeft=dword:1\n"
            "OnRight=dword:0\n"
            "AskClip=dword:25\n"
            "FileOverwrite=dword:3\n"
            "ShareMouse=dword:0\n"
            "SkipCustomClip=dword:1\n"
            "ShareKey=dword:0\n"
            "ShareClip=dword:0\n"
            "ShareVideo=dword:1\n"
            "AutoConnect=dword:1\n"
            "ToldAboutTray=dword:1\n"
            "AllowNonlocal=dword:1\n"
            "NoWait=dword:1\n"
            "EncryptedOnly=dword:1\n"
            // The key, the ConnectID little-endian and the label.
            "KnownClient1=binary:c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0"
            "04030201" "626f62406c6170746f70\n"
            // The key and the address.
            "KnownServer1=binary:5e5f606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d"
            "3139322e3136382e372e3230\n"
            "Connectto=sz:192.168.7.20\n"
            "idrecord=binary:" + peers + "\n");
}

TEST_F(SettingsStoreTest, SecondStartReadsEveryValueBack) {
  StoreNonDefaults();
  const RunState loaded = Load();
  ExpectLoaded(loaded, "");
  EXPECT_EQ(loaded.KnownPeers.entries[1], 0xDEADBEEFu);
  EXPECT_EQ(loaded.KnownPeers.entries[255], 0x01020304u);
  EXPECT_EQ(loaded.ScreenSize, 153);
  // The file says ShareVideo=dword:1, but a load that runs to the end turns it off.
  EXPECT_FALSE(loaded.ShareVideo);
  // A complete load leaves nothing to write, so a start followed by an exit does not touch the
  // file.
  EXPECT_FALSE(loaded.SettingsChanged);
}

TEST_F(SettingsStoreTest, MissingNoWaitStopsLoadingThere) {
  StoreNonDefaults();
  EditLine("NoWait", "");
  const RunState loaded = Load();

  EXPECT_EQ(loaded.ConnectID, 0xFFF00001u);
  EXPECT_EQ(loaded.Percentage, 50);
  EXPECT_EQ(loaded.GreyOut, 35);
  EXPECT_TRUE(loaded.Panel.CheckBoxNonLocal);
  EXPECT_FALSE(loaded.Panel.CheckBoxNoWait);
  EXPECT_EQ(loaded.ScreenSize, 156);
  EXPECT_FALSE(loaded.IsServer);
  EXPECT_TRUE(loaded.ClientRight && loaded.OnRight);
  EXPECT_FALSE(loaded.ClientLeft || loaded.OnLeft);
  EXPECT_EQ(loaded.AskClip, 70);
  EXPECT_EQ(loaded.FileOverwrite, 1);
  EXPECT_EQ(loaded.Connectto, "0.0.0.0");
  EXPECT_TRUE(loaded.ShareVideo);
  // Loading that stops early leaves the flag set, so the next save writes a full file from the
  // values read so far and the defaults for the others.
  EXPECT_TRUE(loaded.SettingsChanged);
}

TEST_F(SettingsStoreTest, LoadingStopsAtTheFirstValueThatIsMissingOrOfAnotherType) {
  const struct {
    std::string_view name;
    std::string line;  // empty: the line is removed
  } cases[] = {
      {"idrecord", "idrecord=dword:2"},
      {"ConnectID", ""},
      {"Percentage", "Percentage=sz:50"},
      {"GreyOut", "GreyOut=binary:35"},  // Percentage is read, the margin not yet recomputed
      {"ClientLeft", "ClientLeft=DWORD:1"},
      {"OnRight", "OnRight=binary:00"},
      {"AskClip", ""},
      {"FileOverwrite", "FileOverwrite=3"},
      {"Connectto", "Connectto=dword:0"},  // only a missing address reads as empty
      {"AutoConnect", ""},
      {"ToldAboutTray", "ToldAboutTray=sz:1"},
  };
  // The file is stored afresh for each case, so one case's damage does not carry into the next.
  // The damaged name is also the stop passed to ExpectLoaded: what comes before it in LoadOrder
  // must be read, and the rest must hold defaults.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.empty() ? std::string(c.name) + " missing" : c.line);
    StoreNonDefaults();
    EditLine(c.name, c.line);
    const RunState loaded = Load();
    ExpectLoaded(loaded, c.name);
    EXPECT_TRUE(loaded.SettingsChanged);
  }
}

TEST_F(SettingsStoreTest, MalformedValueIsSkippedAloneAndTheNextSaveRepairsIt) {
  std::string nonHex = KnownPeersHex(1, 1028);
  // Digits 0 to 7 are the count and 8 to 15 the first entry, so this spoils one digit inside an
  // entry while the length stays right.
  nonHex[10] = 'g';
  const struct {
    std::string_view name;
    std::string line;
  } cases[] = {
      {"idrecord", "idrecord=binary:0"},
      {"idrecord", "idrecord=binary:" + nonHex},
      {"ConnectID", "ConnectID=dword:-"},
      {"Percentage", "Percentage=dword:+50"},
      {"GreyOut", "GreyOut=dword:35.0"},
      {"ClientLeft", "ClientLeft=dword:99999999999"},
      {"AskClip", "AskClip=dword:"},
      {"ToldAboutTray", "ToldAboutTray=dword:0x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    StoreNonDefaults();
    EditLine(c.name, c.line);
    RunState loaded = Load();
    // Here the type is right and just the value is bad, so loading goes on to the end, unlike a
    // missing value or one of another type, which stops it.
    ExpectLoaded(loaded, "", c.name);
    // Everything else is in the file as it was, so only a damaged value needs the save;
    // a damaged client list is kept as it stands.
    const bool repair = c.name != "idrecord";
    EXPECT_EQ(loaded.SettingsChanged, repair);

    loaded.Panel.SpinEditGreyOut = loaded.GreyOut;  // as the start fills its spin box
    Save(loaded);
    const RunState again = Load();
    // The repair stores the default, not the lost value: "dword:+50" loads as 80, is saved as 80
    // and reads back as 80. The second load is therefore checked with the same name still counted
    // as skipped.
    ExpectLoaded(again, "", c.name);
    EXPECT_EQ(again.ConnectID, loaded.ConnectID);
    EXPECT_FALSE(again.SettingsChanged);
  }
}

TEST_F(SettingsStoreTest, MissingAddressReadsAsEmptyAndLoadingGoesOn) {
  StoreNonDefaults();
  EditLine("Connectto", "");
  const RunState loaded = Load();
  EXPECT_EQ(loaded.Connectto, "");
  EXPECT_TRUE(loaded.AutoConnect);
  EXPECT_TRUE(loaded.ToldAboutTray);
  EXPECT_FALSE(loaded.SettingsChanged);
}

TEST_F(SettingsStoreTest, BooleanIsTrueOnlyWhenStoredAsOne) {
  const struct {
    const char* stored;
    bool expected;
  } cases[] = {{"1", true}, {"0", false}, {"2", false}, {"-1", false}, {"257", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    StoreNonDefaults();
    EditLine("AutoConnect", std::string("AutoConnect=dword:") + c.stored);
    EXPECT_EQ(Load().AutoConnect, c.expected);
  }
}

TEST_F(SettingsStoreTest, StoredClientListOfImpossibleShapeIsLeftOut) {
  const struct {
    const char* shape;
    std::string hex;
    std::int32_t expectedCount;
  } cases[] = {
      {"full list", KnownPeersHex(255, 1028), 255},
      {"count above 255", KnownPeersHex(256, 1028), 0},
      {"negative count", KnownPeersHex(-1, 1028), 0},
      {"one byte short", KnownPeersHex(1, 1027), 0},
      {"one byte over", KnownPeersHex(1, 1029), 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    StoreNonDefaults();
    EditLine("idrecord", "idrecord=binary:" + c.hex);
    const RunState loaded = Load();
    EXPECT_EQ(loaded.KnownPeers.count, c.expectedCount);
    EXPECT_EQ(loaded.KnownPeers.entries[0], c.expectedCount ? 9u : 0u);
    EXPECT_TRUE(loaded.ToldAboutTray);  // the rest is read as usual
    // A list left out is no reason to write; otherwise the next save would be triggered by the
    // list alone.
    EXPECT_FALSE(loaded.SettingsChanged);
  }
}

TEST_F(SettingsStoreTest, UnusableClientListIsWrittenBackUntilAnAdmissionChangesIt) {
  std::string nonHex = KnownPeersHex(1, 1028);
  nonHex[10] = 'g';
  const struct {
    const char* shape;
    std::string hex;
  } cases[] = {
      {"odd digits", KnownPeersHex(1, 1028) + "0"},
      {"non-hex digit", nonHex},
      {"one byte short", KnownPeersHex(1, 1027)},
      {"count above 255", KnownPeersHex(256, 1028)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    StoreNonDefaults();
    const std::string damaged = "idrecord=binary:" + c.hex;
    EditLine("idrecord", damaged);
    RunState server;
    server.ScreenDiagonal = Diagonal;
    SettingsStore store(server, platform.system, platform.loop, log);
    store.LoadSettings();
    ASSERT_TRUE(server.IsServer);

    server.Percentage = 30;  // another setting changes
    server.SettingsChanged = true;
    store.SaveSettings();
    store.WaitForSaves();  // written off the loop's thread
    EXPECT_EQ(LinesOf(File()).back(), damaged);
    EXPECT_EQ(Load().Percentage, 30);

    // The damaged list was never loaded, so the list an admission makes holds the new
    // client alone.
    net::Admission::EnterKnownPeer(server.KnownPeers, 4242);
    server.SettingsChanged = true;
    store.SaveSettings();
    store.WaitForSaves();
    const RunState loaded = Load();
    EXPECT_EQ(loaded.KnownPeers.count, 1);
    EXPECT_EQ(loaded.KnownPeers.entries[0], 4242u);
    EXPECT_FALSE(loaded.SettingsChanged);
  }
}

TEST_F(SettingsStoreTest, UnreadableClientListIsKeptByteForByteAtEverySave) {
  // Found by the fuzzer: a list ending in carriage returns lost one at every save.
  const std::string damaged = "idrecord=binary:zz\r\r\r";
  for (const bool server : {true, false}) {
    SCOPED_TRACE(server ? "server" : "client");
    StoreNonDefaults();
    if (!server) EditLine("IsServer", "IsServer=dword:0");
    EditLine("idrecord", damaged);
    for (int save = 1; save <= 3; ++save) {
      SCOPED_TRACE(save);
      RunState state;  // a run of its own, which loads and then saves
      state.ScreenDiagonal = Diagonal;
      SettingsStore store(state, platform.system, platform.loop, log);
      store.LoadSettings();
      ASSERT_EQ(state.IsServer, server);
      state.Percentage = 10 * save;
      state.SettingsChanged = true;
      store.SaveSettings();
      store.WaitForSaves();
      const std::vector<std::string> lines = LinesOf(File());
      ASSERT_EQ(std::count(lines.begin(), lines.end(), damaged), 1);
      EXPECT_EQ(Load().Percentage, 10 * save);
    }
  }
}

TEST_F(SettingsStoreTest, FileThatCannotBeReadIsKeptAsideAndNeverReplaced) {
  StoreNonDefaults();
  const std::string saved = ContentsOf(File());
  std::string garbage(4096, '\0');
  std::mt19937 random(25);
  for (char& byte : garbage) byte = "=:\n\r\x7f\x01" "abcdefghijklmnopqrstuvwxyz"[random() % 32];
  const struct {
    const char* what;
    std::string contents;
    const char* why;
  } cases[] = {
      // A whole save, then more than the largest settings file read.
      {"over 1 MiB", saved + std::string(1 << 20, ' ') + "\n", "cannot be read"},
      {"garbage", garbage, "holds no settings"},
  };
  for (const auto& c : cases) {
    for (const bool asServer : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (asServer ? ", then started as a server" : ""));
      fs::remove_all(Folder());
      fs::create_directories(Folder());
      std::ofstream(File(), std::ios::binary) << c.contents;
      std::ofstream(Folder() / "settings.conf.unreadable") << "an earlier one";
      const std::string logLine = "The settings file " + File().string() + " " + c.why + ": kept as " +
                                  File().string() + ".unreadable.2, the settings start from their defaults";
      const std::size_t logged = log.Count(logLine);

      RunState state = Load();
      EXPECT_EQ(state.Percentage, 80);
      EXPECT_TRUE(state.SettingsChanged);
      EXPECT_EQ(log.Count(logLine), logged + 1);
      state.IsServer = asServer;  // as --server or the panel's choice would
      Save(state);
      EXPECT_FALSE(state.SettingsChanged);

      EXPECT_EQ(ContentsOf(Folder() / "settings.conf.unreadable.2"), c.contents);
      EXPECT_EQ(ContentsOf(Folder() / "settings.conf.unreadable"), "an earlier one");
      const RunState next = Load();  // the fresh file, read whole and quietly
      EXPECT_FALSE(next.SettingsChanged);
      EXPECT_EQ(next.ConnectID, state.ConnectID);
      EXPECT_EQ(log.Count(logLine), logged + 1);
      EXPECT_EQ(NamesIn(Folder()), (std::vector<std::string>{"settings.conf", "settings.conf.unreadable",
                                                             "settings.conf.unreadable.2"}));
    }
  }
}

TEST_F(SettingsStoreTest, StartRemovesTheTemporaryFilesOfAnInterruptedSave) {
  StoreNonDefaults();
  std::string made = (Folder() / "settings.conf.tmpXXXXXX").string();
  const int fd = ::mkstemp(made.data());  // named as a save names its temporary file
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(Folder() / "settings.conf.tmpA1b2C3") << "Percentage=dword:";
  // Not a save's temporary file: kept.
  const std::vector<std::string> others{"other.conf.tmpA1b2C3", "settings.conf.tmp",
                                        "settings.conf.tmp-1b2C3", "settings.conf.tmpA1b2C",
                                        "settings.conf.tmpA1b2C3x"};
  for (const std::string& name : others) std::ofstream(Folder() / name) << "keep";
  fs::create_directory(Folder() / "settings.conf.tmpFOLDER");
  const fs::path outside = root_ / "settings.conf.tmpOUTSID";
  std::ofstream(outside) << "keep";
  // The folder and the link do have matching names and are kept because they are not regular
  // files. The link's target lies outside the settings folder and must stay untouched too.
  fs::create_symlink(outside, Folder() / "settings.conf.tmpLINKED");

  ExpectLoaded(Load(), "");

  std::vector<std::string> kept = others;
  kept.insert(kept.end(), {"settings.conf", "settings.conf.tmpFOLDER", "settings.conf.tmpLINKED"});
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(NamesIn(Folder()), kept);
  EXPECT_EQ(ContentsOf(outside), "keep");
}

TEST_F(SettingsStoreTest, StoredZeroConnectIDIsReplacedAndTheNextSaveStoresIt) {
  StoreNonDefaults();
  EditLine("ConnectID", "ConnectID=dword:0");
  RunState state = Load();
  ASSERT_NE(state.ConnectID, 0u);
  EXPECT_EQ(state.Percentage, 50);  // the rest is read as usual

  // The helper saves only when the flag is set, so this also shows that replacing the zero marked
  // the settings as changed.
  Save(state);
  platform.loop.Sleep(1);  // a later start would draw another number
  EXPECT_EQ(Load().ConnectID, state.ConnectID);
}

TEST_F(SettingsStoreTest, OnlyAServerWritesTheClientListAndAClientKeepsTheStoredOne) {
  RunState client = Load();
  Save(client);
  // With no earlier list in the file, a client writes no idrecord line at all.
  EXPECT_EQ(ContentsOf(File()).find("idrecord"), std::string::npos);

  StoreNonDefaults();
  const std::string serverLine = LinesOf(File()).back();
  ASSERT_TRUE(serverLine.starts_with("idrecord=binary:"));

  // The client's own list differs from the stored one, so if it were written by mistake the last
  // line would no longer equal serverLine.
  client.KnownPeers.count = 1;
  client.KnownPeers.entries[0] = 1234;
  client.Connectto = "10.1.1.1";
  client.SettingsChanged = true;
  Save(client);
  const std::vector<std::string> lines = LinesOf(File());
  EXPECT_EQ(lines.back(), serverLine);
  EXPECT_EQ(lines.end()[-2], "Connectto=sz:10.1.1.1");
  // The stored line is carried over once, neither lost nor doubled.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("idrecord="); }),
            1);
}

// A client keeps the stored list, but a value of another type is none: carried on, it
// would stop every later load at its first value and the settings would never load again.
TEST_F(SettingsStoreTest, ClientDropsAStoredListOfAnotherTypeSoTheNextStartReadsEverything) {
  for (const std::string damaged : {"idrecord=dword:2", "idrecord=sz:0100", "idrecord=bilary:zz"}) {
    SCOPED_TRACE(damaged);
    StoreNonDefaults();
    EditLine("IsServer", "IsServer=dword:0");
    EditLine("idrecord", damaged);
    // idrecord is the first value loaded, so a wrong type there stops the load at once. The client
    // holds defaults with the flag set, and the save below writes them.
    RunState client = Load();
    Save(client);
    const RunState next = Load();
    // A cleared flag means the load ran to the end, which it could not do with the wrong-typed
    // line still in the file.
    EXPECT_FALSE(next.SettingsChanged);
    EXPECT_EQ(next.ConnectID, client.ConnectID);
    EXPECT_EQ(next.AskClip, client.AskClip);
  }
}

TEST_F(SettingsStoreTest, ClientDoesNotReplaceAFileItCannotRead) {
  StoreNonDefaults();
  EditLine("IsServer", "IsServer=dword:0");
  RunState client = Load();
  ASSERT_FALSE(client.IsServer);
  // Grown too large to be read while the client ran, so the client list in it cannot be
  // carried over.
  std::ofstream(File(), std::ios::app) << std::string(2 << 20, '\n');
  const std::string stored = ContentsOf(File());
  client.SettingsChanged = true;

  Save(client);
  EXPECT_TRUE(client.SettingsChanged);
  EXPECT_EQ(ContentsOf(File()), stored);
}

// The flag alone decides whether a save writes. The state is not compared with the file, so code
// that changes a setting must set SettingsChanged as well.
TEST_F(SettingsStoreTest, SaveWritesNothingWhenNothingChanged) {
  StoreNonDefaults();
  RunState state = Load();
  ASSERT_FALSE(state.SettingsChanged);
  state.Percentage = 20;  // changed without its handler: not a reason to write
  struct stat before {};
  ASSERT_EQ(::stat(File().c_str(), &before), 0);
  const std::string contents = ContentsOf(File());

  Save(state);
  Save(state);

  struct stat after {};
  ASSERT_EQ(::stat(File().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // every write renames a new file into place
  EXPECT_EQ(ContentsOf(File()), contents);
}

TEST_F(SettingsStoreTest, UnreadableFileGivesTheDefaults) {
  // The folder inside makes settings.conf itself a directory, which exists but cannot be read as a
  // file.
  fs::create_directories(File() / "not a file");
  const RunState loaded = Load();
  EXPECT_EQ(loaded.Percentage, 80);
  EXPECT_EQ(loaded.ScreenSize, 156);
  EXPECT_TRUE(loaded.SettingsChanged);
}

TEST_F(SettingsStoreTest, SaveThatHitsAFullDiskKeepsTheOldFile) {
  RunState client = Load();
  Save(client);
  const std::string old = ContentsOf(File());

  RunState server = NonDefaultSettings();  // with its client list, far larger than the limit
  {
    // A hundred bytes more than the old file would hold another client's save, but the server's
    // list alone takes 2056 hex digits, so the write breaks off part way.
    FileSizeLimit limit(old.size() + 100);
    ASSERT_TRUE(limit.Active());
    Save(server);
  }
  EXPECT_TRUE(server.SettingsChanged);
  EXPECT_EQ(ContentsOf(File()), old);
  // The half-written temporary file has been removed as well, not left for the next start to
  // clear.
  EXPECT_EQ(NamesIn(Folder()), std::vector<std::string>{"settings.conf"});

  Save(server);  // the next save tries again
  EXPECT_FALSE(server.SettingsChanged);
  EXPECT_EQ(Load().Percentage, 50);
}

TEST_F(SettingsStoreTest, SaveIntoAReadOnlyFolderKeepsTheOldFile) {
  RunState state = Load();
  Save(state);
  const std::string old = ContentsOf(File());

  // The folder can still be listed and its files read, but no file can be created in it, and a
  // save needs a new file to rename into place.
  fs::permissions(Folder(), fs::perms::owner_read | fs::perms::owner_exec);
  const fs::path probe = Folder() / "probe";
  // Mode bits do not bind root, so the test tries to create a file itself and skips when that
  // works; the save would succeed and prove nothing.
  const int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
    GTEST_SKIP() << "this user may write into a read-only folder (root)";
  }

  state.Percentage = 30;
  state.SettingsChanged = true;
  Save(state);
  EXPECT_TRUE(state.SettingsChanged);
  EXPECT_EQ(ContentsOf(File()), old);
  EXPECT_EQ(NamesIn(Folder()), std::vector<std::string>{"settings.conf"});
}

TEST_F(SettingsStoreTest, SaveWhereNoFolderCanBeMadeFailsQuietly) {
  std::ofstream(root_ / "blocker") << "keep";
  platform.system.settingsFolder = (root_ / "blocker" / "tandrel").string();
  // A regular file stands where a parent folder should be. Loading still returns usable defaults,
  // and the failed save leaves the flag set.
  RunState state = Load();
  EXPECT_TRUE(state.SettingsChanged);
  Save(state);
  EXPECT_TRUE(state.SettingsChanged);
  EXPECT_EQ(ContentsOf(root_ / "blocker"), "keep");
}

TEST_F(SettingsStoreTest, AddressWithALineBreakCannotAddALine) {
  const std::string smuggled = "idrecord=binary:" + KnownPeersHex(1, 1028);
  const std::string breakers[] = {"\n", "\r", "\r\n", std::string(1, '\0')};
  for (const std::string& breaker : breakers) {
    SCOPED_TRACE(testing::PrintToString(breaker));
    RunState client = Load();
    client.Connectto = "10.0.0.1" + breaker + smuggled;
    client.SettingsChanged = true;
    Save(client);

    EXPECT_EQ(LinesOf(File()).size(), 22u);  // a client's 21 values and EncryptedOnly
    const RunState loaded = Load();
    EXPECT_EQ(loaded.Connectto, "10.0.0.1");
    EXPECT_EQ(loaded.KnownPeers.count, 0);
    EXPECT_FALSE(loaded.SettingsChanged);
  }
}

// The secure link's values: both lists whatever the role, the newest MaxKnownKeys of each,
// oldest first; EncryptedOnly; and a file an older version wrote, without any of them.
TEST_F(SettingsStoreTest, KnownKeysAndEncryptedOnlyComeBackAfterASaveKeepingTheNewest) {
  RunState stored = NonDefaultSettings();
  stored.IsServer = false;
  stored.KnownClientKeys.clear();
  stored.KnownServerKeys.clear();
  constexpr std::size_t Saved = core::MaxKnownKeys + 6;
  for (std::size_t i = 0; i < Saved; ++i) {
    const auto n = static_cast<std::uint8_t>(i + 1);
    // A label may hold anything but a zero byte, a line break included.
    stored.KnownClientKeys.push_back({KeyOf(n), 0xFFFF0000u + n, "client\n" + std::to_string(i)});
    stored.KnownServerKeys.push_back({"server-" + std::to_string(i) + ".lan", KeyOf(static_cast<std::uint8_t>(n + 100))});
  }
  stored.KnownClientKeys.back().Label = std::string(255, '\xff');  // the longest a handshake carries
  Save(stored);
  const RunState loaded = Load();

  EXPECT_TRUE(loaded.EncryptedOnly);
  const std::vector<core::KnownClientKey> newestClients(stored.KnownClientKeys.end() - core::MaxKnownKeys,
                                                        stored.KnownClientKeys.end());
  const std::vector<core::KnownServerKey> newestServers(stored.KnownServerKeys.end() - core::MaxKnownKeys,
                                                        stored.KnownServerKeys.end());
  EXPECT_EQ(loaded.KnownClientKeys, newestClients);
  EXPECT_EQ(loaded.KnownServerKeys, newestServers);
  EXPECT_FALSE(loaded.SettingsChanged);

  // An older file: loads as before, with the setting off and nothing known.
  StoreNonDefaults();
  EditLine("EncryptedOnly", "");
  EditLine("KnownClient1", "");
  EditLine("KnownServer1", "");
  const RunState older = Load();
  ExpectLoaded(older, "");
  EXPECT_FALSE(older.EncryptedOnly);
  EXPECT_TRUE(older.KnownClientKeys.empty() && older.KnownServerKeys.empty());
  EXPECT_FALSE(older.SettingsChanged);

  // Read wherever loading stopped: a damaged earlier value forgets no pairing.
  StoreNonDefaults();
  EditLine("Percentage", "");
  const RunState stopped = Load();
  ExpectLoaded(stopped, "Percentage");
  EXPECT_TRUE(stopped.EncryptedOnly);
  EXPECT_EQ(stopped.KnownClientKeys, NonDefaultSettings().KnownClientKeys);
  EXPECT_EQ(stopped.KnownServerKeys, NonDefaultSettings().KnownServerKeys);
}

TEST_F(SettingsStoreTest, DamagedKnownKeyIsLeftOutAloneAndSaid) {
  const std::string key = "c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0";
  const std::string zeroKey(64, '0');
  const std::string address = "31302e302e302e39";  // 10.0.0.9
  const struct {
    const char* name;
    std::string line;
    bool server;
  } cases[] = {
      {"odd digits", "KnownClient2=binary:" + key + "0403020", false},
      {"no ConnectID", "KnownClient2=binary:" + key + "040302", false},
      {"all-zero key", "KnownClient2=binary:" + zeroKey + "04030201", false},
      {"zero byte in the label", "KnownClient2=binary:" + key + "04030201" + "610062", false},
      {"label past 255 bytes", "KnownClient2=binary:" + key + "04030201" + std::string(2 * 256, 'a'), false},
      {"another type", "KnownClient2=sz:" + key, false},
      {"the same key again", "KnownClient2=binary:" + key + "05000000", false},
      {"no address", "KnownServer2=binary:" + key, true},
      {"address past 255 bytes", "KnownServer2=binary:" + key + std::string(2 * 256, 'a'), true},
      {"zero byte in the address", "KnownServer2=binary:" + key + "3100", true},
      {"all-zero server key", "KnownServer2=binary:" + zeroKey + address, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Entry 1 of each list is sound; entry 3 follows the damaged one.
    StoreNonDefaults();
    const std::string third = c.server ? "KnownServer3=binary:" + key + address
                                       : "KnownClient3=binary:" + key.substr(0, 62) + "ff" + "09000000";
    EditLine(c.server ? "KnownServer1" : "KnownClient1",
             LinesOf(File())[c.server ? 22 : 21] + "\n" + c.line + "\n" + third);
    const std::size_t logged = log.LinesLogged();
    const RunState loaded = Load();

    const RunState stored = NonDefaultSettings();
    ASSERT_EQ(loaded.KnownClientKeys.size(), c.server ? 1u : 2u);
    ASSERT_EQ(loaded.KnownServerKeys.size(), c.server ? 2u : 1u);
    EXPECT_EQ(loaded.KnownClientKeys[0], stored.KnownClientKeys[0]);
    EXPECT_EQ(loaded.KnownServerKeys[0], stored.KnownServerKeys[0]);
    if (c.server) {
      EXPECT_EQ(loaded.KnownServerKeys[1].Address, "10.0.0.9");
    } else {
      EXPECT_EQ(loaded.KnownClientKeys[1].ConnectID, 9u);
    }
    ExpectLoaded(loaded, "");
    EXPECT_TRUE(loaded.SettingsChanged) << "the next save writes the list afresh";
    EXPECT_EQ(log.LinesLogged(), logged + 1);
    EXPECT_EQ(log.LastLogged(), "The settings file " + File().string() + " holds 1 damaged " +
                                    (c.server ? "known server" : "known client") +
                                    " entry: left out, the others are kept");
  }
}

}  // namespace
}  // namespace tandrel::app
