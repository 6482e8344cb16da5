// The focus switch, capture and injection of one computer ("here") on the fake desktop,
// connected over real ENet on loopback to a peer that records what it receives.
#include "input/FocusSwitch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/FakePlatform.h"
#include "support/Computer.h"
#include "support/FreePort.h"
#include "support/Loopback.h"
#include "support/TempFolder.h"
#include "wire/PeerExtension.h"
#include "wire/PointerRecord.h"

namespace tandrel::input {
namespace {

using platform::RawInput;
using platform::RawMouse;
using testing::TransportNode;

class FocusFixture : public ::testing::Test {
 protected:
  // A fatal failure inside Connect returns only from Connect, but gtest then skips the test body,
  // so no test runs on a half-built pair.
  void SetUp() override { Connect(/*hereIsServer=*/true); }

  void Connect(bool hereIsServer) {
    here = std::make_unique<TransportNode>(hereIsServer);
    peer = std::make_unique<TransportNode>(!hereIsServer);
    TransportNode& server = hereIsServer ? *here : *peer;
    TransportNode& client = hereIsServer ? *peer : *here;
    ASSERT_TRUE(server.transport.OpenServerHost(0));
    ASSERT_TRUE(client.transport.OpenClientHost());
    ASSERT_NE(testing::Dial(client.transport, testing::BoundPort(server.transport.ServerHost())), nullptr);
    // Loopback connects in milliseconds; a machine running the suite in parallel may take longer.
    ASSERT_TRUE(Pump([&] { return server.transport.CurrentPeer != nullptr && client.transport.CurrentPeer != nullptr; },
                     std::chrono::milliseconds(8000)));
    here->state.HandshakeDone = peer->state.HandshakeDone = true;
    if (hereIsServer) here->transport.RightPeer = here->transport.CurrentPeer;  // a client on the right
    else here->state.OnRight = true;
    here->state.BorderMargin = core::ComputeBorderMargin(1080, 80);  // 108

    injection = std::make_unique<InputInjection>(here->state, here->log, platform.input, platform.loop);
    capture = std::make_unique<InputCapture>(here->state, here->transport, platform);
    focus = std::make_unique<FocusSwitch>(here->state, here->transport, platform, *capture, *injection);
    capture->SetSwitchFocus([this](bool notice) { focus->SwitchFocus(notice); });
    here->transport.SetChannelHandler(net::ChannelPointer, [this](net::ReceivedPacket& p) { focus->OnPointerPacket(p); });
    here->transport.SetChannelHandler(net::ChannelKey, [this](net::ReceivedPacket& p) { injection->OnKeyPacket(p); });
    here->transport.SetChannelHandler(net::ChannelMouse, [this](net::ReceivedPacket& p) { injection->OnMousePacket(p); });
    for (std::uint8_t channel : {1, 2, 3})
      peer->transport.SetChannelHandler(static_cast<net::Channel>(channel), [this](net::ReceivedPacket& p) {
        received.push_back({p.Channel(), std::vector<std::uint8_t>(p.Bytes().begin(), p.Bytes().end()), p.Flags()});
      });
  }

  // Both nodes have to be serviced for a packet to get across, so waiting on a condition means
  // pumping the two together. The limit matters only when the condition stays false.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    return testing::PumpUntil({&here->transport, &peer->transport}, done, limit);
  }
  // The condition is never true, so this pumps for the full 60 ms. Tests use it before checking
  // that nothing more arrived, since an absence can't be waited for with a condition.
  void Settle() { Pump([] { return false; }, std::chrono::milliseconds(60)); }

  // Sets the fake's position directly and raises no event; the switch looks at it when the test
  // calls EdgeCheck.
  void PointerAt(int x, int y) {
    platform.input.pointerX = x;
    platform.input.pointerY = y;
  }
  // The peer tells this computer about a hand-over.
  void PeerSendsPointer(std::uint8_t handOver, std::int32_t y) {
    // Zero-initialised, so the fields not set below go out as 0.
    wire::PointerRecord record{};
    record.HandOver = handOver;
    record.Y = y;
    peer->transport.SendReliable(net::ChannelPointer, wire::Encode(record));
    // Read after the send but before pumping: "here" takes packets in while it is serviced, so the
    // record just sent is not in this count yet. Waiting for the count to rise means that the
    // handler has had the record when the helper returns.
    const std::uint64_t before = here->transport.Counts().received;
    ASSERT_TRUE(Pump([&] { return here->transport.Counts().received > before; }));
  }
  std::vector<wire::PointerRecord> PointerRecords() {
    std::vector<wire::PointerRecord> records;
    // The condition does the work: for a pointer packet it appends an element and decodes straight
    // into it, hence the empty body. The element is added before decoding, so the size of the
    // result counts pointer packets, whether or not they decode.
    for (const auto& r : received)
      if (r.channel == net::ChannelPointer && wire::Decode(r.bytes, records.emplace_back())) {
      }
    return records;
  }
  // Two flags encode three states: Local, Forwarding (local input goes to the peer) and Shaded
  // (overlay up, waiting for local activity). ReturnOnLocalInput tells the last two apart and is
  // looked at only when the focus is not local.
  bool Forwarding() const { return !here->state.FocusLocal && !here->state.ReturnOnLocalInput; }
  bool Shaded() const { return !here->state.FocusLocal && here->state.ReturnOnLocalInput; }

