// Clipboard capture, send and receive between two computers ("here" and "peer"), each on
// its own fake platform, over real ENet on loopback; then the same through two whole
// programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "clipboard/ClipboardCapture.h"
#include "clipboard/ClipboardReceive.h"
#include "input/FocusSwitch.h"
#include "platform/fake/FakePlatform.h"
#include "support/Computer.h"
#include "support/FreePort.h"
#include "support/Loopback.h"
#include "support/TempFolder.h"
#include "wire/ClipboardPayload.h"

namespace tandrel::clipboard {
namespace {

using platform::ClipboardData;
using platform::ClipboardFormat;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr const char* TooBigTitle = "Tandrel Clipboard too big for transfer";
constexpr const char* TooBigText = "Clipboard too big for transfer";
constexpr const char* CompletedTitle = "Tandrel Clipboard transfer completed";
constexpr const char* CompletedText = "Clipboard transfer completed";
constexpr const char* NoAnswerLine = "Clipboard owner did not answer";

// UTF-16LE text with its terminating zero, as id 13 holds it.
Bytes Utf16(const std::string& text) {
  Bytes bytes;
  // Each char becomes one 16-bit unit with a zero high byte, so this suits ASCII text only.
  // "hello" gives 5 * 2 + 2 = 12 bytes, the last two being the terminator.
  for (char c : text) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(c), 0});
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

Bytes Data(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A standard format is known by its number alone and has an empty name. A registered one carries
// its name too, because its number may differ from one computer to the other.
ClipboardData Standard(std::uint32_t id, Bytes bytes) { return {{id, ""}, std::move(bytes)}; }
ClipboardData Registered(std::uint32_t id, const std::string& name, Bytes bytes) {
  return {{id, name}, std::move(bytes)};
}

// One computer with its platform, network node and the two clipboard halves. The halves are built
// on the platform and the node, and being declared after them they are destroyed first; keep that
// order when adding members.
struct Side {
  explicit Side(bool server) : node(server) {}
  platform::fake::FakePlatform platform;
  testing::TransportNode node;
  // An alias into the node, so a flag a test sets through here.state or peer.state is the one the
  // transport, capture and receive work with.
  core::RunState& state = node.state;
  std::unique_ptr<ClipboardCapture> capture;
  std::unique_ptr<ClipboardReceive> receive;
  std::vector<std::vector<std::string>> copiedFiles;  // TakeCopiedFiles calls
  std::vector<Bytes> payloads;                        // ChannelClipboard packets as received
  std::vector<std::uint8_t> channels;                 // every packet's channel, in arrival order
};

class ClipboardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(here.node.transport.OpenServerHost(0));
    ASSERT_TRUE(peer.node.transport.OpenClientHost());
    ASSERT_NE(testing::Dial(peer.node.transport, testing::BoundPort(here.node.transport.ServerHost())), nullptr);
    ASSERT_TRUE(Pump([&] { return here.node.transport.CurrentPeer != nullptr && peer.node.transport.CurrentPeer != nullptr; },
                     8000ms));
    here.node.transport.RightPeer = here.node.transport.CurrentPeer;
    for (Side* side : {&here, &peer}) {
      side->state.HandshakeDone = true;
      side->capture = std::make_unique<ClipboardCapture>(side->state, side->node.log, side->node.transport, side->platform);
      side->receive = std::make_unique<ClipboardReceive>(side->state, side->node.log, side->platform);
      CaptureHooks hooks;
      hooks.TakeCopiedFiles = [side](const std::vector<std::string>& files) { side->copiedFiles.push_back(files); };
      side->capture->SetHooks(std::move(hooks));
      net::TransportHooks transportHooks;
      transportHooks.ClipboardRequest = [side] { side->capture->ClipboardRequest(); };
      side->node.transport.SetHooks(std::move(transportHooks));
      for (std::uint8_t channel = 1; channel <= 4; ++channel) {
        side->node.transport.SetChannelHandler(static_cast<net::Channel>(channel), [side](net::ReceivedPacket& p) {
          side->channels.push_back(p.Channel());
          if (p.Channel() == net::ChannelPointer) HandOverArrived(*side);
          if (p.Channel() != net::ChannelClipboard) return;
          side->payloads.emplace_back(p.Bytes().begin(), p.Bytes().end());
          side->receive->OnClipboardPacket(p);
        });
      }
      // Both computers had their pointer packet just now: no completion balloons unless a
      // test says otherwise.
      side->state.LastPointerTime = side->platform.loop.TickCount();
    }
  }

