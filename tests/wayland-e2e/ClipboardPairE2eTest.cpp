// The clipboard and copied files across a pair with a GNOME desktop under Wayland: a GNOME
// server (its clipboard through its own X server) and a client on Xvfb, and a KDE client
// (its clipboard through data control) with the same GNOME server. What a Wayland program
// copies on GNOME (wl-copy) pastes on the other side after a crossing (xclip, wl-paste), and
// what is copied there pastes on GNOME after the return; a file list copied before a
// crossing arrives in the folder the receiving user picks.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "support/FreePort.h"
#include "wayland-e2e/support/GnomeDesktop.h"
#include "wayland-e2e/support/KdeDesktop.h"
#include "wayland-e2e/support/ProbeChecks.h"
#include "wayland-e2e/support/UserInput.h"
#include "wayland-e2e/support/WaylandProgram.h"
// Last: the X headers' macros would break the ones above.
#include "e2e/Harness.h"

namespace tandrel::wayland_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Pointer;
using e2e::Program;
using e2e::TempDir;
using e2e::VirtualDisplay;
using e2e::WaitFor;
using Clock = std::chrono::steady_clock;

constexpr int GnomeWidth = 1280;
constexpr int GnomeHeight = 720;
constexpr int XWidth = 1024;
constexpr int XHeight = 768;

// The desktop's environment as `env` arguments for a shell command.
std::string SessionEnv(const Desktop& desktop) {
  std::string words = "env";
  for (const std::string& entry : desktop.Environment()) words += " '" + entry + "'";
  return words;
}

// A Wayland program's copy on the desktop (wl-copy serves it in the background until
// another program owns the clipboard), and what a paste of one type gives there.
bool CopyInSession(const Desktop& desktop, const std::string& type, const std::string& bytes) {
  TempDir folder;
  const std::string file = folder.path + "/copied";
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string command =
      SessionEnv(desktop) + " wl-copy --type '" + type + "' < " + file + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}
std::optional<std::string> PasteInSession(const Desktop& desktop, const std::string& type) {
  const std::string command =
      SessionEnv(desktop) + " timeout 10 wl-paste --no-newline --type '" + type + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) bytes.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return bytes;
}

std::string Png(int width, int height, unsigned seed) {
  QImage image(width, height, QImage::Format_ARGB32);
  std::mt19937 random(seed);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.setPixel(x, y, qRgba(static_cast<int>(random() % 256), (x * 7 + y) % 256, (y * 3) % 256, 255));
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return encoded.toStdString();
}

std::string Text(std::size_t size, char first) {
  std::string text;
  while (text.size() < size) text += std::string("Zeile ") + static_cast<char>(first + text.size() % 26) + " über den Rand\n";
  text.resize(size);
  while ((static_cast<unsigned char>(text.back()) & 0xC0) == 0x80 || static_cast<unsigned char>(text.back()) >= 0xC0)
    text.pop_back();  // no cut character
  return text;
}

// One kind of clipboard content: the type a Wayland program and an X program copy and
// paste it as, two different contents (one for each way), and whether the paste is a
// document around what was copied (HTML) rather than the same bytes.
struct Kind {
  std::string name;
  std::string waylandType;
  std::string xType;
  std::string there;  // copied on GNOME
  std::string back;   // copied on the other side
  bool document = false;
};
std::vector<Kind> Kinds() {
  return {
      {"text", "text/plain;charset=utf-8", "UTF8_STRING", Text(1024, 'a'), Text(1024, 'A')},
      {"html", "text/html", "text/html", "<p>eine <b>fette</b> Zeile</p>", "<ul><li>zurück</li></ul>", true},
      {"png", "image/png", "image/png", Png(320, 200, 1), Png(200, 120, 2)},
  };
}
bool Same(const Kind& kind, const std::string& copied, const std::optional<std::string>& pasted) {
  if (!pasted) return false;
  return kind.document ? pasted->find(copied) != std::string::npos : *pasted == copied;
}