  // The packet flags are kept beside the bytes because one test checks how a record was sent, not
  // just what it says.
  struct Received {
    std::uint8_t channel;
    std::vector<std::uint8_t> bytes;
    std::uint32_t flags;
  };
  // Members are destroyed in reverse order, and this order relies on it: focus refers to capture
  // and injection, those refer to the state and transport in "here", and all three use the
  // platform, which therefore goes last.
  platform::fake::FakePlatform platform;
  std::unique_ptr<TransportNode> here;
  std::unique_ptr<TransportNode> peer;
  std::unique_ptr<InputInjection> injection;
  std::unique_ptr<InputCapture> capture;
  std::unique_ptr<FocusSwitch> focus;
  std::vector<Received> received;
};

// The band of the right edge on a 1080-pixel desktop with 80 %: rows 109 to 971.
TEST_F(FocusFixture, OnlyTheMiddleBandOfTheFacingEdgeSwitches) {
  struct Case {
    int x, y;
    bool switches;
  };
  // Both limits are exclusive: with a margin of 108, row 108 and row 1080 - 108 = 972 do not
  // switch, while 109 and 971 do. Column 1919 is the last of the desktop.
  const Case cases[] = {
      {1919, 108, false}, {1919, 109, true}, {1919, 971, true}, {1919, 972, false},
      {1918, 500, false},  // not the last column
      {0, 500, false},     // the left edge: no client there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    // A case that switched leaves the focus away and a hold-off running, and either would keep the
    // next case from switching, so both are reset.
    here->state.FocusLocal = true;
    here->state.SwitchHoldoff = 0;
    PointerAt(c.x, c.y);
    focus->EdgeCheck();
    EXPECT_EQ(!here->state.FocusLocal, c.switches);
  }
}

TEST_F(FocusFixture, TheHoldOffKeepsASecondHitBackUnlessNoWait) {
  PointerAt(1919, 500);
  focus->EdgeCheck();
  ASSERT_FALSE(here->state.FocusLocal);
  // A switch starts the hold-off at 4. The hand-over below brings the focus back without ending
  // it, which is why the next EdgeCheck leaves the focus here.
  EXPECT_EQ(here->state.SwitchHoldoff, 4u);
  PeerSendsPointer(1, 32767);  // the peer hands the focus straight back
  ASSERT_TRUE(here->state.FocusLocal);
  // Taking a hand-over moves the pointer to the entry position inside the edge, so it has to be
  // put back on the last column for the second hit.
  PointerAt(1919, 500);
  focus->EdgeCheck();
  EXPECT_TRUE(here->state.FocusLocal) << "within the hold-off";
  here->state.Panel.CheckBoxNoWait = true;
  focus->EdgeCheck();
  EXPECT_FALSE(here->state.FocusLocal) << "NoWait switches at once";
}

TEST_F(FocusFixture, AServerSwitchesAtTheEdgeOfTheSlotThatHoldsAClient) {
  // Moves the same connection from the right slot to the left one. The right edge then has nobody
  // behind it and must do nothing, though CurrentPeer is still set: the slot decides, not the mere
  // presence of a connection.
  ENetPeer* client = here->transport.RightPeer;
  here->transport.RightPeer = nullptr;
  here->transport.LeftPeer = client;
  here->transport.CurrentPeer = client;
  PointerAt(1919, 500);
  focus->EdgeCheck();
  EXPECT_TRUE(here->state.FocusLocal);
  // Nothing needs resetting before this second try, because the check at the empty edge did not
  // switch and so started no hold-off.
  PointerAt(0, 500);
  focus->EdgeCheck();
  EXPECT_FALSE(here->state.FocusLocal);
  EXPECT_EQ(here->transport.CurrentPeer, client);
}

TEST_F(FocusFixture, AClientSwitchesOnlyAtTheEdgeFacingItsServer) {
  Connect(/*hereIsServer=*/false);
  struct Case {
    bool onLeft, onRight;
    int x;
    bool switches;
  };
  // A client on the left of its server faces it with its right edge, x = 1919, and one on the
  // right with x = 0. With neither side set, neither edge switches.
  const Case cases[] = {
      {true, false, 1919, true}, {true, false, 0, false},  {false, true, 0, true},
      {false, true, 1919, false}, {false, false, 0, false}, {false, false, 1919, false},
  };
  for (const Case& c : cases) {
    // The cases share one connection, so focus and hold-off are put back first; the side flags
    // overwrite the OnRight that Connect set.
    here->state.FocusLocal = true;
    here->state.SwitchHoldoff = 0;
    here->state.OnLeft = c.onLeft;
    here->state.OnRight = c.onRight;
    PointerAt(c.x, 500);
    focus->EdgeCheck();
    EXPECT_EQ(!here->state.FocusLocal, c.switches) << c.onLeft << c.onRight << " x=" << c.x;
  }
}

TEST_F(FocusFixture, LocalToForwardingWhenTheLocalUserCrosses) {
  platform.input.keysDown = {0xA0};  // left Shift held while crossing
  PointerAt(1919, 540);
  focus->EdgeCheck();
  EXPECT_TRUE(Forwarding());
  EXPECT_TRUE(platform.overlay.shown);
  EXPECT_TRUE(platform.overlay.grabbing);
  EXPECT_TRUE(here->state.RawInputRegistered);
  ASSERT_FALSE(platform.input.injectedKeys.empty());
  // The held Shift is released here first, with its own scan code 0x2A. Otherwise it would stay
  // down on this computer while its real release goes to the peer.
  EXPECT_EQ(platform.input.injectedKeys[0], (wire::KeyRecord{0xA0, 0x2A, 0, wire::KeyEventKeyUp}));
  ASSERT_TRUE(Pump([&] { return PointerRecords().size() == 1; }));
  const wire::PointerRecord record = PointerRecords()[0];
  EXPECT_EQ(record.HandOver, 1);
  EXPECT_EQ(record.ClipFollows, 1);
  // Rows 0 to 1079 are scaled to 0 to 65535, so desktops of different heights can agree on a
  // position: 540 * 65535 / 1079 gives 32797 in integer arithmetic.
  EXPECT_EQ(record.Y, 540 * 65535 / 1079);
}

TEST_F(FocusFixture, LocalToShadedWhenThePeersInputCrosses) {
  // This flag alone makes the difference from the test before: the last input came from the peer,
  // so the crossing ends in Shaded, with no grab and no raw input, rather than in Forwarding.
  here->state.RemoteInputSeen = true;
  PointerAt(1919, 540);
  focus->EdgeCheck();
  EXPECT_TRUE(Shaded());
  EXPECT_TRUE(platform.overlay.shown);
  EXPECT_FALSE(platform.overlay.grabbing);
  EXPECT_FALSE(here->state.RawInputRegistered);
  ASSERT_TRUE(Pump([&] { return PointerRecords().size() == 1; }));
  EXPECT_EQ(PointerRecords()[0].HandOver, 1);

  // Local activity on the shade takes the focus back, telling no one.
  capture->FormMouseMove();
  EXPECT_TRUE(here->state.FocusLocal);
  EXPECT_FALSE(platform.overlay.shown);
  // A wrongly sent "taken back" record would need time to arrive, so the count is checked only
  // after settling; it must still be the one hand-over record.
  Settle();
  EXPECT_EQ(PointerRecords().size(), 1u);
}

// "Share Mouse" off here: this computer's moves and clicks never leave it, so nothing
// may make it forward (its user would be left with a hidden pointer and no way back);
// the peer's input that reached the edge is still handed back, and a click on the shade
// brings the focus home.
TEST_F(FocusFixture, WithoutMouseSharingNothingGivesThisComputersInputAway) {
  here->state.ShareMouse = false;
  PointerAt(1919, 540);
  focus->EdgeCheck();
  EXPECT_TRUE(here->state.FocusLocal) << "the local user's push at the edge switched";
  EXPECT_FALSE(platform.overlay.shown);
  PeerSendsPointer(0, 100);  // the peer takes its input back
  EXPECT_TRUE(here->state.FocusLocal) << "the peer's taking back made this computer forward";
  Settle();
  EXPECT_TRUE(PointerRecords().empty());

  // The peer's input brought the pointer to the edge: it goes back to the peer.
  here->state.RemoteInputSeen = true;
  here->state.SwitchHoldoff = 0;
  focus->EdgeCheck();
  EXPECT_TRUE(Shaded());
  ASSERT_TRUE(Pump([&] { return PointerRecords().size() == 1; }));
  EXPECT_EQ(PointerRecords()[0].HandOver, 1);
  capture->FormMouseDown();
  EXPECT_TRUE(here->state.FocusLocal) << "a click on the shade did not bring the focus back";
  EXPECT_FALSE(platform.overlay.shown);

  // Ticked again, the push crosses as before.
  here->state.ShareMouse = true;
  here->state.SwitchHoldoff = 0;
  focus->EdgeCheck();
  EXPECT_TRUE(Forwarding());
}

TEST_F(FocusFixture, ArrivingPointerRecordsFollowTheStateTable) {
  // "Taken back" while this computer's own user holds the input: nothing is the peer's to
  // take, and this computer's input stays here.
  PeerSendsPointer(0, 100);
  EXPECT_TRUE(here->state.FocusLocal);
  EXPECT_FALSE(here->state.PeerHoldsInput);
  // Handed over, the peer holds the input here; it takes it back while this computer is
  // Local: now this one forwards.
  PeerSendsPointer(1, 50);
  EXPECT_TRUE(here->state.PeerHoldsInput);
  PeerSendsPointer(0, 100);
  EXPECT_TRUE(Forwarding());
  EXPECT_FALSE(here->state.PeerHoldsInput);
  EXPECT_EQ(here->state.SwitchY, 100);
  // A second "taken back" while Forwarding changes nothing.
  PeerSendsPointer(0, 200);
  EXPECT_TRUE(Forwarding());
  // Handed over: Local again, the pointer placed just inside the right edge (the
  // sender, a right client, stands there) at the height it sent.
  PeerSendsPointer(1, 32767);
  EXPECT_TRUE(here->state.FocusLocal);
  EXPECT_FALSE(here->state.PeerHoldsInput) << "the input came back to this computer's user";
  ASSERT_FALSE(platform.input.injectedMice.empty());
  EXPECT_EQ(platform.input.injectedMice.back(), (wire::MouseRecord{0xC001, 65279, 32767, 0}));
  // Handed over while Local: the focus stays; the pointer still enters at the edge.
  PeerSendsPointer(1, 5);
  EXPECT_TRUE(here->state.FocusLocal);
  EXPECT_EQ(platform.input.injectedMice.back(), (wire::MouseRecord{0xC001, 65279, 5, 0}));
  Settle();
  EXPECT_TRUE(PointerRecords().empty()) << "arrivals never answer";
}

TEST_F(FocusFixture, NoHeightKeepsThePointerTenPixelsInside) {
  here->state.PeerHoldsInput = true;  // the peer handed its input over
  PeerSendsPointer(0, 0);
  ASSERT_TRUE(Forwarding());
  PointerAt(1917, 333);
  PeerSendsPointer(1, wire::NoHeight);
  EXPECT_TRUE(here->state.FocusLocal);
  ASSERT_EQ(platform.input.placements.size(), 1u);
  EXPECT_EQ(platform.input.placements[0], (std::pair<int, int>{1910, 333}));
}

TEST_F(FocusFixture, AbsoluteInputWhileForwardingTakesTheFocusBackAndSaysSo) {
  PointerAt(1919, 540);
  focus->EdgeCheck();
  ASSERT_TRUE(Forwarding());
  RawInput tablet;
  tablet.kind = RawInput::Kind::Mouse;
  tablet.mouse.absolute = true;
  tablet.mouse.lastX = 30000;
  platform.input.Raw(tablet);
  EXPECT_TRUE(here->state.FocusLocal);
  EXPECT_FALSE(here->state.RawInputRegistered);
  ASSERT_TRUE(Pump([&] { return PointerRecords().size() == 2; }));
  // The first record is the crossing, with HandOver 1, and the second says that the focus was
  // taken back, with 0. Leaving a shade sends no such record; here the peer must learn that
  // forwarding has ended.
  EXPECT_EQ(PointerRecords()[1].HandOver, 0);
  // The absolute event itself must not reach the peer as mouse input; it only ends the forwarding.
  for (const auto& r : received) EXPECT_NE(r.channel, net::ChannelMouse);
}

TEST_F(FocusFixture, CapturedInputTravelsPureMovesUnsequenced) {
  PointerAt(1919, 540);
  focus->EdgeCheck();
  ASSERT_TRUE(Forwarding());
  RawInput move;
  move.kind = RawInput::Kind::Mouse;
  move.mouse.lastX = 3;
  move.mouse.lastY = -2;
  platform.input.Raw(move);
  // Copied from the move, so the press carries the same 3, -2 besides the button. Its flags then
  // differ from a bare MouseEventMove, which is how the two records are told apart below.
  RawInput press = move;
  press.mouse.buttonFlags = RawMouse::LeftDown;
  platform.input.Raw(press);
  RawInput key;
  key.kind = RawInput::Kind::Keyboard;
  key.keyboard = {0x1E, 0, 0x41};
  platform.input.Raw(key);
  // Four packets: the pointer record of the crossing, the move, the press and the key.
  ASSERT_TRUE(Pump([&] { return received.size() == 4; }));
  std::vector<Received> mice;
  for (const auto& r : received)
    if (r.channel == net::ChannelMouse) mice.push_back(r);
  ASSERT_EQ(mice.size(), 2u);
  wire::MouseRecord first, second;
  ASSERT_TRUE(wire::Decode(mice[0].bytes, first) && wire::Decode(mice[1].bytes, second));
  // An unsequenced packet may overtake or fall behind a reliable one, so the records are
  // identified by content and not by order of arrival.
  const bool firstIsMove = first.MouseFlags == wire::MouseEventMove;
  const auto& moveRecord = firstIsMove ? mice[0] : mice[1];
  const auto& pressRecord = firstIsMove ? mice[1] : mice[0];
  // A lost pure move costs a small jump, and later moves carry on from there. A lost button change
  // would leave the peer with the wrong button state, so that record has to go reliably.
  EXPECT_TRUE(moveRecord.flags & ENET_PACKET_FLAG_UNSEQUENCED);
  EXPECT_TRUE(pressRecord.flags & ENET_PACKET_FLAG_RELIABLE);

  // With mouse sharing off, mouse input is dropped; keys still go.
  here->state.ShareMouse = false;
  // Clearing the list makes the next count start at zero: two events go in and only the key may
  // come out. Settling afterwards gives a stray mouse record time to show up.
  received.clear();
  platform.input.Raw(press);
  platform.input.Raw(key);
  ASSERT_TRUE(Pump([&] { return received.size() == 1; }));
  Settle();
  EXPECT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].channel, net::ChannelKey);
}