  // Services both computers (network and the answers the clipboards posted).
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 2000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      for (Side* side : {&here, &peer}) {
        side->platform.loop.RunPosted();
        side->node.transport.ServiceNetwork(1);
      }
    }
    return true;
  }
  // Until what either side sent has arrived, and a moment for the work it posted.
  void Settle() {
    // Waits at least 60 ms even when both sides look idle, which gives an unwanted payload time to
    // show up in tests that expect none. The result of Pump is ignored, so after 10 seconds the
    // test simply goes on to its own checks.
    const auto start = std::chrono::steady_clock::now();
    Pump([&] {
      return std::chrono::steady_clock::now() - start >= 60ms && here.node.transport.AllSent() &&
             peer.node.transport.AllSent() && !here.receive->Applying() && !peer.receive->Applying();
    }, 10000ms);
  }

  // The pointer record of a hand-over reached `to`: the clipboard that follows is taken.
  static void HandOverArrived(Side& to) {
    to.state.PeerClipboardDue = true;
    to.state.PeerHandOverTime = to.platform.loop.TickCount();
  }
  // A hand-over from `from`: true when a payload reached the other side.
  bool HandOver(Side& from) {
    Side& to = &from == &here ? peer : here;
    const std::size_t before = to.payloads.size();
    HandOverArrived(to);
    from.capture->SendClipboardIfChanged();
    Pump([&] { return !from.capture->Capturing() && !from.capture->Packing(); });
    Settle();
    return to.payloads.size() > before;
  }

  // Decodes the raw bytes as they came over the wire, before any renumbering by the receiver. At
  // least one payload must have arrived, since back() on an empty vector is undefined.
  std::vector<wire::ClipboardEntry> LastPayload(Side& side) {
    wire::ClipboardPayload payload;
    EXPECT_TRUE(wire::Decode(side.payloads.back(), payload));
    return payload.Entries;
  }
  static std::vector<std::uint32_t> Ids(const std::vector<ClipboardData>& formats) {
    std::vector<std::uint32_t> ids;
    for (const ClipboardData& format : formats) ids.push_back(format.format.id);
    return ids;
  }

  Side here{/*server=*/true};
  Side peer{/*server=*/false};
};

// Twelve formats are copied and three travel: the text 13, the picture 17 and the registered one.
// The text is deliberately placed late in the list to show that it is moved to the front.
TEST_F(ClipboardFixture, TextGoesFirstAndFormatsThatStayHereDoNot) {
  const Bytes text = Utf16("hello");
  here.platform.clipboard.Copy({
      Standard(1, Data("hello")), Registered(0xC0AB, "HTML Format", Data("<b>hello</b>")), Standard(2, Data("bmp")),
      Standard(7, Data("oem")), Standard(8, Data("dib")), Standard(16, Data("loc")), Standard(5, {}),
      Standard(17, Data("dibv5")), Standard(0x300, Data("private")), Standard(15, Data("drop")), Standard(13, text),
      Standard(142, Data("emf")),
  });
  ASSERT_TRUE(HandOver(here));
  ASSERT_EQ(peer.payloads.size(), 1u);

  // On the wire: text first, the format it displaced last; the number is the sender's.
  const std::vector<wire::ClipboardEntry> entries = LastPayload(peer);
  // The survivors in copy order are 0xC0AB, 17, 13. The text changes places with the first of
  // them, which gives 13, 17, 0xC0AB.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Id, 13u);
  EXPECT_EQ(entries[1].Id, 17u);
  EXPECT_EQ(entries[2].Id, 0xC0ABu);
  EXPECT_EQ(entries[2].Name, "HTML Format");

  // Applied under the receiver's own number for the name.
  const std::uint32_t html = peer.platform.clipboard.RegisterFormat("HTML Format");
  // Guards the test itself: if both computers used the same number, the checks below would also
  // pass for a receiver that wrongly kept the sender's.
  EXPECT_NE(html, 0xC0ABu);
  ASSERT_EQ(Ids(peer.platform.clipboard.contents), (std::vector<std::uint32_t>{13, 17, html}));
  EXPECT_EQ(peer.platform.clipboard.contents[0].bytes, text);
  EXPECT_EQ(peer.platform.clipboard.contents[2].format.name, "HTML Format");
  EXPECT_EQ(peer.platform.clipboard.contents[2].bytes, Data("<b>hello</b>"));
  EXPECT_TRUE(peer.platform.panel.balloons.empty()) << "it came with the hand-over";
}