// The evdev key for a character of a path made of lowercase letters, digits and '/'.
unsigned KeyOf(char c) {
  static const unsigned letters[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                     KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                     KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
  if (c >= 'a' && c <= 'z') return letters[c - 'a'];
  if (c == '0') return KEY_0;
  if (c >= '1' && c <= '9') return KEY_1 + static_cast<unsigned>(c - '1');
  return KEY_SLASH;
}

// A folder whose path a user types with the keys above.
class TypableFolder {
 public:
  TypableFolder() {
    std::mt19937 random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    path = "/tmp/tandrelfiles" + std::to_string(random() % 1000000000u);
    fs::create_directories(path);
  }
  ~TypableFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string path;
};

// A small tree of files, as a person copies it in a file manager.
fs::path MakeTree(const std::string& folder) {
  const fs::path tree = fs::path(folder) / "tree";
  fs::create_directories(tree / "inner");
  std::ofstream(tree / "one.txt") << "the first file";
  std::ofstream(tree / "inner" / "two.bin", std::ios::binary) << std::string(300000, '\x5a') << "end";
  return tree;
}
std::map<std::string, std::string> Contents(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error))
    if (it->is_regular_file()) contents[fs::relative(it->path(), folder).string()] = e2e::ReadWholeFile(it->path());
  return contents;
}

// The folder dialog that came up on a Wayland desktop for a transfer: the user types the
// folder's path into it and presses Enter. A Wayland window has no name another program
// may look up, so the dialog is given time to come up and take the keyboard.
void ChooseFolder(UserInput& user, const std::string& folder) {
  std::this_thread::sleep_for(1500ms);
  user.Key(KEY_LEFTCTRL, true);
  user.Key(KEY_A, true);
  user.Key(KEY_A, false);
  user.Key(KEY_LEFTCTRL, false);
  user.Key(KEY_BACKSPACE, true);
  user.Key(KEY_BACKSPACE, false);
  // A '/' makes the dialog go into that folder a moment later: a folder at a time.
  for (const char c : folder + "/") {
    user.Key(KeyOf(c), true);
    user.Key(KeyOf(c), false);
    std::this_thread::sleep_for(c == '/' ? 200ms : 10ms);
  }
  std::this_thread::sleep_for(400ms);
  // The first Enter may only close the completion list that typing opened.
  for (int i = 0; i < 2; ++i) {
    user.Key(KEY_ENTER, true);
    user.Key(KEY_ENTER, false);
    std::this_thread::sleep_for(400ms);
  }
}

void StartApplication() {
  if (QCoreApplication::instance() == nullptr) {
    static int argc = 1;
    static char name[] = "tandrel_wayland_e2e";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
  }
}

// A GNOME server with its X server for the clipboard, the user's own devices on it.
struct GnomeServer {
  std::string Start(TempDir& folder, std::uint16_t port) {
    std::string error;
    desktop = GnomeDesktop::Start(GnomeWidth, GnomeHeight, error, true);
    if (!desktop) return error;
    user = std::make_unique<UserInput>(desktop->ConnectUserInput());
    if (!user->Connected()) return "user input: " + user->Error();
    e2e::SeedSettings(folder.path, 1111, {2222});
    // The remote-desktop question answered once before, as GNOME remembers it.
    KeepRemoteDesktopChoice(folder.path, desktop->RememberedRemoteDesktopToken());
    program = std::make_unique<WaylandProgram>(
        *desktop, folder.path,
        std::vector<std::string>{"--server", "--allow-nonlocal", "--port", std::to_string(port)});
    if (!program->WaitForText("Accepting connections")) return "the server did not start";
    if (!program->WaitForText("The clipboard follows through the session's X server"))
      return "the server's clipboard does not follow";
    return {};
  }