// The raw events carry no repeats, so a held key is repeated at this keyboard's rate
// (500 ms, then every 40 ms on the fake), as a keyboard does for the peer.
TEST_F(FocusFixture, AHeldKeyRepeatsUntilReleased) {
  PointerAt(1919, 540);
  focus->EdgeCheck();
  ASSERT_TRUE(Forwarding());
  // Decodes the key packets received so far, in order of arrival. As in PointerRecords, the
  // decoding happens in the condition.
  auto keys = [&] {
    std::vector<wire::KeyRecord> records;
    for (const auto& r : received)
      if (r.channel == net::ChannelKey && wire::Decode(r.bytes, records.emplace_back())) {
      }
    return records;
  };
  RawInput press;
  press.kind = RawInput::Kind::Keyboard;
  press.keyboard = {0x0E, 0, 0x08};  // Backspace
  RawInput release = press;
  release.keyboard.flags = platform::RawKeyboard::Break;

  platform.input.Raw(press);
  // Time is the fake loop's and moves only as far as it is advanced. 499 + 1 + 120 makes 620 ms,
  // with repeats due at 500, 540, 580 and 620: one press and four repeats, and the release brings
  // the records to six.
  platform.loop.Advance(499);
  platform.loop.Advance(1 + 3 * 40);  // the first repeat, then three more
  platform.input.Raw(release);
  // Long enough for 25 more repeats at 40 ms, so a repeat that outlived the release would push the
  // count beyond six.
  platform.loop.Advance(1000);
  ASSERT_TRUE(Pump([&] { return keys().size() == 6; }));
  Settle();
  const auto sent = keys();
  ASSERT_EQ(sent.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(sent[i], (wire::KeyRecord{0x08, 0x0E, 0, 0})) << i;
  EXPECT_EQ(sent[5].KeyFlags, wire::KeyEventKeyUp);

  // The focus coming back ends a repeat too.
  received.clear();
  // This press goes out once. The focus returns before the loop's time moves on, so the 2000 ms
  // that follow must add nothing, although the key was not released.
  platform.input.Raw(press);
  PeerSendsPointer(1, 100);
  ASSERT_TRUE(here->state.FocusLocal);
  platform.loop.Advance(2000);
  Settle();
  EXPECT_EQ(keys().size(), 1u);
}

// Raw events to records, with the examples of the raw-input mapping.
TEST(RecordMappingTest, RawEventsBuildTheirRecords) {
  struct Case {
    RawMouse raw;
    wire::MouseRecord record;
    bool wheelHeld;
  };
  // A record has one data field, shared by wheel distance and extra button number (1 for Button4,
  // 2 for Button5). When both occur in one event the wheel wins and the button is left out. Other
  // flags simply combine: left down with motion is 0x0002 | 0x0001 = 0x0003.
  const Case cases[] = {
      {{false, 3, -2, 0, 0}, {wire::MouseEventMove, 3, -2, 0}, false},
      {{false, 4, 1, RawMouse::LeftDown, 0}, {0x0003, 4, 1, 0}, false},
      {{false, 0, 0, RawMouse::RightUp | RawMouse::MiddleDown, 0}, {0x0010 | 0x0020, 0, 0, 0}, false},
      {{false, 0, 0, RawMouse::Wheel, 120}, {wire::MouseEventWheel, 0, 0, 120}, true},
      {{false, 0, 0, RawMouse::Wheel | RawMouse::Button4Down, 120}, {wire::MouseEventWheel, 0, 0, 120}, true},
      {{false, 0, 0, RawMouse::HWheel, -240}, {wire::MouseEventHWheel, 0, 0, -240}, false},
      {{false, 0, 0, RawMouse::Button5Down, 0}, {wire::MouseEventXDown, 0, 0, 2}, false},
      {{false, 0, 0, RawMouse::Button4Up | RawMouse::LeftUp, 0}, {wire::MouseEventXUp | 0x0004, 0, 0, 1}, false},
  };
  for (const Case& c : cases) {
    // A fresh state for each case, because a wheel event leaves RawWheelHold set and would spoil
    // the check in the next one. Only the vertical wheel sets it.
    core::RunState state;
    EXPECT_EQ(InputCapture::BuildMouseRecord(c.raw, state), c.record) << c.raw.buttonFlags;
    EXPECT_EQ(state.RawWheelHold != 0, c.wheelHeld);
  }
  // Break and E0 become the key-up bit 2 and the extended bit 1, together 3.
  EXPECT_EQ(InputCapture::BuildKeyRecord({0x1D, platform::RawKeyboard::Break | platform::RawKeyboard::E0, 0x11}),
            (wire::KeyRecord{0x11, 0x1D, 0, 3}));
  EXPECT_EQ(InputCapture::BuildKeyRecord({0x1E, 0, 0x41}), (wire::KeyRecord{0x41, 0x1E, 0, 0}));
}

// A key without a position of its own types a character: sent as much of it as the
// peer's records carry (the whole code point only where both announced it), typed here
// from a record only when it is a character at all.
TEST_F(FocusFixture, CharacterRecordsCarryWhatBothSidesCanType) {
  here->state.FocusLocal = false;  // forwarding
  const struct {
    const char* what;
    char32_t character;
    bool whole;
    std::optional<wire::KeyRecord> sent;
  } sends[] = {
      {"u umlaut to any peer", U'ü', false, wire::KeyRecord{0x00, 0xFC, 0, wire::KeyEventUnicode}},
      {"euro sign to a plain peer: nothing", U'€', false, std::nullopt},
      {"euro sign to a Tandrel", U'€', true, wire::KeyRecord{0xE7, 0xAC, 0x0020, wire::KeyEventUnicode}},
      {"beyond the first plane", U'\U0001F600', true, wire::KeyRecord{0xE7, 0x00, 0x01F6, wire::KeyEventUnicode}},
  };
  for (const auto& c : sends) {
    SCOPED_TRACE(c.what);
    here->state.PeerCapabilities = c.whole ? wire::CapabilityUnicodeKeys : 0;
    received.clear();
    RawInput press;
    press.kind = RawInput::Kind::Keyboard;
    press.keyboard = {0, 0, 0, c.character};
    RawInput release = press;
    release.keyboard.flags = platform::RawKeyboard::Break;
    capture->OnRawInput(press);
    capture->OnRawInput(release);
    Settle();
    std::vector<wire::KeyRecord> keys;
    for (const auto& r : received) ASSERT_TRUE(wire::Decode(r.bytes, keys.emplace_back()));
    if (!c.sent) {
      EXPECT_TRUE(keys.empty());
      continue;
    }
    wire::KeyRecord up = *c.sent;
    up.KeyFlags |= wire::KeyEventKeyUp;
    EXPECT_EQ(keys, (std::vector<wire::KeyRecord>{*c.sent, up}));
  }

  here->state.FocusLocal = true;  // injecting: the peer handed its input over
  here->state.PeerHoldsInput = true;
  const struct {
    const char* what;
    wire::KeyRecord record;
    bool whole;
    std::u32string typed;
  } arrivals[] = {
      {"u umlaut from any peer", {0x00, 0xFC, 0, wire::KeyEventUnicode}, false, U"ü"},
      {"euro sign between Tandrels", {0xE7, 0xAC, 0x0020, wire::KeyEventUnicode}, true, U"€"},
      {"the whole form from a plain peer", {0xE7, 0xAC, 0x0020, wire::KeyEventUnicode}, false, U""},
      {"a release types nothing", {0xE7, 0xAC, 0x0020, wire::KeyEventUnicode | wire::KeyEventKeyUp}, true, U""},
      {"a surrogate", {0xE7, 0x00, 0x00D8, wire::KeyEventUnicode}, true, U""},
      {"beyond U+10FFFF", {0xE7, 0x00, 0x1100, wire::KeyEventUnicode}, true, U""},
      {"a control character", {0x00, 0x1B, 0, wire::KeyEventUnicode}, false, U""},
  };
  for (const auto& c : arrivals) {
    SCOPED_TRACE(c.what);
    here->state.PeerCapabilities = c.whole ? wire::CapabilityUnicodeKeys : 0;
    platform.input.injectedCharacters.clear();
    const std::uint64_t before = here->transport.Counts().received;
    peer->transport.SendReliable(net::ChannelKey, wire::Encode(c.record));
    ASSERT_TRUE(Pump([&] { return here->transport.Counts().received > before; }));
    EXPECT_EQ(platform.input.injectedCharacters, c.typed);
    EXPECT_TRUE(platform.input.injectedKeys.empty()) << "no key pressed for a character";
    EXPECT_EQ(injection->HeldCount(), 0u);
  }
}

TEST_F(FocusFixture, InjectionIsGatedByTheHandshakeTheShareSettingsAndTheFocus) {
  const auto key = [&](std::uint32_t flags) {
    peer->transport.SendReliable(net::ChannelKey, wire::Encode(wire::KeyRecord{0x41, 0x1E, 0, flags}));
  };
  const auto move = [&] {
    peer->transport.SendReliable(net::ChannelMouse, wire::Encode(wire::MouseRecord{wire::MouseEventMove, 5, 0, 0}));
  };
  auto arrived = [&](std::uint64_t n) { return Pump([&] { return here->transport.Counts().received >= n; }); };

  here->state.PeerHoldsInput = true;  // the peer handed its input over
  here->state.HandshakeDone = false;
  key(0);
  move();
  ASSERT_TRUE(arrived(2));
  EXPECT_TRUE(platform.input.injectedKeys.empty());
  EXPECT_TRUE(platform.input.injectedMice.empty());
  EXPECT_FALSE(here->state.RemoteInputSeen) << "no trace before the handshake";

  here->state.HandshakeDone = true;
  here->state.ShareKey = false;
  key(0);
  move();
  ASSERT_TRUE(arrived(4));
  EXPECT_TRUE(platform.input.injectedKeys.empty());
  ASSERT_EQ(platform.input.injectedMice.size(), 1u);
  EXPECT_EQ(platform.input.pointerX, 105);
  EXPECT_TRUE(here->state.RemoteInputSeen);

  here->state.ShareKey = true;
  here->state.FocusLocal = false;
  here->state.RemoteInputSeen = false;
  key(0);
  ASSERT_TRUE(arrived(5));
  EXPECT_TRUE(platform.input.injectedKeys.empty()) << "the overlay is up: nothing injected";
  EXPECT_TRUE(here->state.RemoteInputSeen);
}

// Under loss the keys and moves right behind a hand-over can arrive ahead of its pointer
// record (each channel keeps its own order). They wait for it, briefly, and are replayed
// in their order; those a hand-over does not follow in time are refused.
TEST_F(FocusFixture, RecordsAheadOfTheirHandOverWaitForIt) {
  enum class Then { HandOver, TakenBackNeverHeld, ThisComputerForwards };
  const struct {
    const char* name;
    std::uint64_t aheadMs;
    Then then;
    bool replayed;
  } cases[] = {
      // Each refusal follows a replay: the refusal is logged once until the peer next
      // holds the input.
      {"at once", 0, Then::HandOver, true},
      {"600 ms ahead", 600, Then::HandOver, false},
      {"400 ms ahead", 400, Then::HandOver, true},
      {"the peer takes back what it never held", 0, Then::TakenBackNeverHeld, false},
      {"at once again", 0, Then::HandOver, true},
      {"this computer's user crosses first", 0, Then::ThisComputerForwards, false},
  };
  const std::string refusal = "Input from the other computer refused: it does not hold the input";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!here->state.FocusLocal) PeerSendsPointer(1, 100);
    here->state.PeerHoldsInput = false;
    here->state.RemoteInputSeen = false;  // this computer's own user works here
    platform.input.injectedKeys.clear();
    platform.input.injectedMice.clear();
    const std::size_t refusalsBefore = here->log.Count(refusal);
    const std::uint64_t before = here->transport.Counts().received;
    peer->transport.SendReliable(net::ChannelKey, wire::Encode(wire::KeyRecord{0x41, 0x1E, 0, 0}));
    peer->transport.SendReliable(net::ChannelMouse, wire::Encode(wire::MouseRecord{wire::MouseEventMove, 7, 3, 0}));
    peer->transport.SendReliable(net::ChannelKey, wire::Encode(wire::KeyRecord{0x41, 0x1E, 0, 2}));
    ASSERT_TRUE(Pump([&] { return here->transport.Counts().received == before + 3; }));
    EXPECT_TRUE(platform.input.injectedKeys.empty()) << "typed before the hand-over";
    EXPECT_EQ(injection->WaitingCount(), 3u);
    platform.loop.Advance(c.aheadMs);
    switch (c.then) {
      case Then::HandOver:
        PeerSendsPointer(1, 100);
        break;
      case Then::TakenBackNeverHeld:
        PeerSendsPointer(0, 100);
        break;
      case Then::ThisComputerForwards:
        PointerAt(1919, 500);
        here->state.SwitchHoldoff = 0;
        focus->EdgeCheck();
        ASSERT_TRUE(Forwarding());
        break;
    }
    EXPECT_EQ(injection->WaitingCount(), 0u);
    if (c.replayed) {
      ASSERT_EQ(platform.input.injectedKeys.size(), 2u);
      EXPECT_EQ(platform.input.injectedKeys[0].KeyFlags, 0u);
      EXPECT_EQ(platform.input.injectedKeys[1].KeyFlags, 2u) << "replayed out of order";
      ASSERT_EQ(platform.input.injectedMice.size(), 2u) << "the entry at the edge, then the move";
      EXPECT_EQ(platform.input.injectedMice[1], (wire::MouseRecord{wire::MouseEventMove, 7, 3, 0}));
      EXPECT_EQ(here->log.Count(refusal), refusalsBefore);
    } else {
      EXPECT_TRUE(platform.input.injectedKeys.empty());
      EXPECT_EQ(injection->HeldCount(), 0u);
      EXPECT_EQ(here->log.Count(refusal), refusalsBefore + 1);
    }
  }

  // No more wait than the bound: of a flood, the newest are kept.
  if (!here->state.FocusLocal) PeerSendsPointer(1, 100);
  here->state.PeerHoldsInput = false;
  platform.input.injectedMice.clear();
  const std::uint64_t before = here->transport.Counts().received;
  const std::size_t flood = InputInjection::AheadOfHandOverRecords + 100;
  for (std::size_t i = 0; i < flood; ++i)
    peer->transport.SendReliable(net::ChannelMouse,
                                 wire::Encode(wire::MouseRecord{wire::MouseEventMove, static_cast<std::int32_t>(i), 0, 0}));
  ASSERT_TRUE(Pump([&] { return here->transport.Counts().received == before + flood; }, std::chrono::seconds(10)));
  EXPECT_EQ(injection->WaitingCount(), InputInjection::AheadOfHandOverRecords);
  PeerSendsPointer(1, 100);
  ASSERT_EQ(platform.input.injectedMice.size(), InputInjection::AheadOfHandOverRecords + 1);
  EXPECT_EQ(platform.input.injectedMice[1].DX, 100);
}

