// One of the two programs killed outright (SIGKILL) at a random moment of a file transfer,
// or while a key of its keyboard is held down on the other: nothing partial appears under
// a final name, the older file of the same name stays as it was, the temporary file a
// killed receiver left goes at the next transfer into that folder, and the survivor lets
// go of the key within the time it takes to notice the loss.
//
// Runs: TANDREL_CRASH_RUNS transfers (2 here, tests/fault/run-all runs 20), the victim
// alternating between receiver and sender. Each run prints one CRASH line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <QApplication>
#include <QRadioButton>

#include "core/PanelModel.h"
#include "e2e/Harness.h"
#include "e2e/TransferChecks.h"
#include "platform/linux/toolkit/QtPanelWindow.h"

namespace tandrel::e2e {
namespace {

constexpr auto LossDetection = LossDetectionTime;

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class CrashE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = pair.Start();
    ASSERT_TRUE(problem.empty()) << problem;
    fs::create_directories(target);
  }
  void TearDown() override {
    if (HasFailure())
      std::fprintf(stderr, "SERVER:\n%s\nCLIENT:\n%s\n", pair.server->Output().c_str(), pair.client->Output().c_str());
  }

  // The killed program starts again on its display with its settings, and the two are
  // connected again.
  void Restart(bool server) {
    const std::string port = std::to_string(pair.serverPort);
    const std::size_t admissions = Occurrences(pair.client->Output(), "Handshake with: ");
    if (server) {
      pair.server = std::make_unique<Program>(pair.serverDisplay, pair.serverFolder.path,
                                              std::vector<std::string>{"--server", "--allow-nonlocal", "--port", port});
    } else {
      pair.client = std::make_unique<Program>(
          pair.clientDisplay, pair.clientFolder.path,
          std::vector<std::string>{"--client", "127.0.0.1", "--right", "--auto-connect", "--port", port});
    }
    ASSERT_TRUE(WaitFor([&] { return Occurrences(pair.client->Output(), "Handshake with: ") > admissions; }, 30s))
        << "not connected again after the restart";
  }

