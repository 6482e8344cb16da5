// Clipboards as large as a big screenshot between two whole programs over loopback: one
// message carries the whole payload, and a message larger than the peer can take would
// cost the connection; between two Tandrels a larger one goes in pieces, up to the limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/Computer.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"

namespace tandrel::clipboard {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Each byte is the top eight bits of a 32-bit state that wraps modulo 2^32, so the same size and
// seed give the same bytes on every run.
Bytes Noise(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  std::uint32_t x = seed;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

// UTF-16 text of `characters` letters (no two neighbouring pieces alike) and its zero.
Bytes Text16(std::size_t characters) {
  Bytes bytes(2 * characters + 2, 0);
  for (std::size_t i = 0; i < characters; ++i) bytes[2 * i] = static_cast<std::uint8_t>('a' + (i * 7 + i / 4093) % 26);
  return bytes;
}

struct Desk {
  // A plain client does not announce itself: its label leaves no room for it.
  explicit Desk(bool plainClient = false) : plain(plainClient) {}
  bool plain;
  testing::TempFolder folder;
  std::uint16_t port = testing::FreePort();
  testing::Computer server{folder / "server", testing::ServerOptions(port),
                           [](platform::fake::FakePlatform& p) { p.dialogs.script.push_back({true, {}}); }};
  testing::Computer client{folder / "client", testing::ClientOptions(port), [this](platform::fake::FakePlatform& p) {
                             if (plain) p.system.loginName = std::string(250, 'p');
                           }};
  bool Connect() {
    client.Run([&] { client.App().GetConnection().ActionConnectExecute(); });
    return server.WaitFor([](app::App& app) { return app.State().HandshakeDone; }) &&
           client.WaitFor([](app::App& app) { return app.State().HandshakeDone; });
  }
  // On the computer's thread.
  static std::size_t BalloonsOn(testing::Computer& computer, const std::string& text) {
    const auto& balloons = computer.Platform().panel.balloons;
    return static_cast<std::size_t>(
        std::count_if(balloons.begin(), balloons.end(), [&](const auto& balloon) { return balloon.text == text; }));
  }
  std::size_t Balloons(testing::Computer& computer, const std::string& text) {
    return computer.Run([&] { return BalloonsOn(computer, text); });
  }
  bool StillConnected() {
    return server.Run([&] { return !server.App().GetLog().Contains("Disconnected right client"); }) &&
           client.Run([&] { return !client.App().GetLog().Contains("Disconnected"); });
  }
};

// A 3200 x 3200 picture: 41 MB as a bitmap, 17 MB as PNG (noise compresses nothing).
TEST(LargeClipboardTest, APictureTooLargeAsABitmapTravelsAsPngAlone) {
  Desk desk;
  ASSERT_TRUE(desk.Connect());
  // 3200 * 3200 * 4 = 40960000 bytes of pixels and a header of 124, above the 33554432 that one
  // message carries; the PNG's 16922815 bytes fit.
  const Bytes bitmap = Noise(40960124, 1);
  const Bytes png = Noise(16922815, 2);
  desk.client.Run([&] {
    const std::uint32_t pngId = desk.client.Platform().clipboard.RegisterFormat("PNG");
    desk.client.Platform().clipboard.Copy({{{17, ""}, bitmap}, {{pngId, "PNG"}, png}});
    desk.client.App().Focus().SwitchFocus(true);
  });
  ASSERT_TRUE(desk.server.WaitFor([&](app::App&) { return !desk.server.Platform().clipboard.contents.empty(); }, 30s));
  desk.server.Run([&] {
    const auto& contents = desk.server.Platform().clipboard.contents;
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_EQ(contents[0].format.name, "PNG");
    EXPECT_TRUE(contents[0].bytes == png);
  });
  EXPECT_TRUE(desk.StillConnected());
}

// With a peer that does not announce itself, one message is the most a clipboard may take;
// the sender's user is told, but only while the input is on the sender: its screen is
// shaded while the input is away.
TEST(LargeClipboardTest, APlainPeerGetsNoMoreThanOneMessageAndTheSenderIsToldWhenItHasTheInput) {
  Desk desk(/*plainClient=*/true);
  ASSERT_TRUE(desk.Connect());
  ASSERT_EQ(desk.client.Run([&] { return desk.client.App().State().PeerCapabilities; }), 0u);
  const std::string tooBig = "Clipboard too big for transfer";
  desk.client.Run([&] {
    desk.client.Platform().clipboard.Copy({{{17, ""}, Noise(40960124, 1)}});
    desk.client.App().Focus().SwitchFocus(true);  // the input goes to the server
  });
  ASSERT_TRUE(desk.client.WaitFor([](app::App& app) {
    return app.GetLog().Contains("Clipboard too big for transfer: 40960136 bytes, one message carries 33554432");
  }));
  EXPECT_EQ(desk.Balloons(desk.client, tooBig), 0u);
  desk.client.Run([&] { desk.client.App().Focus().SwitchFocus(true); });  // and comes back
  EXPECT_EQ(desk.Balloons(desk.client, tooBig), 1u);

  // Read when the input comes back, the clipboard is found too big while it is here: at once.
  desk.client.Run([&] {
    desk.client.App().Focus().SwitchFocus(true);
    desk.client.Platform().clipboard.Copy({{{17, ""}, Noise(40960124, 3)}});
    desk.client.App().Focus().SwitchFocus(true);
  });
  EXPECT_TRUE(desk.client.WaitFor([&](app::App&) { return Desk::BalloonsOn(desk.client, tooBig) == 2; }));
  EXPECT_EQ(desk.Balloons(desk.server, tooBig), 0u);

  // The next copy that fits goes as usual.
  desk.client.Run([&] {
    desk.client.Platform().clipboard.Copy({{{13, ""}, {'o', 0, 'k', 0, 0, 0}}});
    desk.client.App().Focus().SwitchFocus(true);
  });
  ASSERT_TRUE(desk.server.WaitFor([&](app::App&) { return !desk.server.Platform().clipboard.contents.empty(); }));
  EXPECT_EQ(desk.server.Run([&] { return desk.server.Platform().clipboard.contents[0].bytes; }),
            (Bytes{'o', 0, 'k', 0, 0, 0}));
  EXPECT_TRUE(desk.StillConnected());
}

// Between two Tandrels a clipboard larger than one message crosses whole, up to the limit
// (70 MB as a first start stores it).
TEST(LargeClipboardTest, TwoTandrelsTakeA35MegabyteTextWhole) {
  Desk desk;
  ASSERT_TRUE(desk.Connect());
  const Bytes text = Text16(35000000);
  desk.client.Run([&] {
    ASSERT_EQ(desk.client.App().State().AskClip, 70);
    desk.client.Platform().clipboard.Copy({{{13, ""}, text}});
    desk.client.App().Focus().SwitchFocus(true);
  });
  ASSERT_TRUE(desk.server.WaitFor([&](app::App&) { return !desk.server.Platform().clipboard.contents.empty(); }, 120s,
                                  50ms));
  desk.server.Run([&] {
    const auto& contents = desk.server.Platform().clipboard.contents;
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_EQ(contents[0].format.id, 13u);
    EXPECT_TRUE(contents[0].bytes == text);
  });
  EXPECT_EQ(desk.Balloons(desk.client, "Clipboard too big for transfer"), 0u);
  EXPECT_TRUE(desk.StillConnected());
}

// Between two Tandrels a clipboard too big is told of on the computer where the user will
// paste: above the sender's limit by a notice, above the receiver's own by the receiver.
TEST(LargeClipboardTest, ATandrelToldOfAClipboardTooBigShowsItWhereTheUserPastes) {
  Desk desk;
  ASSERT_TRUE(desk.Connect());
  const std::string tooBig = "Clipboard too big for transfer";
  desk.client.Run([&] {
    desk.client.App().State().AskClip = 1;
    desk.client.Platform().clipboard.Copy({{{13, ""}, Text16(2000000)}});
    desk.client.App().Focus().SwitchFocus(true);
  });
  EXPECT_TRUE(desk.server.WaitForLine("Clipboard too big for transfer: more than 1048576 bytes from the other computer"));
  EXPECT_TRUE(desk.client.WaitForLine("Clipboard too big for transfer: more than the limit of 1048576 bytes"));
  EXPECT_EQ(desk.Balloons(desk.server, tooBig), 1u);
  EXPECT_EQ(desk.Balloons(desk.client, tooBig), 0u);

  // More than the receiver takes: refused at the first piece, before anything is held.
  desk.server.Run([&] { desk.server.App().State().AskClip = 32; });
  desk.client.Run([&] {
    desk.client.App().State().AskClip = 70;
    desk.client.App().Focus().SwitchFocus(true);
    desk.client.Platform().clipboard.Copy({{{17, ""}, Noise(34000000, 4)}});
    desk.client.App().Focus().SwitchFocus(true);
  });
  EXPECT_TRUE(desk.server.WaitForLine("Clipboard too big for transfer: 34000012 bytes from the other computer", 30s));
  EXPECT_EQ(desk.Balloons(desk.server, tooBig), 2u);
  EXPECT_TRUE(desk.server.Run([&] { return desk.server.Platform().clipboard.contents.empty(); }));
  EXPECT_TRUE(desk.StillConnected());
}

}  // namespace
}  // namespace tandrel::clipboard