// Whatever the peer pressed here and did not release is released when this computer
// stops replaying the peer's input.
TEST_F(FocusFixture, NothingThePeerPressedStaysDown) {
  enum class Stop { Crossing, ConnectionLost, ShareOff };
  for (Stop stop : {Stop::Crossing, Stop::ConnectionLost, Stop::ShareOff}) {
    SCOPED_TRACE(static_cast<int>(stop));
    platform.input.injectedKeys.clear();
    platform.input.injectedMice.clear();
    here->state.PeerHoldsInput = true;  // the peer handed its input over
    const std::uint64_t before = here->transport.Counts().received;
    peer->transport.SendReliable(net::ChannelKey, wire::Encode(wire::KeyRecord{0xA1, 0x36, 0, 0}));  // right Shift
    peer->transport.SendReliable(net::ChannelKey, wire::Encode(wire::KeyRecord{0x41, 0x1E, 0, 0}));
    peer->transport.SendReliable(net::ChannelKey, wire::Encode(wire::KeyRecord{0x41, 0x1E, 0, 2}));  // A released
    peer->transport.SendReliable(net::ChannelMouse, wire::Encode(wire::MouseRecord{wire::MouseEventLeftDown, 0, 0, 0}));
    ASSERT_TRUE(Pump([&] { return here->transport.Counts().received == before + 4; }));
    EXPECT_EQ(injection->HeldCount(), 2u);
    switch (stop) {
      case Stop::Crossing:
        PointerAt(1919, 500);
        here->state.SwitchHoldoff = 0;
        focus->EdgeCheck();
        break;
      case Stop::ConnectionLost:
        injection->PeerInputEnded();  // what the disconnect event does
        break;
      case Stop::ShareOff:
        injection->ReleaseHeldKeys();
        injection->ReleaseHeldButtons();
        break;
    }
    EXPECT_EQ(platform.input.keysDown.count(0xA1), 0u);
    EXPECT_TRUE(platform.input.buttonsDown.empty());
    EXPECT_EQ(injection->HeldCount(), 0u);
    if (!here->state.FocusLocal) PeerSendsPointer(1, 100);
  }
}