  // Where a file of this name (or a temporary file) went instead of the target folder, if
  // anywhere: the folder dialog may have taken another folder than the one typed into
  // it. And whether each side shows its progress window (the transfer was accepted).
  std::string WhereItWent(const std::string& name) {
    std::string found;
    std::error_code error;
    for (const fs::path& root : {fs::path(pair.clientFolder.path), fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/root")})
      for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
           it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string entry = it->path().filename().string();
        if (entry == name || entry.rfind(".tandrel-part-", 0) == 0) found += " " + it->path().string();
      }
    return std::string(" found elsewhere:") + (found.empty() ? " nowhere" : found) + "; progress window on the server " +
           (Driver::ProgressShown(pair.serverDisplay) ? "shown" : "not shown") + ", on the client " +
           (Driver::ProgressShown(pair.clientDisplay) ? "shown" : "not shown");
  }

  ConnectedPair pair;
  Driver drive{pair.serverDisplay, pair.clientDisplay};
  const XErrorsIgnored vanishingWindows;
  TempDir source;
  const std::string target = pair.clientFolder.path + "/received";
};

TEST_F(CrashE2e, AProgramKilledDuringATransferLeavesNothingPartialAndTheOldFileWhole) {
  const long runs = SizeFromEnvironment("TANDREL_CRASH_RUNS", 2);
  const fs::path large = fs::path(source.path) / "large.bin";
  MakeRandomFile(large, SizeFromEnvironment("TANDREL_CRASH_FILE_MB", 100), 9);
  const fs::path old = fs::path(target) / "large.bin";
  const std::string oldBytes = "the older file of the same name";
  std::mt19937 random(std::random_device{}());

  for (long run = 0; run < runs; ++run) {
    const bool receiverKilled = run % 2 == 0;
    SCOPED_TRACE((receiverKilled ? "receiver killed, run " : "sender killed, run ") + std::to_string(run));
    std::ofstream(old, std::ios::binary | std::ios::trunc) << oldBytes;
    const timespec longAgo[2] = {{1262304000, 0}, {1262304000, 0}};  // older: the transfer replaces it
    ::utimensat(AT_FDCWD, old.c_str(), longAgo, 0);

    ASSERT_TRUE(CopyWithXclip(pair.serverDisplay, "text/uri-list", FileUri(large.string()) + "\r\n"));
    ASSERT_TRUE(drive.CrossFromServer()) << "no crossing";
    ASSERT_TRUE(ChooseFolderPatiently(pair.clientDisplay, "Select Target Directory for: large.bin  ...", target));
    ASSERT_TRUE(WaitFor([&] { return !PartFiles(target).empty() || fs::file_size(old) != oldBytes.size(); }, 20s))
        << "the transfer did not start;" << WhereItWent("large.bin");
    const auto wait = std::chrono::milliseconds(random() % 1500);
    std::this_thread::sleep_for(wait);
    Program& victim = receiverKilled ? *pair.client : *pair.server;
    victim.Process().Signal(SIGKILL);
    victim.Process().Wait(5s);

    // At once: under the final name the old file or the whole new one, nothing else.
    const bool oldKept = ReadWholeFile(old.string()) == oldBytes;
    const bool newWhole = !oldKept && SameBytes(large, old);
    EXPECT_TRUE(oldKept || newWhole) << "the file under the final name is neither the old one nor the new one";
    for (const auto& [name, kind] : Entries(target))
      if (name != "large.bin" && name.rfind(".tandrel-part-", 0) != 0) ADD_FAILURE() << "unexpected " << name;
    // The survivor ends its side of the transfer; a surviving receiver drops its temporary file.
    VirtualDisplay& survivor = receiverKilled ? pair.serverDisplay : pair.clientDisplay;
    EXPECT_TRUE(WaitFor([&] { return !Driver::ProgressShown(survivor); }, LossDetection + 3s))
        << "the survivor's progress window stayed up";
    if (!receiverKilled) {
      EXPECT_TRUE(WaitFor([&] { return PartFiles(target).empty(); }, LossDetection + 3s));
    }
    const std::size_t leftovers = PartFiles(target).size();

    std::printf("CRASH transfer run %ld: %s killed %lld ms into the transfer\n", run,
                receiverKilled ? "receiver" : "sender", static_cast<long long>(wait.count()));
    Restart(!receiverKilled);
    if (HasFatalFailure()) return;
    // The next transfer into the folder: it arrives, and no temporary file is left.
    const fs::path next = fs::path(source.path) / "next.txt";
    std::ofstream(next, std::ios::trunc) << "the next transfer " << run;
    drive.ReturnToServer();
    ASSERT_TRUE(CopyWithXclip(pair.serverDisplay, "text/uri-list", FileUri(next.string()) + "\r\n"));
    ASSERT_TRUE(drive.CrossFromServer()) << "no crossing after the restart";
    const std::string nextTitle = "Select Target Directory for: next.txt  ...";
    ASSERT_TRUE(ChooseFolderPatiently(pair.clientDisplay, nextTitle, target))
        << (pair.clientDisplay.FindShownWindows(nextTitle).empty() ? "no folder dialog came" : "the dialog stayed open");
    if (!WaitFor([&] { return SameBytes(next, fs::path(target) / "next.txt"); }, 20s)) {
      ADD_FAILURE() << "the next file did not arrive;" << WhereItWent("next.txt");
    }
    EXPECT_TRUE(WaitFor([&] { return PartFiles(target).empty(); }, 5s)) << "temporary files stayed after the next transfer";
    std::printf("CRASH transfer run %ld: final name holds %s; temporary files left %zu, after the next transfer %zu\n",
                run, oldKept ? "the old file whole" : newWhole ? "the new file whole" : "SOMETHING PARTIAL", leftovers,
                PartFiles(target).size());
    fs::remove(fs::path(target) / "next.txt");
    drive.ReturnToServer();
  }
}

// Who holds the key: the computer whose input is forwarded; the other one is killed, or
// the other way round. Either way the survivor that has the key down lets go of it.
struct KeyCase {
  const char* name;
  bool serverForwards;  // the server's keyboard drives the client, else the client's the server
};

class CrashKeyE2e : public ::testing::TestWithParam<KeyCase> {
 protected:
  ConnectedPair pair;
};

TEST_P(CrashKeyE2e, TheSurvivorReleasesAKeyHeldWhenItsPeerIsKilled) {
  const std::string problem = pair.Start();
  ASSERT_TRUE(problem.empty()) << problem;
  const bool serverForwards = GetParam().serverForwards;
  VirtualDisplay& from = serverForwards ? pair.serverDisplay : pair.clientDisplay;
  VirtualDisplay& to = serverForwards ? pair.clientDisplay : pair.serverDisplay;
  const int edge = serverForwards ? ConnectedPair::Width - 1 : 0;
  MoveTo(from, ConnectedPair::Width / 2, ConnectedPair::Height / 2);
  std::this_thread::sleep_for(150ms);
  MoveTo(from, edge, ConnectedPair::Height / 2);
  ASSERT_TRUE(WaitFor([&] { return OverlayShown(from); }, 5s)) << "no hand-over";
  ASSERT_TRUE(WaitUntilForwarding(from, to)) << "no forwarding";
  Key(from, XK_b, true);
  ASSERT_TRUE(WaitFor([&] { return KeyDown(to, XK_b); })) << "the key did not arrive";

  (serverForwards ? pair.server : pair.client)->Process().Signal(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  const bool released = WaitFor([&] { return !KeyDown(to, XK_b); }, KeyReleaseTime);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  EXPECT_TRUE(released) << "the survivor kept the key down";
  Key(from, XK_b, false);
  std::printf("CRASH key %s: released after %lld ms\n", GetParam().name, static_cast<long long>(took.count()));
}

// The case as the test's output names it, instead of its raw bytes.
void PrintTo(const KeyCase& c, std::ostream* out) {
  *out << c.name << (c.serverForwards ? " (the server's keyboard drives the client)"
                                      : " (the client's keyboard drives the server)");
}

// Where a client's panel of `width` x `height` shows overwrite choice `index`, in the
// panel window's coordinates. The toolkit draws the controls inside the one window, so
// the display has no window of theirs to find: a copy of the panel in the client's role,
// laid out on the same display at the same size, tells where the choice is.
std::optional<std::array<int, 2>> OverwriteChoiceOnClientPanel(const VirtualDisplay& display, int index, int width,
                                                               int height) {
  const char* display0 = std::getenv("DISPLAY");
  const std::string previousDisplay = display0 != nullptr ? display0 : "";
  setenv("DISPLAY", display.Name().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  std::optional<std::array<int, 2>> point;
  {
    int argc = 1;
    char name[] = "tandrel";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    core::PanelModel model;
    model.RadioButtonClient = true;
    model.LabelTypeIPVisible = model.EditServerIPVisible = model.ButtonConnectVisible = true;
    model.CheckBoxAutoVisible = model.CheckBoxAuto = true;
    model.EditServerIP = "127.0.0.1";
    model.ButtonConnectCaption = "Disconnect from Server";
    platform::linux_desktop::QtPanelWindow window;
    window.Refresh(model);
    window.Show();
    QWidget* panel = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (widget->objectName() == "TFormTandrel") panel = widget;
    if (panel != nullptr) {
      panel->resize(width, height);
      for (int i = 0; i < 20; ++i) QApplication::processEvents();
      if (auto* item = panel->findChild<QRadioButton*>(QString("RadioGroupOverwriteItem%1").arg(index))) {
        const QPoint at = item->mapTo(panel, QPoint(item->height() / 2, item->height() / 2));  // its circle
        point = std::array<int, 2>{at.x(), at.y()};
      }
    }
    window.Hide();
  }
  unsetenv("QT_QPA_PLATFORM");
  if (previousDisplay.empty())
    unsetenv("DISPLAY");
  else
    setenv("DISPLAY", previousDisplay.c_str(), 1);
  return point;
}

// The overwrite choice a computer has stored, -1 when there is none.
int StoredOverwrite(const std::string& folder) {
  const std::string text = ReadWholeFile(folder + "/config/tandrel/settings.conf");
  const std::string line = "\nFileOverwrite=dword:";
  const auto at = text.find(line);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + line.size());
}

// Both computers start with "Always overwrite" stored from an earlier session. While they
// are connected the client's user picks "Only overwrite files with older date/time"; the
// server follows; the server is killed outright before its panel was ever hidden, and
// started again. Both must show the client's choice, and a file the server sends then
// must not replace the client's newer file.
TEST(CrashOptionsE2e, AnOptionChangedBeforeAKillIsKeptAndBothComputersShowIt) {
  ConnectedPair pair;
  pair.storedOptions =
      "Percentage=dword:80\nGreyOut=dword:10\nAllowNonlocal=dword:0\nNoWait=dword:0\nClientLeft=dword:0\n"
      "ClientRight=dword:1\nIsServer=dword:0\nOnLeft=dword:0\nOnRight=dword:1\nAskClip=dword:40\n"
      "FileOverwrite=dword:0\nConnectto=sz:127.0.0.1\nAutoConnect=dword:0\nToldAboutTray=dword:1\n";
  const std::string problem = pair.Start();
  ASSERT_TRUE(problem.empty()) << problem;
  const XErrorsIgnored vanishingWindows;
  auto report = [&] { return "\nSERVER:\n" + pair.server->Output() + "\nCLIENT:\n" + pair.client->Output(); };

  Window panel = 0;
  ASSERT_TRUE(WaitFor([&] { return (panel = pair.clientDisplay.FindWindow("Tandrel")) != 0 && pair.clientDisplay.IsShown(panel); }))
      << "the client's panel is not shown";
  XWindowAttributes attributes{};
  ASSERT_NE(XGetWindowAttributes(pair.clientDisplay.X(), panel, &attributes), 0);
  const auto older = OverwriteChoiceOnClientPanel(pair.clientDisplay, 1, attributes.width, attributes.height);
  ASSERT_TRUE(older.has_value()) << "no overwrite choice on the panel";
  ClickAt(pair.clientDisplay, panel, (*older)[0], (*older)[1]);
  EXPECT_TRUE(WaitFor([&] { return StoredOverwrite(pair.clientFolder.path) == 1; }, 5s))
      << "the client's choice is not stored a moment after it was made" << report();
  std::this_thread::sleep_for(1500ms);  // the server follows

  pair.server->Process().Signal(SIGKILL);
  pair.server->Process().Wait(5s);
  const std::size_t admissions = Occurrences(pair.client->Output(), "Handshake with: ");
  pair.server = std::make_unique<Program>(
      pair.serverDisplay, pair.serverFolder.path,
      std::vector<std::string>{"--server", "--allow-nonlocal", "--port", std::to_string(pair.serverPort)});
  ASSERT_TRUE(WaitFor([&] { return Occurrences(pair.client->Output(), "Handshake with: ") > admissions; }, 30s))
      << "not connected again after the restart" << report();
  std::this_thread::sleep_for(1500ms);  // the options of the admission, and what either stores of them
  EXPECT_EQ(StoredOverwrite(pair.serverFolder.path), 1) << "the restarted server lost the choice";
  EXPECT_EQ(StoredOverwrite(pair.clientFolder.path), 1) << "the client does not keep its choice";

  // The server sends an older notes.txt (and a file that shows the transfer ended).
  TempDir source;
  const fs::path batch = fs::path(source.path) / "batch";
  fs::create_directories(batch);
  std::ofstream(batch / "notes.txt") << "the server's older notes";
  const timespec longAgo[2] = {{1262304000, 0}, {1262304000, 0}};
  ::utimensat(AT_FDCWD, (batch / "notes.txt").c_str(), longAgo, 0);
  std::ofstream(batch / "marker.txt") << "the end of the transfer";
  const fs::path target = fs::path(pair.clientFolder.path) / "received";
  fs::create_directories(target / "batch");
  const std::string newer = "the client's newer notes";
  std::ofstream(target / "batch" / "notes.txt") << newer;

  Driver drive{pair.serverDisplay, pair.clientDisplay};
  ASSERT_TRUE(CopyWithXclip(pair.serverDisplay, "text/uri-list", FileUri(batch.string()) + "\r\n"));
  ASSERT_TRUE(drive.CrossFromServer()) << "no crossing" << report();
  ASSERT_TRUE(ChooseFolderPatiently(pair.clientDisplay, "Select Target Directory for: batch  ...", target.string()))
      << "no folder chosen" << report();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(target / "batch" / "marker.txt"); }, 20s)) << "nothing arrived" << report();
  EXPECT_TRUE(WaitFor([&] { return !Driver::ProgressShown(pair.clientDisplay); }, 10s));
  EXPECT_EQ(ReadWholeFile((target / "batch" / "notes.txt").string()), newer)
      << "the older file from the server replaced the client's newer one";
  drive.ReturnToServer();
}

INSTANTIATE_TEST_SUITE_P(Killed, CrashKeyE2e,
                         ::testing::Values(KeyCase{"ServerKilledClientReleases", true},
                                           KeyCase{"ClientKilledServerReleases", false}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tandrel::e2e