  // The user pushes the pointer against the right edge at height y, step by step, until
  // `crossed` says the other side has the input; false when it never does. With no
  // `crossed`, the whole push is made (what shows the crossing comes later).
  bool Cross(int y, const std::function<bool()>& crossed = {}) {
    // The user's devices on GNOME move only relatively: first into the top left corner
    // (the left edge faces nothing), then to the place.
    user->Move(-4 * GnomeWidth, -4 * GnomeHeight);
    std::this_thread::sleep_for(20ms);
    user->Move(GnomeWidth - 40, y);
    std::this_thread::sleep_for(150ms);  // past the hold-off of an earlier switch
    for (int i = 0; i < 8; ++i) {
      user->Move(10, 0);
      if (!crossed) std::this_thread::sleep_for(100ms);
      else if (WaitFor(crossed, 300ms)) return true;
    }
    return !crossed;
  }
  // GNOME's mouse pushes left, against the other side's left edge once it drives it.
  void PushLeft(int steps) {
    for (int i = 0; i < steps; ++i) {
      user->Move(-10, 0);
      std::this_thread::sleep_for(5ms);
    }
  }

  std::unique_ptr<GnomeDesktop> desktop;
  std::unique_ptr<UserInput> user;
  std::unique_ptr<WaylandProgram> program;
};

class GnomeWithX11ClipboardE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartApplication(); }

  void SetUp() override {
    ASSERT_TRUE(clientDisplay.Ready()) << "Xvfb did not start";
    XChangePointerControl(clientDisplay.X(), True, True, 1, 1, 0);
    XSync(clientDisplay.X(), False);
    port = testing::FreePort();
    const std::string problem = gnome.Start(serverFolder, port);
    ASSERT_TRUE(problem.empty()) << problem << "\n" << (gnome.program ? gnome.program->Output() : "");
    e2e::SeedSettings(clientFolder.path, 2222);
    client = std::make_unique<Program>(
        clientDisplay, clientFolder.path,
        std::vector<std::string>{"--client", "127.0.0.1", "--right", "--auto-connect", "--port", std::to_string(port)});
    ASSERT_TRUE(client->WaitForText("Handshake with: ")) << client->Output();
    ASSERT_TRUE(gnome.program->WaitForText("UDP Connection accepted from: ")) << gnome.program->Output();
  }

  void TearDown() override {
    if (HasFailure()) {
      if (gnome.program) std::cout << "--- server\n" << gnome.program->Output();
      if (client) std::cout << "--- client\n" << client->Output();
      if (gnome.desktop) std::cout << "--- desktop\n" << gnome.desktop->Logs();
    }
  }

  // The crossing from GNOME, seen as the X pointer's move; the time it came.
  Clock::time_point CrossFromGnome() {
    const auto before = Pointer(clientDisplay);
    EXPECT_TRUE(gnome.Cross(300, [&] { return Pointer(clientDisplay) != before; }))
        << "the crossing did not reach the X display";
    return Clock::now();
  }
  // GNOME's mouse carries the X pointer against the X display's left edge: the input comes
  // back. The time the pointer got there.
  Clock::time_point ReturnToGnome() {
    for (int i = 0; i < 200 && Pointer(clientDisplay)[0] > 0; ++i) {
      gnome.user->Move(-10, 0);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(Pointer(clientDisplay)[0], 0) << "the X pointer did not reach its left edge";
    return Clock::now();
  }

  GnomeServer gnome;
  VirtualDisplay clientDisplay{std::to_string(XWidth) + "x" + std::to_string(XHeight) + "x24"};
  TempDir serverFolder;
  TempDir clientFolder;
  std::uint16_t port = 0;
  std::unique_ptr<Program> client;
};

long long Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}
std::string Told(const std::optional<std::string>& pasted, const std::string& copied) {
  return (pasted ? std::to_string(pasted->size()) + " bytes pasted, " : "nothing pasted, ") +
         std::to_string(copied.size()) + " copied";
}