// A client starts Local: the first crossing after connecting places its pointer at the
// edge facing its server, at the height sent, as every later one does.
TEST_F(FocusFixture, TheFirstCrossingAfterConnectingPlacesThePointer) {
  ASSERT_NO_FATAL_FAILURE(Connect(/*hereIsServer=*/false));  // a client on the right
  ASSERT_TRUE(here->state.FocusLocal);
  PeerSendsPointer(1, 30000);
  EXPECT_TRUE(here->state.FocusLocal);
  ASSERT_EQ(platform.input.injectedMice.size(), 1u);
  // This client stands to the right of its server, so the pointer enters at its left edge: x =
  // 256, the mirror of the 65279 used at a right edge.
  EXPECT_EQ(platform.input.injectedMice[0], (wire::MouseRecord{0xC001, 256, 30000, 0}));
}

// The peer's held key repeats while this computer hands the input back: a repeat that the
// switch's own turn of the loop receives must not press the key again behind its release.
TEST_F(FocusFixture, APeersRepeatArrivingDuringTheSwitchIsNotReplayed) {
  const auto watch = platform.loop.WatchSocket(here->transport.ActiveSocket(), [this] {
    while (here->transport.ServiceNetwork(0)) {
    }
  });
  const wire::KeyRecord press{0x41, 0x1E, 0, 0};
  here->state.PeerHoldsInput = true;  // the peer handed its input over
  peer->transport.SendReliable(net::ChannelKey, wire::Encode(press));
  ASSERT_TRUE(Pump([&] { return platform.input.keysDown.count(0x41) == 1; }));
  // The next repeat is on its way, unread, when the pointer reaches the edge.
  peer->transport.SendReliable(net::ChannelKey, wire::Encode(press));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::uint64_t before = here->transport.Counts().received;
  PointerAt(1919, 500);
  here->state.RemoteInputSeen = true;
  focus->EdgeCheck();
  EXPECT_GT(here->transport.Counts().received, before) << "the repeat was read during the switch";
  EXPECT_FALSE(here->state.FocusLocal);
  EXPECT_EQ(platform.input.keysDown.count(0x41), 0u) << "the key stays down";
  EXPECT_EQ(injection->HeldCount(), 0u);
}

