// A server and its client on two displays with a bad network between them (a relay on
// loopback that loses, delays and reorders datagrams, or cuts the link for ten seconds):
// input crosses and comes back with no key or button left down, a 1 MB clipboard arrives
// whole or not at all, a large file and a tree of many files arrive byte-identical or the
// transfer ends on both sides with nothing partial under a final name, and after a cut
// the client connects again by itself.
//
// Sizes: 20 MB and 200 files here; TANDREL_FAULT_FILE_MB and TANDREL_FAULT_TREE_FILES set
// others (tests/fault/run-all runs 200 MB and 1000 files). Each run prints one FAULT line
// with what arrived, for the long runs' table.
#include <gtest/gtest.h>

#include "e2e/Harness.h"
#include "e2e/TransferChecks.h"
#include "support/FaultRelay.h"

namespace tandrel::e2e {
namespace {

using testing::FaultRelay;

struct Condition {
  const char* name;
  FaultRelay::Faults faults;
  bool cuts;  // the link goes down for ten seconds at the worst moments
};

const Condition Conditions[] = {
    {"LossAndDelay", {10, 50, 0}, false},
    {"Reordering", {0, 10, 40}, false},
    {"LinkCut", {0, 5, 0}, true},
};

constexpr auto CutLength = 10s;
constexpr auto LossDetection = LossDetectionTime;

class FaultE2e : public ::testing::TestWithParam<Condition> {
 protected:
  void SetUp() override {
    pair.clientPortFor = [this](std::uint16_t serverPort) {
      relay = std::make_unique<FaultRelay>(serverPort);
      relay->Set(GetParam().faults);
      return relay->Port();
    };
    const std::string problem = pair.Start();
    ASSERT_TRUE(problem.empty()) << problem;
    ASSERT_NE(relay->Port(), 0);
    fs::create_directories(target);
  }
  void TearDown() override {
    if (HasFailure())
      std::fprintf(stderr, "SERVER:\n%s\nCLIENT:\n%s\n", pair.server->Output().c_str(), pair.client->Output().c_str());
  }

  // How often the client has given its connection up so far.
  std::size_t ConnectionsGivenUp() const { return pair.client->CountLines("Disconnected"); }

  // The link goes down for ten seconds and comes back; the client connects again.
  void CutTheLink() {
    const std::size_t admissions = pair.client->CountLines("Handshake with: " + ServerLabel());
    relay->SetDown(true);
    std::this_thread::sleep_for(CutLength);
    relay->SetDown(false);
    // The client gives the server up between 6 and about 9 s into the silence (later on a
    // busy machine); if it did, it connects again by itself.
    if (pair.client->WaitForText("Disconnected", 5s)) {
      EXPECT_TRUE(WaitFor([&] { return pair.client->CountLines("Handshake with: " + ServerLabel()) > admissions; }, 20s))
          << "the client did not connect again by itself";
    } else {
      std::printf("FAULT %s: the connection outlived the cut\n", GetParam().name);
    }
  }
  std::string ServerLabel() {
    const std::string output = pair.client->Output();
    const auto at = output.find("Handshake with: ");
    if (at == std::string::npos) return "";
    return output.substr(at + 16, output.find('\n', at) - at - 16);
  }