TEST_F(GnomeWithX11ClipboardE2e, TextHtmlAndAPictureFollowEachCrossingBothWays) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    ASSERT_TRUE(CopyInSession(*gnome.desktop, kind.waylandType, kind.there));
    const auto crossed = CrossFromGnome();
    ASSERT_FALSE(HasFailure());
    std::optional<std::string> pasted;
    EXPECT_TRUE(WaitFor([&] { return Same(kind, kind.there, pasted = e2e::PasteWithXclip(clientDisplay, kind.xType)); }))
        << Told(pasted, kind.there);
    std::cout << "[ figure ] GNOME to X11, " << kind.name << " of " << kind.there.size() << " bytes: pasted "
              << Since(crossed) << " ms after the crossing" << std::endl;

    // Copied on the X display while the input is there: GNOME has it after the return.
    ASSERT_TRUE(e2e::CopyWithXclip(clientDisplay, kind.xType, kind.back));
    const auto returned = ReturnToGnome();
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(WaitFor([&] { return Same(kind, kind.back, pasted = PasteInSession(*gnome.desktop, kind.waylandType)); }))
        << Told(pasted, kind.back);
    std::cout << "[ figure ] X11 to GNOME, " << kind.name << " of " << kind.back.size() << " bytes: pasted "
              << Since(returned) << " ms after the return" << std::endl;
  }
}

// A file manager's copy on GNOME (its own form of the list) crosses with the input and
// arrives in the folder the X side's user picks; a list copied on the X side comes back
// with the input and arrives in the folder picked in GNOME's dialog.
TEST_F(GnomeWithX11ClipboardE2e, CopiedFilesOfferedAtTheHandOverArriveInTheChosenFolderBothWays) {
  TempDir source;
  const fs::path there = MakeTree(source.path);
  ASSERT_TRUE(CopyInSession(*gnome.desktop, "x-special/gnome-copied-files", "copy\n" + e2e::FileUri(there.string())));
  CrossFromGnome();
  ASSERT_FALSE(HasFailure());
  const std::string xTarget = clientFolder.path + "/received";
  fs::create_directories(xTarget);
  ASSERT_TRUE(e2e::ChooseFolder(clientDisplay, "Select Target Directory for: tree  ...", xTarget)) << "no folder dialog";
  const auto expected = Contents(there);
  EXPECT_TRUE(WaitFor([&] { return Contents(fs::path(xTarget) / "tree") == expected; }, 30s));

  TempDir otherSource;
  fs::create_directories(fs::path(otherSource.path) / "back");
  const fs::path back = MakeTree((fs::path(otherSource.path) / "back").string());
  ASSERT_TRUE(e2e::CopyWithXclip(clientDisplay, "text/uri-list", e2e::FileUri(back.string()) + "\r\n"));
  ReturnToGnome();
  ASSERT_FALSE(HasFailure());
  TypableFolder gnomeTarget;
  ChooseFolder(*gnome.user, gnomeTarget.path);
  EXPECT_TRUE(WaitFor([&] { return Contents(fs::path(gnomeTarget.path) / "tree") == expected; }, 30s))
      << Contents(fs::path(gnomeTarget.path) / "tree").size() << " files arrived";
}

// The same GNOME server with a client on KDE at its right, whose clipboard goes through
// KDE's data control.
class GnomeWithKdeClipboardE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartApplication(); }

  void SetUp() override {
    port = testing::FreePort();
    const std::string problem = gnome.Start(serverFolder, port);
    ASSERT_TRUE(problem.empty()) << problem << "\n" << (gnome.program ? gnome.program->Output() : "");
    std::string error;
    kde = KdeDesktop::Start(GnomeWidth, GnomeHeight, error);
    ASSERT_TRUE(kde) << error;
    kdeUser = std::make_unique<UserInput>(kde->ConnectUserInput());
    ASSERT_TRUE(kdeUser->Connected()) << kdeUser->Error();
    e2e::SeedSettings(clientFolder.path, 2222);
    client = std::make_unique<WaylandProgram>(
        *kde, clientFolder.path,
        std::vector<std::string>{"--client", "127.0.0.1", "--right", "--auto-connect", "--port", std::to_string(port)});
    ASSERT_TRUE(client->WaitForText("The clipboard follows through the desktop's data control")) << client->Output();
    ASSERT_TRUE(AllowKdeInputCapture(*kdeUser, *client)) << client->Output();
    ASSERT_TRUE(gnome.program->WaitForText("UDP Connection accepted from: ")) << gnome.program->Output();
  }

  void TearDown() override {
    if (HasFailure()) {
      if (gnome.program) std::cout << "--- server\n" << gnome.program->Output();
      if (client) std::cout << "--- client\n" << client->Output();
      if (gnome.desktop) std::cout << "--- GNOME\n" << gnome.desktop->Logs();
      if (kde) std::cout << "--- KDE\n" << kde->Log();
    }
  }

  GnomeServer gnome;
  TempDir serverFolder;
  TempDir clientFolder;
  std::uint16_t port = 0;
  std::unique_ptr<KdeDesktop> kde;
  std::unique_ptr<UserInput> kdeUser;
  std::unique_ptr<WaylandProgram> client;
};