// Ctrl held, pointer pushed over, V: the peer gets Ctrl+V. A modifier the peer itself
// holds here is not sent back, and a shade (the peer's own input crossing) sends none.
TEST_F(FocusFixture, AModifierHeldWhileCrossingIsPressedOnThePeer) {
  struct Case {
    const char* name;
    bool peersOwn;
    bool shade;
    bool pressed;
  };
  for (const Case& c : {Case{"own", false, false, true}, Case{"the peer's", true, false, false},
                        Case{"shade", false, true, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Connect(/*hereIsServer=*/true));
    received.clear();
    platform.input.keysDown.clear();
    if (c.peersOwn) {
      here->state.PeerHoldsInput = true;  // the peer handed its input over
      peer->transport.SendReliable(net::ChannelKey, wire::Encode(wire::KeyRecord{0xA3, 0x1D, 0, 1}));  // right Ctrl
      ASSERT_TRUE(Pump([&] { return injection->HeldCount() == 1; }));
    } else {
      platform.input.keysDown = {0xA3};
    }
    here->state.RemoteInputSeen = c.shade;
    PointerAt(1919, 540);
    focus->EdgeCheck();
    ASSERT_FALSE(here->state.FocusLocal);
    EXPECT_EQ(platform.input.keysDown.count(0xA3), 0u) << "released here";
    ASSERT_TRUE(Pump([&] { return PointerRecords().size() == 1; }));
    Settle();
    std::vector<wire::KeyRecord> keys;
    for (const auto& r : received)
      if (r.channel == net::ChannelKey) {
        ASSERT_TRUE(wire::Decode(r.bytes, keys.emplace_back()));
      }
    if (c.pressed) {
      ASSERT_EQ(keys.size(), 1u);
      EXPECT_EQ(keys[0], (wire::KeyRecord{0xA3, 0x1D, 0, wire::KeyEventExtendedKey}));
    } else {
      EXPECT_TRUE(keys.empty());
    }
  }
}

// A desktop that reports its edges: the same gate as for a pointer that is read, by the
// edge and height reported. Here the server has its client on the right, or on the left;
// a client has its server on the side opposite to its own.
TEST_F(FocusFixture, AReportedEdgeSwitchesOnlyWhereItFacesThePeerWithinTheBand) {
  using platform::Edge;
  enum class Role { ServerRightPeer, ServerLeftPeer, ClientOnLeft, ClientOnRight };
  enum class Hold { None, HoldOff, DialogOpen };
  struct Case {
    Role role;
    Edge edge;
    int y;
    Hold hold;
    bool switches;
  };
  const Case cases[] = {
      {Role::ServerRightPeer, Edge::Right, 540, Hold::None, true},
      {Role::ServerRightPeer, Edge::Left, 540, Hold::None, false},  // no client there
      {Role::ServerRightPeer, Edge::Right, 108, Hold::None, false},  // above the band
      {Role::ServerRightPeer, Edge::Right, 109, Hold::None, true},
      {Role::ServerRightPeer, Edge::Right, 971, Hold::None, true},
      {Role::ServerRightPeer, Edge::Right, 972, Hold::None, false},  // below it
      {Role::ServerRightPeer, Edge::Right, 540, Hold::HoldOff, false},
      {Role::ServerRightPeer, Edge::Right, 540, Hold::DialogOpen, false},
      {Role::ServerLeftPeer, Edge::Left, 540, Hold::None, true},
      {Role::ServerLeftPeer, Edge::Right, 540, Hold::None, false},
      {Role::ClientOnLeft, Edge::Right, 540, Hold::None, true},
      {Role::ClientOnLeft, Edge::Left, 540, Hold::None, false},
      {Role::ClientOnRight, Edge::Left, 300, Hold::None, true},
      {Role::ClientOnRight, Edge::Right, 300, Hold::None, false},
      {Role::ClientOnRight, Edge::Left, 1000, Hold::None, false},
      {Role::ClientOnRight, Edge::Left, 300, Hold::HoldOff, false},
  };
  bool dialogOpen = false;
  bool hereIsServer = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "role " << static_cast<int>(c.role) << ", edge "
                                      << static_cast<int>(c.edge) << ", y " << c.y << ", hold "
                                      << static_cast<int>(c.hold));
    const bool server = c.role == Role::ServerRightPeer || c.role == Role::ServerLeftPeer;
    if (server != hereIsServer) {
      hereIsServer = server;
      ASSERT_NO_FATAL_FAILURE(Connect(server));
      // The server over there admits this client, so that it takes its records.
      if (!server) peer->transport.RightPeer = peer->transport.CurrentPeer;
    }
    platform.input.reportsEdges = true;
    FocusHooks hooks;
    hooks.TargetFolderDialogOpen = [&dialogOpen] { return dialogOpen; };
    focus->SetHooks(hooks);
    ENetPeer* client = here->transport.CurrentPeer;
    if (server) {
      const bool left = c.role == Role::ServerLeftPeer;
      here->transport.LeftPeer = left ? client : nullptr;
      here->transport.RightPeer = left ? nullptr : client;
    } else {
      here->state.OnLeft = c.role == Role::ClientOnLeft;
      here->state.OnRight = !here->state.OnLeft;
    }
    here->state.FocusLocal = true;
    here->state.SwitchHoldoff = c.hold == Hold::HoldOff ? 4 : 0;
    dialogOpen = c.hold == Hold::DialogOpen;
    platform.overlay.Hide();
    received.clear();

    EXPECT_EQ(focus->EdgeReached(c.edge, c.y), c.switches);
    EXPECT_EQ(!here->state.FocusLocal, c.switches);
    EXPECT_EQ(platform.overlay.shown, c.switches) << "the overlay is up once it says so";
    if (!c.switches) continue;
    EXPECT_EQ(here->transport.CurrentPeer, client);
    ASSERT_TRUE(Pump([&] { return PointerRecords().size() == 1; }));
    EXPECT_EQ(PointerRecords()[0].HandOver, 1);
    EXPECT_EQ(PointerRecords()[0].Y, c.y * 65535 / 1079) << "the reported height travels";
  }
}