TEST_F(ClipboardFixture, RegisteredFormatsAreGatedByNameIgnoringCase) {
  struct Case {
    bool skipCustom;
    const char* name;
    bool sent;
  };
  // With SkipCustomClip on, the whole name has to match a known one, whatever its case: "PNGX" is
  // too long and "PN" too short, so both stay. With it off, names outside that set go as well.
  const Case cases[] = {
      {true, "HTML Format", true},  {true, "png", true},         {true, "rich text FORMAT", true},
      {true, "image/PNG", true},    {true, "PNGX", false},       {true, "text/plain;charset=utf-8", false},
      {true, "PN", false},          {false, "text/plain;charset=utf-8", true},
      {false, "application/x-qt-image", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    here.state.SkipCustomClip = c.skipCustom;
    // The text goes in every case, so a payload arrives even when the registered format is held
    // back. The receiver then ends with two formats or with the text alone.
    here.platform.clipboard.Copy({Standard(13, Utf16("x")), Registered(0xC123, c.name, Data("data"))});
    ASSERT_TRUE(HandOver(here));
    const auto& contents = peer.platform.clipboard.contents;
    const bool arrived = std::ranges::any_of(contents, [&](const ClipboardData& d) { return d.format.name == c.name; });
    EXPECT_EQ(arrived, c.sent);
    EXPECT_EQ(contents.size(), c.sent ? 2u : 1u);
  }
}

// The estimate is each format's size plus 128, plus 8, against AskClip MiB.
TEST_F(ClipboardFixture, TheLimitAdmitsAnEstimateJustAtItAndBalloonsOnceAboveIt) {
  here.state.AskClip = 1;
  struct Case {
    const char* name;
    std::size_t size;
    bool sent;
  };
  // With AskClip at 1 the limit is 1048576 bytes. A size of 1048440 plus 128 plus 8 is exactly
  // 1048576 and goes; 1048441 makes 1048577 and is refused.
  const Case cases[] = {
      {"estimate at the limit", 1048576 - 136, true},
      {"one byte over", 1048576 - 135, false},
      {"far over: the read stops early", 3 * 1048576, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    here.platform.panel.balloons.clear();
    here.platform.clipboard.Copy({Standard(17, Bytes(c.size, 0x5A))});
    EXPECT_EQ(HandOver(here), c.sent);
    if (c.sent) {
      EXPECT_TRUE(here.platform.panel.balloons.empty());
      ASSERT_EQ(peer.platform.clipboard.contents.size(), 1u);
      EXPECT_EQ(peer.platform.clipboard.contents[0].bytes.size(), c.size);
    } else {
      ASSERT_EQ(here.platform.panel.balloons.size(), 1u);
      EXPECT_EQ(here.platform.panel.balloons[0].title, TooBigTitle);
      EXPECT_EQ(here.platform.panel.balloons[0].text, TooBigText);
      EXPECT_EQ(here.platform.panel.balloons[0].milliseconds, 2000);
    }
    // A second hand-over without a new copy neither reads nor says anything.
    const int reads = here.platform.clipboard.offerReads;
    EXPECT_FALSE(HandOver(here));
    EXPECT_EQ(here.platform.clipboard.offerReads, reads);
    // The refused clipboard counts as dealt with too, so the one balloon from the first attempt
    // stays the only one.
    EXPECT_EQ(here.platform.panel.balloons.size(), c.sent ? 0u : 1u);
  }
}

TEST_F(ClipboardFixture, AClipboardGoesOnceAndAReceivedOneIsNotEchoed) {
  here.platform.clipboard.Copy({Standard(13, Utf16("once"))});
  ASSERT_TRUE(HandOver(here));
  // Writing the received formats changes the receiver's own clipboard sequence. Recording that new
  // number as the last one handled is what keeps the next hand-over from taking it for a fresh
  // copy.
  EXPECT_EQ(peer.state.LastClipboardSequence, peer.platform.clipboard.sequence);
  EXPECT_FALSE(HandOver(here)) << "unchanged since it was sent";
  EXPECT_EQ(here.platform.clipboard.offerReads, 1);

  EXPECT_FALSE(HandOver(peer)) << "the received clipboard does not go back";
  // No read at all shows that the hand-over stopped at the sequence comparison, before asking what
  // the clipboard offers.
  EXPECT_EQ(peer.platform.clipboard.offerReads, 0);

  peer.platform.clipboard.Copy({Standard(13, Utf16("back"))});
  ASSERT_TRUE(HandOver(peer));
  EXPECT_EQ(here.platform.clipboard.contents[0].bytes, Utf16("back"));
  EXPECT_FALSE(HandOver(here)) << "nor does it come back again";
}

TEST_F(ClipboardFixture, TheReceiverAppliesOnlyWithItsOwnSharingOnAndTheHandshakeDone) {
  struct Case {
    bool shareClip, handshakeDone, applied;
  };
  const Case cases[] = {{false, true, false}, {true, false, false}, {true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.shareClip << c.handshakeDone);
    peer.state.ShareClip = c.shareClip;
    peer.state.HandshakeDone = c.handshakeDone;
    peer.platform.clipboard.contents = {Standard(13, Utf16("mine"))};
    // 77 is only a marker: if the payload is ignored it must still be there, and if it is applied
    // the clipboard's real sequence replaces it.
    const std::uint32_t last = peer.state.LastClipboardSequence = 77;
    here.platform.clipboard.Copy({Standard(13, Utf16("theirs"))});
    // The payload has to arrive in all three cases, because the sender's settings are untouched
    // and the decision under test is the receiver's.
    ASSERT_TRUE(HandOver(here));
    EXPECT_EQ(peer.platform.clipboard.contents[0].bytes, Utf16(c.applied ? "theirs" : "mine"));
    EXPECT_EQ(peer.state.LastClipboardSequence, c.applied ? peer.platform.clipboard.sequence : last);
  }
}

TEST_F(ClipboardFixture, TheCompletionBalloonFollowsPayloadsMoreThan2000MsAfterThePointer) {
  struct Case {
    std::uint64_t sincePointer;
    bool shareClip;
    bool balloon;
  };
  // The limit is strict: 2000 ms after the pointer gives no balloon, 2001 ms does. The last case
  // shows that the balloon tells of a payload's arrival, since it appears even with sharing off
  // and nothing applied.
  const Case cases[] = {{2000, true, false}, {2001, true, true}, {2001, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sincePointer << " " << c.shareClip);
    peer.platform.panel.balloons.clear();
    peer.state.ShareClip = c.shareClip;
    // Setting the time back from the fake loop's tick count gives an exact distance without
    // sleeping. The one-millisecond boundary holds because those ticks do not move while HandOver
    // pumps.
    peer.state.LastPointerTime = peer.platform.loop.TickCount() - c.sincePointer;
    here.platform.clipboard.Copy({Standard(13, Utf16("late"))});
    ASSERT_TRUE(HandOver(here));
    ASSERT_EQ(peer.platform.panel.balloons.size(), c.balloon ? 1u : 0u);
    if (c.balloon) {
      EXPECT_EQ(peer.platform.panel.balloons[0].title, CompletedTitle);
      EXPECT_EQ(peer.platform.panel.balloons[0].text, CompletedText);
      EXPECT_EQ(peer.platform.panel.balloons[0].milliseconds, 2000);
    }
  }
}

// Payloads as a peer might send them, applied as one update or not at all.
TEST_F(ClipboardFixture, AReceivedPayloadIsOneUpdateOrNothing) {
  auto u32 = [](Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto standard = [&](Bytes& b, std::uint32_t id, const Bytes& data) {
    u32(b, id);
    u32(b, static_cast<std::uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
  };
  auto registered = [&](Bytes& b, std::uint32_t id, const std::string& name, const Bytes& data) {
    u32(b, id);
    u32(b, static_cast<std::uint32_t>(name.size() + 4));
    b.insert(b.end(), name.begin(), name.end());
    u32(b, 0);
    u32(b, static_cast<std::uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
  };
  const std::uint32_t png = peer.platform.clipboard.RegisterFormat("PNG");
  struct Case {
    const char* name;
    Bytes payload;
    std::vector<std::uint32_t> ids;  // empty: nothing applied
  };
  std::vector<Case> cases;
  {
    Bytes b;
    u32(b, 3);
    standard(b, 17, Data("dib"));
    registered(b, 0xC777, "PNG", Data("png"));
    standard(b, 13, Utf16("t"));
    cases.push_back({"text not first: what came before it is lost", b, {13}});
  }
  {
    Bytes b;
    u32(b, 3);
    standard(b, 13, Utf16("t"));
    registered(b, 0xC777, "PNG", Data("one"));
    registered(b, 0xC999, "PNG", Data("two"));
    cases.push_back({"one name under two numbers: one format, the last data", b, {13, png}});
  }
  {
    Bytes b;
    u32(b, 3);
    standard(b, 13, Utf16("t"));
    standard(b, 15, Data("files"));
    standard(b, 17, Data("dib"));
    cases.push_back({"a file drop list ends the parse", b, {13}});
  }
  {
    Bytes b;
    u32(b, 2);
    standard(b, 13, Utf16("t"));
    u32(b, 17);
    u32(b, 1000);
    b.push_back(1);
    cases.push_back({"the last entry overruns the packet", b, {}});
  }
  {
    Bytes b;
    u32(b, 1);
    registered(b, 0xC001, "PNG", Data("png"));
    b[8] = 3;  // name block below 4
    cases.push_back({"a name block below 4", b, {}});
  }
  {
    Bytes b;
    u32(b, 0);
    cases.push_back({"no entries", b, {}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.platform.clipboard.contents = {Standard(1, Data("before"))};
    const std::uint32_t last = peer.state.LastClipboardSequence = 5;
    const int writes = peer.platform.clipboard.writes;
    const std::size_t before = peer.payloads.size();
    HandOverArrived(peer);
    here.node.transport.SendReliable(net::ChannelClipboard, c.payload);
    ASSERT_TRUE(Pump([&] { return peer.payloads.size() > before; }));
    if (c.ids.empty()) {
      EXPECT_EQ(peer.platform.clipboard.writes, writes);
      EXPECT_EQ(Ids(peer.platform.clipboard.contents), std::vector<std::uint32_t>{1});
      EXPECT_EQ(peer.state.LastClipboardSequence, last);
    } else {
      EXPECT_EQ(Ids(peer.platform.clipboard.contents), c.ids);
      EXPECT_EQ(peer.state.LastClipboardSequence, peer.platform.clipboard.sequence);
    }
  }
  EXPECT_EQ(peer.node.transport.Counts().received, peer.node.transport.Counts().released);
}

TEST_F(ClipboardFixture, ReceivedTextEndsAtItsFirstZeroCharacter) {
  Bytes text = Utf16("ab");
  // The text now holds "ab", a zero, "c" and a zero, 10 bytes in all. The receiver should keep the
  // first 6, which are "ab" and its terminator.
  text.insert(text.end(), {'c', 0, 0, 0});
  here.platform.clipboard.Copy({Standard(13, text)});
  ASSERT_TRUE(HandOver(here));
  EXPECT_EQ(peer.platform.clipboard.contents[0].bytes, Utf16("ab"));
}

TEST_F(ClipboardFixture, AClipboardRequestIsAnsweredOnlyAfterTheHandshakeWithSharingOn) {
  struct Case {
    bool handshakeDone, shareClip, sent;
  };
  const Case cases[] = {{false, true, false}, {true, false, false}, {true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.handshakeDone << c.shareClip);
    here.state.HandshakeDone = c.handshakeDone;
    here.state.ShareClip = c.shareClip;
    here.state.FocusLocal = false;  // the input is forwarded to the peer that asks
    here.platform.clipboard.Copy({Standard(13, Utf16("asked"))});
    HandOverArrived(peer);
    const std::size_t before = peer.payloads.size();
    const Bytes request{5, 0, 0, 0, 0, 0, 0, 0};
    peer.node.transport.SendReliable(net::ChannelWindow, request);
    Pump([&] { return peer.payloads.size() > before; }, 300ms);
    EXPECT_EQ(peer.payloads.size() > before, c.sent);
  }
}

TEST_F(ClipboardFixture, CopiedFilesGoToTheFileTransferNotOnTheClipboardChannel) {
  here.platform.clipboard.CopyFiles({"/home/alice/a.txt", "/home/alice/photos"});
  EXPECT_FALSE(HandOver(here));
  ASSERT_EQ(here.copiedFiles.size(), 1u);
  EXPECT_EQ(here.copiedFiles[0], (std::vector<std::string>{"/home/alice/a.txt", "/home/alice/photos"}));
  // The offer alone shows that these are files, so no clipboard data is fetched.
  EXPECT_EQ(here.platform.clipboard.dataReads, 0);
}

TEST_F(ClipboardFixture, ANewerCopyReplacesACaptureThatStillWaits) {
  here.platform.clipboard.holdAnswers = true;
  here.platform.clipboard.Copy({Standard(13, Utf16("older"))});
  HandOverArrived(peer);
  here.capture->SendClipboardIfChanged();
  here.platform.clipboard.Copy({Standard(13, Utf16("newer"))});
  here.capture->SendClipboardIfChanged();
  for (int answer = 0; answer < 2; ++answer) {
    here.platform.clipboard.ReleaseAnswers();  // the offers, then the data asked for after them
    Settle();
  }
  EXPECT_FALSE(here.capture->Capturing());
  ASSERT_EQ(peer.payloads.size(), 1u);
  EXPECT_EQ(peer.platform.clipboard.contents[0].bytes, Utf16("newer"));
  EXPECT_EQ(here.platform.clipboard.dataReads, 1);
}

// A copy made while connected is read and packed at once; the hand-over sends it without
// asking its owner again, unless it changed since.
TEST_F(ClipboardFixture, ACopyReadAheadGoesAtTheHandOverWithoutAskingItsOwnerAgain) {
  here.state.ShareClip = false;
  here.platform.clipboard.Copy({Standard(13, Utf16("not shared"))});
  Settle();
  EXPECT_EQ(here.platform.clipboard.offerReads, 0) << "nothing is read with sharing off";
  here.state.ShareClip = true;

  here.platform.clipboard.Copy({Standard(13, Utf16("ahead"))});
  ASSERT_TRUE(Pump([&] { return here.capture->HoldsReadAhead(); }));
  Settle();
  EXPECT_TRUE(peer.payloads.empty()) << "nothing goes before the hand-over";
  ASSERT_TRUE(HandOver(here));
  EXPECT_EQ(peer.platform.clipboard.contents[0].bytes, Utf16("ahead"));
  EXPECT_EQ(here.platform.clipboard.dataReads, 1);
  EXPECT_FALSE(here.capture->HoldsReadAhead());
  EXPECT_FALSE(HandOver(here)) << "sent once";

  here.platform.clipboard.Copy({Standard(13, Utf16("secret"))});
  ASSERT_TRUE(Pump([&] { return here.capture->HoldsReadAhead(); }));
  here.state.ShareClip = false;
  here.platform.clipboard.Copy({});  // cleared, with sharing off meanwhile
  // Text read ahead must not outlive the clipboard it came from, and turning sharing off must not
  // stop the notice of the change from discarding it.
  ASSERT_TRUE(Pump([&] { return !here.capture->HoldsReadAhead(); })) << "not kept past its clipboard";
  here.state.ShareClip = true;

  here.platform.clipboard.Copy({Standard(13, Utf16("held"))});
  ASSERT_TRUE(Pump([&] { return here.capture->HoldsReadAhead(); }));
  here.platform.clipboard.Copy({Standard(13, Utf16("changed since"))});
  ASSERT_TRUE(HandOver(here));  // before the notice of the change: read anew
  EXPECT_EQ(peer.platform.clipboard.contents[0].bytes, Utf16("changed since"));
  // One data read each for "ahead", "secret", "held" and "changed since"; the cleared clipboard
  // adds none. Only the first and last of these were sent, hence two payloads.
  EXPECT_EQ(here.platform.clipboard.dataReads, 4);
  EXPECT_EQ(peer.payloads.size(), 2u);

  EXPECT_FALSE(HandOver(peer)) << "a received clipboard is not read ahead nor sent back";
  EXPECT_EQ(peer.platform.clipboard.offerReads, 0);

  // A picture is read at the hand-over only.
  here.platform.clipboard.Copy({Standard(13, Utf16("caption")), Standard(17, Bytes(64, 0x33))});
  Settle();
  // The picture keeps the whole clipboard from being read ahead, the caption included, so the
  // count of data reads stays at 4 until the hand-over.
  EXPECT_FALSE(here.capture->HoldsReadAhead());
  EXPECT_EQ(here.platform.clipboard.dataReads, 4);
  ASSERT_TRUE(HandOver(here));
  EXPECT_EQ(Ids(peer.platform.clipboard.contents), (std::vector<std::uint32_t>{13, 17}));
}

TEST_F(ClipboardFixture, AHandOverWhileTheReadAheadWaitsTakesItsAnswer) {
  here.platform.clipboard.holdAnswers = true;
  here.platform.clipboard.Copy({Standard(13, Utf16("slow owner"))});
  ASSERT_TRUE(Pump([&] { return here.platform.clipboard.offerReads == 1; }));
  HandOverArrived(peer);
  here.capture->SendClipboardIfChanged();
  for (int answer = 0; answer < 2; ++answer) {
    here.platform.clipboard.ReleaseAnswers();  // the offer, then the data
    Settle();
  }
  ASSERT_EQ(peer.payloads.size(), 1u);
  EXPECT_EQ(peer.platform.clipboard.contents[0].bytes, Utf16("slow owner"));
  EXPECT_EQ(here.platform.clipboard.offerReads, 1);
  EXPECT_EQ(here.platform.clipboard.dataReads, 1);
}

// Beyond what is read ahead but within the limit: read at the hand-over, whole, with no
// word of it being too big; also when the hand-over came while it was read ahead.
TEST_F(ClipboardFixture, AClipboardTooLargeToReadAheadIsReadAtTheHandOver) {
  here.state.AskClip = 8;
  const std::size_t size = ClipboardCapture::ReadAheadBytes + 1;
  const std::uint32_t csv = here.platform.clipboard.RegisterFormat("Csv");
  here.platform.clipboard.Copy({Registered(csv, "Csv", Bytes(size, 0x11))});
  ASSERT_TRUE(Pump([&] { return here.platform.clipboard.dataReads == 1 && !here.capture->Capturing(); }));
  Settle();
  EXPECT_FALSE(here.capture->HoldsReadAhead());
  ASSERT_TRUE(HandOver(here));
  EXPECT_EQ(peer.platform.clipboard.contents[0].bytes.size(), size);
  EXPECT_EQ(here.platform.clipboard.dataReads, 2);

  here.platform.clipboard.holdAnswers = true;
  here.platform.clipboard.Copy({Registered(csv, "Csv", Bytes(size, 0x22))});
  ASSERT_TRUE(Pump([&] { return here.platform.clipboard.offerReads == 2; }));
  HandOverArrived(peer);
  here.capture->SendClipboardIfChanged();
  for (int answer = 0; answer < 4; ++answer) {
    here.platform.clipboard.ReleaseAnswers();  // offer and data read ahead, then offer and data read whole
    Settle();
  }
  ASSERT_EQ(peer.payloads.size(), 2u);
  EXPECT_EQ(peer.platform.clipboard.contents[0].bytes, Bytes(size, 0x22));
  EXPECT_TRUE(here.platform.panel.balloons.empty());
}

// The hand-over itself through the focus switch: the pointer record goes first, input
// flows while the clipboard's owner is asked, and the payload follows when it is complete.
class ClipboardFollowsFixture : public ClipboardFixture {
 protected:
  void SetUp() override {
    ClipboardFixture::SetUp();
    here.state.BorderMargin = core::ComputeBorderMargin(1080, 80);
    injection = std::make_unique<input::InputInjection>(here.state, here.node.log, here.platform.input, here.platform.loop);
    inputCapture = std::make_unique<input::InputCapture>(here.state, here.node.transport, here.platform);
    focus = std::make_unique<input::FocusSwitch>(here.state, here.node.transport, here.platform, *inputCapture,
                                                 *injection);
    input::FocusHooks hooks;
    hooks.SendClipboardIfChanged = [this] { here.capture->SendClipboardIfChanged(); };
    focus->SetHooks(std::move(hooks));
    here.platform.clipboard.Copy({Standard(13, Utf16("follows"))});
  }

  // Moves the pointer to the right edge so that the focus passes to the peer, then sends one mouse
  // movement. The movement must arrive whatever the clipboard's owner does, and the pointer record
  // must be the first packet the peer sees.
  void CrossAndMove() {
    here.platform.input.pointerX = 1919;
    here.platform.input.pointerY = 500;
    focus->EdgeCheck();
    ASSERT_FALSE(here.state.FocusLocal);
    platform::RawInput move;
    move.kind = platform::RawInput::Kind::Mouse;
    move.mouse.lastX = 5;
    here.platform.input.Raw(move);
    ASSERT_TRUE(Pump([&] { return std::ranges::count(peer.channels, net::ChannelMouse) > 0; }));
    Settle();
    ASSERT_FALSE(peer.channels.empty());
    EXPECT_EQ(peer.channels.front(), net::ChannelPointer);
  }
  long Payloads() const { return std::ranges::count(peer.channels, net::ChannelClipboard); }

  // The focus switch is built on the other two, so it is declared last and destroyed first.
  std::unique_ptr<input::InputInjection> injection;
  std::unique_ptr<input::InputCapture> inputCapture;
  std::unique_ptr<input::FocusSwitch> focus;
};

TEST_F(ClipboardFollowsFixture, AnOwnerThatNeverAnswersIsGivenUpWhileInputFlows) {
  here.platform.clipboard.answers = false;
  CrossAndMove();
  EXPECT_TRUE(here.capture->Capturing());
  // Fake time stops one tick short of the timeout and then takes that tick, which pins the moment
  // of giving up exactly.
  here.platform.loop.Advance(ClipboardCapture::OwnerTimeoutMs - 1);
  EXPECT_TRUE(here.capture->Capturing());
  EXPECT_FALSE(here.node.log.Contains(NoAnswerLine));
  here.platform.loop.Advance(1);
  EXPECT_FALSE(here.capture->Capturing());
  EXPECT_TRUE(here.node.log.Contains(NoAnswerLine));
  Settle();
  EXPECT_EQ(Payloads(), 0);
  EXPECT_EQ(here.state.LastClipboardSequence, here.platform.clipboard.sequence) << "not asked again until it changes";
}

TEST_F(ClipboardFollowsFixture, ASlowOwnersPayloadFollowsTheInputThatWentMeanwhile) {
  here.platform.clipboard.holdAnswers = true;
  CrossAndMove();
  EXPECT_EQ(Payloads(), 0);
  // The owner answers the offer after 2.5 s, and its large data 10 s later: the offer
  // within its few seconds, the data as long as it keeps coming (the platform gives up on
  // an owner that stops answering).
  here.platform.loop.Advance(2500);
  here.platform.clipboard.ReleaseAnswers();
  // Delivers the answer to the offer, so that the data is asked for before time moves on.
  // Otherwise the 10 seconds would count against the offer's own time limit.
  here.platform.loop.RunPosted();
  here.platform.loop.Advance(10000);
  here.platform.clipboard.ReleaseAnswers();
  ASSERT_TRUE(Pump([&] { return Payloads() == 1; }));
  EXPECT_EQ(peer.channels.back(), net::ChannelClipboard);
  EXPECT_EQ(peer.platform.clipboard.contents[0].bytes, Utf16("follows"));
  EXPECT_FALSE(here.node.log.Contains(NoAnswerLine));
}

// Two whole programs: a copy on the client reaches the server with the hand-over, and
// does not come back with the next one.
TEST(ClipboardProgramTest, ACopyFollowsTheHandOverAndIsNotEchoed) {
  testing::TempFolder folder;
  const std::uint16_t port = testing::FreePort();
  const app::CommandLine serverOptions = testing::ServerOptions(port);
  const app::CommandLine clientOptions = testing::ClientOptions(port);
  // The server's dialog gets its answer in advance, as nobody is there to give one.
  testing::Computer server(folder / "server", serverOptions,
                           [](platform::fake::FakePlatform& p) { p.dialogs.script.push_back({true, {}}); });
  testing::Computer client(folder / "client", clientOptions);
  client.Run([&] { client.App().GetConnection().ActionConnectExecute(); });
  // Each program finishes the handshake in its own time, so both are waited for before the copy is
  // made.
  ASSERT_TRUE(server.WaitFor([](app::App& app) { return app.State().HandshakeDone; }));
  ASSERT_TRUE(client.WaitFor([](app::App& app) { return app.State().HandshakeDone; }));

  client.Run([&] {
    client.Platform().clipboard.Copy({Standard(13, Utf16("across"))});
    client.App().Focus().SwitchFocus(true);
  });
  ASSERT_TRUE(server.WaitFor([&](app::App&) {
    const auto& contents = server.Platform().clipboard.contents;
    return !contents.empty() && contents[0].bytes == Utf16("across");
  }));
  server.Run([&] {
    EXPECT_EQ(server.App().State().LastClipboardSequence, server.Platform().clipboard.sequence);
    server.App().Focus().SwitchFocus(true);  // the server's own hand-over
    // The server's clipboard still has the sequence recorded when the text was applied, so this
    // hand-over ends without a read and nothing goes back to the client.
    EXPECT_EQ(server.Platform().clipboard.offerReads, 0);
  });
}

}  // namespace
}  // namespace tandrel::clipboard