  ConnectedPair pair;
  std::unique_ptr<FaultRelay> relay;
  Driver drive{pair.serverDisplay, pair.clientDisplay};
  const XErrorsIgnored vanishingWindows;
  TempDir source;
  const std::string target = pair.clientFolder.path + "/received";
};

TEST_P(FaultE2e, InputCrossesAndReturnsWithNothingLeftDown) {
  ASSERT_TRUE(drive.CrossFromServer()) << "no crossing";
  RawWatcher watch(pair.clientDisplay.Name());
  const KeyCode b = XKeysymToKeycode(pair.clientDisplay.X(), XK_b);
  Key(pair.serverDisplay, XK_Shift_L, true);
  Key(pair.serverDisplay, XK_b, true);
  Button(pair.serverDisplay, 1, true);
  ASSERT_TRUE(WaitFor([&] { return KeyDown(pair.clientDisplay, XK_b) && AnyButtonDown(pair.clientDisplay); }, 10s))
      << "the key and the button did not arrive";

  if (GetParam().cuts) {
    // Held across a cut: the client lets go once it gives the server up (if that happens
    // within the cut; otherwise the connection outlives it and the key-up comes later
    // from the server). Either way nothing is left down at the end.
    relay->SetDown(true);
    const auto cut = std::chrono::steady_clock::now();
    const bool released =
        WaitFor([&] { return !KeyDown(pair.clientDisplay, XK_b) && !AnyButtonDown(pair.clientDisplay); }, CutLength);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cut);
    std::this_thread::sleep_for(CutLength - (std::chrono::steady_clock::now() - cut));
    Button(pair.serverDisplay, 1, false);
    Key(pair.serverDisplay, XK_b, false);
    Key(pair.serverDisplay, XK_Shift_L, false);
    relay->SetDown(false);
    if (released) {
      std::printf("FAULT %s input: the client let go %lld ms into the cut\n", GetParam().name,
                  static_cast<long long>(took.count()));
      EXPECT_TRUE(WaitFor([&] { return pair.client->CountLines("Handshake with: " + ServerLabel()) >= 2; }, 30s))
          << "the client did not connect again by itself";
    } else {
      std::printf("FAULT %s input: the connection outlived the cut\n", GetParam().name);
    }
    drive.ReturnToServer();
    ASSERT_TRUE(drive.CrossFromServer()) << "no crossing after the cut";
  } else {
    Button(pair.serverDisplay, 1, false);
    Key(pair.serverDisplay, XK_b, false);
    Key(pair.serverDisplay, XK_Shift_L, false);
    EXPECT_TRUE(watch.WaitFor([&](const RawWatcher::Event& e) { return e.type == XI_RawKeyRelease && e.detail == b; }, 10s));
  }
  // Typed while forwarding, then back.
  for (KeySym key : {XK_t, XK_a, XK_n}) Tap(pair.serverDisplay, key);
  ASSERT_TRUE(drive.ReturnToServer()) << "the input did not come back";
  std::string held;
  EXPECT_TRUE(WaitFor([&] { return (held = drive.HeldDown()).empty(); }, 5s)) << "left down:" << held;
  std::printf("FAULT %s input: crossed and returned, left down:%s\n", GetParam().name, held.empty() ? " nothing" : held.c_str());
}

TEST_P(FaultE2e, AOneMegabyteClipboardArrivesWholeOrNotAtAll) {
  const std::string before = "the client's own";
  ASSERT_TRUE(CopyWithXclip(pair.clientDisplay, "UTF8_STRING", before));
  std::string text(1 << 20, ' ');
  std::mt19937 random(5);
  for (char& c : text) c = static_cast<char>('a' + random() % 26);
  ASSERT_TRUE(CopyWithXclip(pair.serverDisplay, "UTF8_STRING", text));
  // Under heavy loss the connection itself may be given up (every try of one message lost
  // within the loss timeout) before the payload is through: like a cut, the payload then
  // comes whole or not at all.
  const std::size_t lossesBefore = ConnectionsGivenUp();
  ASSERT_TRUE(drive.CrossFromServer()) << "no crossing";
  if (GetParam().cuts) CutTheLink();  // the payload is on its way

  // Whatever a paste gives, at every look, is the old text or the whole new one.
  std::optional<std::string> pasted;
  bool onlyWholeTexts = true;
  auto paste = [&] {
    pasted = PasteWithXclip(pair.clientDisplay, "UTF8_STRING");
    if (pasted && *pasted != before && *pasted != text) onlyWholeTexts = false;
    return pasted == text;
  };
  bool connectionLost = false;
  const bool arrived = WaitFor([&] {
    connectionLost = ConnectionsGivenUp() > lossesBefore;
    return paste() || (connectionLost && !GetParam().cuts);
  }, 30s) && pasted == text;
  if (connectionLost && !GetParam().cuts && !arrived) {
    std::printf("FAULT %s: the connection was given up under the faults\n", GetParam().name);
    WaitFor([&] {  // a few more looks: still nothing partial
      paste();
      return false;
    }, 3s);
  } else if (!GetParam().cuts) {
    EXPECT_TRUE(arrived) << "the clipboard did not arrive";
  }
  EXPECT_TRUE(onlyWholeTexts) << "a paste gave part of the text (" << (pasted ? pasted->size() : 0) << " bytes)";
  std::printf("FAULT %s clipboard: %s, partial pastes: %s\n", GetParam().name, arrived ? "arrived whole" : "not arrived",
              onlyWholeTexts ? "none" : "SOME");
}

TEST_P(FaultE2e, ALargeFileAndATreeArriveIdenticalOrEndCleanly) {
  const long megabytes = SizeFromEnvironment("TANDREL_FAULT_FILE_MB", 20);
  const long files = SizeFromEnvironment("TANDREL_FAULT_TREE_FILES", 200);
  const fs::path large = fs::path(source.path) / "large.bin";
  const fs::path tree = fs::path(source.path) / "tree";
  MakeRandomFile(large, megabytes, 3);
  MakeManyFiles(tree, files, 4);
  const std::string list = FileUri(large.string()) + "\r\n" + FileUri(tree.string()) + "\r\n";
  const std::string title = "Select Target Directory for: large.bin tree  ...";

  auto transfer = [&] {
    ASSERT_TRUE(CopyWithXclip(pair.serverDisplay, "text/uri-list", list));
    ASSERT_TRUE(drive.CrossFromServer()) << "no crossing";
    ASSERT_TRUE(ChooseFolderPatiently(pair.clientDisplay, title, target)) << "no folder chosen";
  };
  auto check = [&](const char* when) {
    const Arrival file = CheckArrival(large, fs::path(target) / "large.bin");
    const Arrival many = CheckArrival(tree, fs::path(target) / "tree");
    for (const auto& fault : file.faults) ADD_FAILURE() << fault;
    for (const auto& fault : many.faults) ADD_FAILURE() << fault;
    std::printf("FAULT %s files (%s): large file %s, tree %zu of %zu files whole, wrong under a final name: %zu\n",
                GetParam().name, when, file.Complete() ? "whole" : "not there", many.whole, many.expected,
                file.faults.size() + many.faults.size());
    return file.Complete() && many.Complete();
  };
  auto bothEnded = [&] {
    return !Driver::ProgressShown(pair.clientDisplay) && !Driver::ProgressShown(pair.serverDisplay);
  };

  transfer();
  if (HasFatalFailure()) return;
  if (GetParam().cuts) {
    ASSERT_TRUE(WaitFor([&] { return fs::exists(fs::path(target) / "tree") || !PartFiles(target).empty(); }, 60s))
        << "the transfer did not start";
    CutTheLink();
    EXPECT_TRUE(WaitFor(bothEnded, 10s)) << "a progress window stayed up after the cut";
    check("cut");
    EXPECT_TRUE(WaitFor([&] { return PartFiles(target).empty(); }, 5s)) << "temporary files left after the cut";
    // Both sides are ready: the same transfer again, into a fresh folder.
    fs::remove_all(target);
    fs::create_directories(target);
    drive.ReturnToServer();
    transfer();
    if (HasFatalFailure()) return;
  }
  // Under heavy loss the connection itself may be given up (every try of one message lost
  // within the loss timeout): the transfer then ends with it, and must end cleanly.
  const std::size_t lossesBefore = ConnectionsGivenUp();
  // Every name in place and no temporary file left (a look every half second: the sizes
  // alone, the bytes are compared once at the end).
  const std::size_t names = Entries(tree).size() + 2;
  bool connectionLost = false;
  WaitFor([&] {
    std::this_thread::sleep_for(500ms);
    connectionLost = ConnectionsGivenUp() > lossesBefore;
    const auto present = Entries(target);
    return connectionLost || (present.size() == names && PartFiles(target).empty() && present.contains("large.bin") &&
                              present.at("large.bin") == std::to_string(fs::file_size(large)));
  }, 240s);
  if (connectionLost) {
    std::printf("FAULT %s: the connection was given up under the faults; the transfer must end cleanly\n",
                GetParam().name);
    EXPECT_TRUE(WaitFor(bothEnded, LossDetection + 10s)) << "a progress window stayed up after the loss";
    check("connection lost");
    EXPECT_TRUE(WaitFor([&] { return PartFiles(target).empty(); }, 5s)) << "temporary files left after the loss";
    return;
  }
  EXPECT_TRUE(check("end")) << "the transfer did not arrive whole";
  EXPECT_TRUE(WaitFor(bothEnded, 10s)) << "a progress window stayed up";
  EXPECT_TRUE(PartFiles(target).empty());
  // It all went through the relay: the data on its TCP link, the rest as datagrams.
  const FaultRelay::Counts totals = relay->Totals();
  EXPECT_GT(totals.tcpBytesPassed, static_cast<std::uint64_t>(megabytes) << 20);
  EXPECT_GT(totals.datagramsPassed, 0u);
  if (GetParam().faults.lossPercent > 0) {
    EXPECT_GT(totals.datagramsLost, 0u) << "the relay lost nothing";
  }
}

// The condition as the test's output names it, instead of its raw bytes.
void PrintTo(const Condition& c, std::ostream* out) {
  *out << c.name << " (" << c.faults.lossPercent << " % loss, " << c.faults.delayMs << " ms delay, "
       << c.faults.jitterMs << " ms jitter" << (c.cuts ? ", link cut" : "") << ")";
}

INSTANTIATE_TEST_SUITE_P(Network, FaultE2e, ::testing::ValuesIn(Conditions),
                         [](const ::testing::TestParamInfo<Condition>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tandrel::e2e