// A hand-over on a desktop that reports its edges places nothing itself: the platform
// enters the pointer at the edge that faces the sender, at the height sent or, without
// one, at the pointer's own height.
TEST_F(FocusFixture, AHandOverOnAReportingDesktopEntersAtTheEdgeFacingTheSender) {
  using platform::Edge;
  struct Case {
    bool server;
    bool peerOnLeft;  // the server's client, or a client's own side
    Edge entry;
  };
  const Case cases[] = {
      {true, false, Edge::Right},
      {true, true, Edge::Left},
      {false, true, Edge::Right},  // a client on the left has its server on the right
      {false, false, Edge::Left},
  };
  bool hereIsServer = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.server ? "server" : "client") << (c.peerOnLeft ? " left" : " right"));
    if (c.server != hereIsServer) {
      hereIsServer = c.server;
      ASSERT_NO_FATAL_FAILURE(Connect(c.server));
    }
    platform.input.reportsEdges = true;
    platform.input.entries.clear();
    platform.input.injectedMice.clear();
    platform.input.placements.clear();
    if (c.server) {
      ENetPeer* client = here->transport.CurrentPeer;
      here->transport.LeftPeer = c.peerOnLeft ? client : nullptr;
      here->transport.RightPeer = c.peerOnLeft ? nullptr : client;
    } else {
      here->state.OnLeft = c.peerOnLeft;
      here->state.OnRight = !c.peerOnLeft;
    }
    PeerSendsPointer(1, 30000);
    PeerSendsPointer(1, wire::NoHeight);
    PeerSendsPointer(1, 70000);  // out of range: held to the desktop
    PeerSendsPointer(1, -1);
    // Given back while this computer forwards: the capture ends at the entry.
    here->state.PeerHoldsInput = true;
    PeerSendsPointer(0, 0);
    ASSERT_TRUE(Forwarding());
    PeerSendsPointer(1, 12345);
    EXPECT_TRUE(here->state.FocusLocal);
    const std::vector<std::pair<Edge, std::int32_t>> expected{
        {c.entry, 30000}, {c.entry, wire::NoHeight}, {c.entry, 65535}, {c.entry, 0}, {c.entry, 12345}};
    EXPECT_EQ(platform.input.entries, expected);
    EXPECT_TRUE(platform.input.injectedMice.empty());
    EXPECT_TRUE(platform.input.placements.empty());
  }
}