TEST_F(GnomeWithKdeClipboardE2e, TextHtmlAndAPictureFollowEachCrossingBothWays) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    ASSERT_TRUE(CopyInSession(*gnome.desktop, kind.waylandType, kind.there));
    // The KDE side shows the crossing by what it pastes: the clipboard goes with it.
    std::optional<std::string> pasted;
    const auto pushed = Clock::now();
    ASSERT_TRUE(gnome.Cross(300, [&] { return Same(kind, kind.there, pasted = PasteInSession(*kde, kind.waylandType)); }))
        << Told(pasted, kind.there);
    std::cout << "[ figure ] GNOME to KDE, " << kind.name << " of " << kind.there.size() << " bytes: pasted "
              << Since(pushed) << " ms after the push began" << std::endl;

    // Copied on KDE while the input is there: GNOME has it after the return, which GNOME's
    // mouse makes against KDE's left edge.
    ASSERT_TRUE(CopyInSession(*kde, kind.waylandType, kind.back));
    bool back = false;
    for (int i = 0; i < 20 && !back; ++i) {
      gnome.PushLeft(10);
      back = WaitFor([&] { return Same(kind, kind.back, pasted = PasteInSession(*gnome.desktop, kind.waylandType)); }, 200ms);
    }
    EXPECT_TRUE(back) << Told(pasted, kind.back);
    if (!back) return;
  }
}

// A file manager's copy on GNOME arrives in the folder picked in KDE's dialog, and one made
// on KDE (a plain list) in the folder picked in GNOME's.
TEST_F(GnomeWithKdeClipboardE2e, CopiedFilesOfferedAtTheHandOverArriveInTheChosenFolderBothWays) {
  TempDir source;
  const fs::path tree = MakeTree(source.path);
  const auto expected = Contents(tree);
  ASSERT_TRUE(CopyInSession(*gnome.desktop, "x-special/gnome-copied-files", "copy\n" + e2e::FileUri(tree.string())));
  // A file list goes as an offer, not on the clipboard: what arrives shows the crossing.
  gnome.Cross(300);
  TypableFolder kdeTarget;
  ChooseFolder(*kdeUser, kdeTarget.path);
  EXPECT_TRUE(WaitFor([&] { return Contents(fs::path(kdeTarget.path) / "tree") == expected; }, 30s))
      << Contents(fs::path(kdeTarget.path) / "tree").size() << " files arrived on KDE";

  TempDir otherSource;
  fs::create_directories(fs::path(otherSource.path) / "back");
  const fs::path back = MakeTree((fs::path(otherSource.path) / "back").string());
  ASSERT_TRUE(CopyInSession(*kde, "text/uri-list", e2e::FileUri(back.string()) + "\r\n"));
  gnome.PushLeft(20);
  TypableFolder gnomeTarget;
  ChooseFolder(*gnome.user, gnomeTarget.path);
  EXPECT_TRUE(WaitFor([&] { return Contents(fs::path(gnomeTarget.path) / "tree") == expected; }, 30s))
      << Contents(fs::path(gnomeTarget.path) / "tree").size() << " files arrived on GNOME";
}

}  // namespace
}  // namespace tandrel::wayland_e2e
