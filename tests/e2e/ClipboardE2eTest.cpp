// The clipboard follows the hand-over between two processes on two X displays: what xclip
// copies on one display pastes with xclip on the other once the pointer has crossed, a
// file list sends nothing, and an owner that never answers holds up neither the crossing
// nor the moves behind it.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "e2e/Harness.h"
#include "support/FreePort.h"

namespace tandrel::e2e {
namespace {

constexpr int Width = ConnectedPair::Width;
constexpr int Height = ConnectedPair::Height;

class ClipboardE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = pair.Start();
    ASSERT_TRUE(problem.empty()) << problem;
  }

  // The user of `from` pushes the pointer against its edge facing the other computer.
  void Cross(VirtualDisplay& from, VirtualDisplay& to, int edgeX) {
    MoveTo(from, Width / 2, Height / 2);
    std::this_thread::sleep_for(150ms);  // past the hold-off of any earlier switch
    MoveTo(from, edgeX, Height / 2);
    ASSERT_TRUE(WaitFor([&] { return OverlayShown(from); }, 5s)) << "no hand-over";
    ASSERT_TRUE(WaitUntilForwarding(from, to)) << "input did not reach the other computer";
  }
  void CrossFromServer() { Cross(serverDisplay, clientDisplay, Width - 1); }
  void CrossFromClient() { Cross(clientDisplay, serverDisplay, 0); }

  // What a paste of `type` gives on `display` once it gives anything other than `not`.
  static std::optional<std::string> PasteWhenChanged(VirtualDisplay& display, const std::string& type,
                                                     const std::optional<std::string>& not_ = std::nullopt) {
    std::optional<std::string> pasted;
    WaitFor([&] {
      pasted = PasteWithXclip(display, type);
      return pasted && pasted != not_;
    }, 10s);
    return pasted;
  }

  ConnectedPair pair;
  VirtualDisplay& serverDisplay = pair.serverDisplay;
  VirtualDisplay& clientDisplay = pair.clientDisplay;
  std::unique_ptr<Program>& server = pair.server;
  std::unique_ptr<Program>& client = pair.client;
  TempDir& serverFolder = pair.serverFolder;
};

const std::string NonAscii = "Grüße aus Köln — 東京 😀 ½";

TEST_F(ClipboardE2e, NonAsciiTextCopiedOnTheServerPastesOnTheClient) {
  ASSERT_TRUE(CopyWithXclip(serverDisplay, "UTF8_STRING", NonAscii));
  CrossFromServer();
  EXPECT_EQ(PasteWhenChanged(clientDisplay, "UTF8_STRING"), NonAscii);
  EXPECT_EQ(PasteWithXclip(clientDisplay, "text/plain;charset=utf-8"), NonAscii);
}

TEST_F(ClipboardE2e, NonAsciiTextCopiedOnTheClientPastesOnTheServer) {
  ASSERT_TRUE(CopyWithXclip(clientDisplay, "UTF8_STRING", NonAscii));
  CrossFromClient();
  EXPECT_EQ(PasteWhenChanged(serverDisplay, "UTF8_STRING"), NonAscii);
}

TEST_F(ClipboardE2e, HtmlArrivesAsTextHtml) {
  const std::string html = "<p>Ein <b>Absatz</b> — 段落</p>";
  ASSERT_TRUE(CopyWithXclip(serverDisplay, "text/html", html));
  CrossFromServer();
  const auto pasted = PasteWhenChanged(clientDisplay, "text/html");
  ASSERT_TRUE(pasted);
  EXPECT_NE(pasted->find(html), std::string::npos) << *pasted;
}

TEST_F(ClipboardE2e, APngImageArrivesAsImagePngWithTheSameBytes) {
  QImage image(40, 30, QImage::Format_ARGB32);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) image.setPixel(x, y, qRgba(6 * x, 8 * y, 255 - 6 * x, 100 + 5 * y));
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  const std::string png = encoded.toStdString();
  ASSERT_TRUE(CopyWithXclip(serverDisplay, "image/png", png));
  CrossFromServer();
  EXPECT_EQ(PasteWhenChanged(clientDisplay, "image/png"), png);
}

TEST_F(ClipboardE2e, ACopiedFileListSendsNoClipboardData) {
  ASSERT_TRUE(CopyWithXclip(clientDisplay, "UTF8_STRING", "the client's own"));
  std::ofstream(serverFolder.path + "/copied.txt") << "a file";
  ASSERT_TRUE(CopyWithXclip(serverDisplay, "text/uri-list", "file://" + serverFolder.path + "/copied.txt\r\n"));
  CrossFromServer();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(PasteWithXclip(clientDisplay, "UTF8_STRING"), "the client's own");
}

TEST_F(ClipboardE2e, AnOwnerThatNeverAnswersHoldsUpNeitherTheCrossingNorTheMoves) {
  // A program on the server's display owns the clipboard and never answers.
  const Window silent = XCreateSimpleWindow(serverDisplay.X(), DefaultRootWindow(serverDisplay.X()), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(serverDisplay.X(), XInternAtom(serverDisplay.X(), "CLIPBOARD", False), silent, CurrentTime);
  XSync(serverDisplay.X(), False);
  const auto start = std::chrono::steady_clock::now();
  CrossFromServer();
  const auto at = Pointer(clientDisplay);
  for (int i = 0; i < 10; ++i) MoveBy(serverDisplay, 5, 2);
  EXPECT_TRUE(WaitFor([&] { return Pointer(clientDisplay) == std::array<int, 2>{at[0] + 50, at[1] + 20}; }, 2s));
  // All of it while the clipboard's owner was still being waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_TRUE(server->Process().Running());
}

}  // namespace
}  // namespace tandrel::e2e