// Two programs on desktops that report their edges: each watches the edge that faces the
// other while it holds its input, at the margin of the border setting, anew whenever the
// side or the border changes, and not at all once they are apart.
TEST(ReportedEdges, TheWatchFollowsTheSideTheBorderTheFocusAndTheConnection) {
  using platform::Edge;
  using platform::EdgeWatch;
  using ::tandrel::testing::Computer;
  ::tandrel::testing::TempFolder folder;
  const std::uint16_t port = ::tandrel::testing::FreePort();
  const auto reporting = [](platform::fake::FakePlatform& desk) { desk.input.reportsEdges = true; };
  app::CommandLine clientOptions = ::tandrel::testing::ClientOptions(port);
  clientOptions.onLeft = true;
  clientOptions.autoConnect = true;
  const auto answerYes = [&](platform::fake::FakePlatform& desk) {
    reporting(desk);
    desk.dialogs.script.push_back(platform::fake::DialogAnswer{true, {}});
  };
  Computer server(folder / "server", ::tandrel::testing::ServerOptions(port), answerYes);
  Computer client(folder / "client", clientOptions, reporting);
  const auto watch = [](Computer& computer) {
    return computer.Run([&] {
      const auto& watches = computer.Platform().input.edgeWatches;
      return watches.empty() ? EdgeWatch{} : watches.back();
    });
  };
  const auto watchIs = [&](Computer& computer, EdgeWatch expected) {
    return computer.WaitFor([&](app::App&) {
      const auto& input = computer.Platform().input;
      return !input.edgeWatches.empty() && input.edgeWatches.back() == expected &&
             static_cast<bool>(input.edgeReached) == (expected.left || expected.right);
    });
  };
  const auto marginOf = [](int percent) { return core::ComputeBorderMargin(1080, percent); };
  const int margin = client.Run([&] { return client.App().State().BorderMargin; });
  ASSERT_GT(margin, 0);

  ASSERT_TRUE(watchIs(server, {true, false, margin})) << "a client on the left";
  ASSERT_TRUE(watchIs(client, {false, true, margin})) << "its server on the right";

  // The server's user sets the border (after the options it gave the client at admission,
  // on the same channel): both margins follow.
  server.Run([&] { server.App().Panel().SetSpinEditBorder(50); });
  ASSERT_NE(marginOf(50), margin);
  EXPECT_TRUE(watchIs(client, {false, true, marginOf(50)}));
  EXPECT_TRUE(watchIs(server, {true, false, marginOf(50)}));

  // The client moves to the right of its server.
  client.Run([&] { client.App().Panel().RadioButtonRightClick(); });
  EXPECT_TRUE(watchIs(client, {true, false, marginOf(50)}));
  EXPECT_TRUE(watchIs(server, {false, true, marginOf(50)}));

  // An edge that is not watched now does not cross; the watched one does, and while this
  // computer's input goes over there nothing is watched here. The client enters at the
  // edge facing its server, at the height the server's desktop reported.
  EXPECT_FALSE(server.Run([&] { return server.Platform().input.ReachEdge(Edge::Left, 540); }));
  EXPECT_TRUE(server.Run([&] { return server.Platform().input.ReachEdge(Edge::Right, 540); }));
  EXPECT_FALSE(server.Run([&] { return server.App().State().FocusLocal; }));
  EXPECT_TRUE(watchIs(server, {}));
  const std::pair<Edge, std::int32_t> entry{Edge::Left, 540 * 65535 / 1079};
  EXPECT_TRUE(client.WaitFor([&](app::App&) {
    const auto& entries = client.Platform().input.entries;
    return !entries.empty() && entries.back() == entry;
  }));
  EXPECT_EQ(watch(client), (EdgeWatch{true, false, marginOf(50)})) << "the input is the client's: it watches on";

  // Apart, neither watches.
  client.Run([&] { client.App().GetConnection().ActionConnectExecute(); });
  EXPECT_TRUE(watchIs(client, {}));
  EXPECT_TRUE(watchIs(server, {}));
}

}  // namespace
}  // namespace tandrel::input
