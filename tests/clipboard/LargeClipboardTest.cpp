// Clipboards as large as a big screenshot between two whole programs over loopback: one
// message carries the whole payload, and a message larger than the peer can take would
// cost the connection.
#include <gtest/gtest.h>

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

// Members are built in this order and destroyed in reverse: the port is set before both option
// sets read it, and both computers end before the folder they live in goes.
struct Desk {
  testing::TempFolder folder;
  std::uint16_t port = testing::FreePort();
  testing::Computer server{folder / "server", testing::ServerOptions(port),
                           [](platform::fake::FakePlatform& p) { p.dialogs.script.push_back({true, {}}); }};
  testing::Computer client{folder / "client", testing::ClientOptions(port)};
  // Each side is asked for its own HandshakeDone, since one can get there before the other.
  bool Connect() {
    client.Run([&] { client.App().GetConnection().ActionConnectExecute(); });
    return server.WaitFor([](app::App& app) { return app.State().HandshakeDone; }) &&
           client.WaitFor([](app::App& app) { return app.State().HandshakeDone; });
  }
  // Judged by the logs and not by the present state, so a connection lost and made again in
  // between still counts as lost while the log holds the line.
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

TEST(LargeClipboardTest, AClipboardNoMessageCanCarryIsRefusedAndTheConnectionStays) {
  Desk desk;
  ASSERT_TRUE(desk.Connect());
  desk.client.Run([&] {
    desk.client.Platform().clipboard.Copy({{{17, ""}, Noise(40960124, 1)}});
    desk.client.App().Focus().SwitchFocus(true);
  });
  // The figure is 12 bytes above the 40960124 copied, so the size checked covers more than the
  // bitmap's own bytes.
  ASSERT_TRUE(desk.client.WaitFor([](app::App& app) {
    return app.GetLog().Contains("Clipboard too big for transfer: 40960136 bytes, one message carries 33554432");
  }));
  desk.client.Run([&] {
    const auto& balloons = desk.client.Platform().panel.balloons;
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].text, "Clipboard too big for transfer");
  });
  // The next copy that fits goes as usual.
  desk.client.Run([&] {
    // "ok" in UTF-16LE with its closing zero, six bytes.
    desk.client.Platform().clipboard.Copy({{{13, ""}, {'o', 0, 'k', 0, 0, 0}}});
    // Focus is still on from the refused attempt, so it goes off first to make the next line a
    // real switch.
    desk.client.App().Focus().SwitchFocus(false);
    desk.client.App().Focus().SwitchFocus(true);
  });
  ASSERT_TRUE(desk.server.WaitFor([&](app::App&) { return !desk.server.Platform().clipboard.contents.empty(); }));
  EXPECT_TRUE(desk.StillConnected());
}

}  // namespace
}  // namespace tandrel::clipboard
