// The clipboard under Wayland against real Wayland programs (wl-copy, wl-paste), with no
// window of ours: on KDE through data control, on GNOME through its X server (GNOME offers no
// data control). Both ways, text, HTML and a picture; what they copy is told as a change and
// what this program writes is not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include "platform/linux/clipboard/ClipboardFormats.h"
#include "support/PumpedLoop.h"
#include "platform/linux/wayland/DataControlClipboard.h"
#include "platform/linux/x11/X11Clipboard.h"
#include "wayland-e2e/support/Desktop.h"
#include "wayland-e2e/support/KdeDesktop.h"
#include "wayland-e2e/support/UserInput.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace cf = tandrel::platform::linux_desktop::clipboard_formats;
using tandrel::platform::ClipboardData;
using tandrel::platform::ClipboardFormat;
using tandrel::platform::ClipboardOffer;
using tandrel::platform::ClipboardRead;
using tandrel::platform::wayland::DataControlClipboard;
using tandrel::wayland_e2e::Desktop;

using tandrel::testing::PumpedLoop;

using Bytes = std::vector<std::uint8_t>;
Bytes BytesOf(std::string_view text) { return {text.begin(), text.end()}; }
std::string TextOf(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

std::string PngOf(const QImage& image) {
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return encoded.toStdString();
}
std::string TestPng() {
  QImage image(7, 5, QImage::Format_ARGB32);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) image.setPixel(x, y, qRgba(30 * x, 40 * y, 200 - 20 * x, 255 - 30 * y));
  return PngOf(image);
}

// Runs a program of the desktop's session with `input` on its standard input; its output,
// or nothing when it failed or did not end in time. A program that leaves a server behind
// (wl-copy) is given no output to hold open.
std::optional<std::string> RunInSession(const Desktop& desktop, const std::vector<std::string>& command,
                               const std::string& input = {}, bool leavesServer = false,
                               std::chrono::milliseconds timeout = 10s) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string line = *entry;
    merged[line.substr(0, line.find('='))] = line;
  }
  for (const std::string& line : desktop.Environment()) merged[line.substr(0, line.find('='))] = line;
  std::vector<std::string> environment;
  for (auto& [name, line] : merged) environment.push_back(line);
  std::vector<char*> argv, envp;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  for (const std::string& line : environment) envp.push_back(const_cast<char*>(line.c_str()));
  envp.push_back(nullptr);

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) {
    dup2(in[0], 0);
    if (leavesServer) {
      const int none = open("/dev/null", O_WRONLY);
      dup2(none, 1);
    } else {
      dup2(out[1], 1);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (leavesServer) close(out[0]);
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = write(in[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  close(in[1]);
  std::string output;
  const auto end = std::chrono::steady_clock::now() + timeout;
  bool closed = leavesServer;
  while (!closed && std::chrono::steady_clock::now() < end) {
    pollfd polled{out[0], POLLIN, 0};
    if (poll(&polled, 1, 50) <= 0) continue;
    char chunk[65536];
    const ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n > 0) output.append(chunk, static_cast<std::size_t>(n));
    else closed = true;
  }
  if (!leavesServer) close(out[0]);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return std::nullopt;
    }
    usleep(10000);
  }
  if (!closed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

class ClipboardWaylandE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QCoreApplication::instance()) {
      static int argc = 1;
      static char name[] = "tandrel_wayland_e2e";
      static char* argv[] = {name, nullptr};
      application_ = std::make_unique<QCoreApplication>(argc, argv);
    }
  }

  // The desktop and the user's keyboard on its seat (a seat without one has no clipboard).
  void Start(bool kde, bool withX11 = false) {
    std::string error;
    if (kde) desktop_ = tandrel::wayland_e2e::KdeDesktop::Start(1280, 720, error, withX11);
    else desktop_ = tandrel::wayland_e2e::StartGnome(1280, 720, error, withX11);
    ASSERT_TRUE(desktop_) << error;
    user_ = std::make_unique<tandrel::wayland_e2e::UserInput>(desktop_->ConnectUserInput());
    ASSERT_TRUE(user_->Connected()) << user_->Error();
  }

  std::string Socket() const {
    std::string runtime, display;
    for (const std::string& line : desktop_->Environment()) {
      if (line.starts_with("XDG_RUNTIME_DIR=")) runtime = line.substr(16);
      if (line.starts_with("WAYLAND_DISPLAY=")) display = line.substr(16);
    }
    return runtime + "/" + display;
  }

  std::string Variable(const std::string& name) const {
    for (const std::string& line : desktop_->Environment())
      if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
    return {};
  }

  std::optional<std::pair<bool, ClipboardOffer>> Offer(tandrel::platform::Clipboard& clipboard) {
    std::optional<std::pair<bool, ClipboardOffer>> result;
    clipboard.ReadOffer([&](bool answered, ClipboardOffer offer) { result.emplace(answered, std::move(offer)); });
    EXPECT_FALSE(result.has_value()) << "answered from inside the call";
    loop_.PumpUntil([&] { return result.has_value(); });
    return result;
  }
  std::optional<ClipboardRead> Data(tandrel::platform::Clipboard& clipboard, std::vector<ClipboardFormat> formats,
                                    std::uint64_t limit = 64u << 20) {
    std::optional<ClipboardRead> result;
    clipboard.ReadData(std::move(formats), limit, [&](ClipboardRead read) { result = std::move(read); });
    EXPECT_FALSE(result.has_value()) << "answered from inside the call";
    loop_.PumpUntil([&] { return result.has_value(); });
    return result;
  }
  std::optional<std::string> Paste(const std::string& mime) {
    return RunInSession(*desktop_, {"/usr/bin/wl-paste", "--no-newline", "--type", mime});
  }

  // What Wayland programs copy is told as a change and read in the payload's formats.
  void CopiedByWaylandProgramsIsRead(tandrel::platform::Clipboard& clipboard);
  // What is written pastes in Wayland programs, a large one too, and is no change of its own;
  // a Wayland program's copy after it is.
  void WrittenIsPastedByWaylandPrograms(tandrel::platform::Clipboard& clipboard);

  std::unique_ptr<QCoreApplication> application_;
  PumpedLoop loop_;
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<tandrel::wayland_e2e::UserInput> user_;
};

bool HasFormat(const ClipboardOffer& offer, const ClipboardFormat& format) {
  return std::any_of(offer.formats.begin(), offer.formats.end(), [&](const ClipboardFormat& offered) {
    return format.name.empty() ? offered.id == format.id : offered.name == format.name;
  });
}

void ClipboardWaylandE2eTest::CopiedByWaylandProgramsIsRead(tandrel::platform::Clipboard& clipboard) {
  int changes = 0;
  clipboard.SetChangeHandler([&] { ++changes; });

  const std::string png = TestPng();
  struct Case {
    std::string mime;
    std::string copied;
    ClipboardFormat format;
    std::function<std::string(const Bytes&)> back;  // the payload's bytes as the program's again
  };
  const std::vector<Case> cases = {
      {"text/plain;charset=utf-8", "Grüße, 世界\nzwei Zeilen", {cf::UnicodeText, ""}, cf::Utf16ToUtf8},
      {"text/html", "<p>a <b>bold</b> word</p>", {0, std::string(cf::HtmlFormat)},
       [](const Bytes& bytes) { return cf::ParseHtmlFormat(bytes).value_or("(no header)"); }},
      {"image/png", png, {0, std::string(cf::PngFormat)}, TextOf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mime);
    const std::uint32_t before = clipboard.SequenceNumber();
    const int changesBefore = changes;
    ASSERT_TRUE(RunInSession(*desktop_, {"/usr/bin/wl-copy", "--type", c.mime}, c.copied, true));
    ASSERT_TRUE(loop_.PumpUntil([&] { return changes > changesBefore; })) << "no change was told";
    EXPECT_NE(clipboard.SequenceNumber(), before);

    const auto offer = Offer(clipboard);
    ASSERT_TRUE(offer && offer->first);
    ClipboardFormat format = c.format;
    if (!format.name.empty()) format.id = clipboard.RegisterFormat(format.name);
    ASSERT_TRUE(HasFormat(offer->second, format)) << offer->second.formats.size() << " formats offered";
    const auto read = Data(clipboard, {format});
    ASSERT_TRUE(read && read->answered);
    ASSERT_EQ(read->data.size(), 1u);
    // HTML comes back as a document around what was copied.
    const std::string back = c.back(read->data[0].bytes);
    if (c.mime == "text/html") EXPECT_NE(back.find(c.copied), std::string::npos) << back;
    else EXPECT_EQ(back, c.copied);
  }

  // The picture is also a bitmap of its size; a limit below what the data comes to says so.
  const auto bitmap = Data(clipboard, {{cf::DibV5, ""}});
  ASSERT_TRUE(bitmap && bitmap->answered && bitmap->data.size() == 1u);
  EXPECT_EQ(cf::DibToPng(bitmap->data[0].bytes).has_value(), true);
  const auto limited = Data(clipboard, {{0, std::string(cf::PngFormat)}}, png.size() - 1);
  ASSERT_TRUE(limited && limited->answered);
  EXPECT_TRUE(limited->tooBig);
}

void ClipboardWaylandE2eTest::WrittenIsPastedByWaylandPrograms(tandrel::platform::Clipboard& clipboard) {
  int changes = 0;
  clipboard.SetChangeHandler([&] { ++changes; });

  const std::string text = "über den Rand → hinüber";
  const std::string html = "<ul><li>eins</li></ul>";
  const std::string png = TestPng();
  // Larger than any pipe holds: served while the reader takes it.
  std::string big(24u << 20, '\0');
  std::mt19937 random(27);
  for (char& byte : big) byte = static_cast<char>(random());
  const std::uint32_t before = clipboard.SequenceNumber();
  clipboard.Write({{{cf::UnicodeText, ""}, cf::Utf8ToUtf16(text)},
                   {{clipboard.RegisterFormat(std::string(cf::HtmlFormat)), std::string(cf::HtmlFormat)},
                    cf::BuildHtmlFormat(html)},
                   {{clipboard.RegisterFormat(std::string(cf::PngFormat)), std::string(cf::PngFormat)}, BytesOf(png)},
                   {{clipboard.RegisterFormat("application/x-tandrel-test"), "application/x-tandrel-test"}, BytesOf(big)}});
  const std::uint32_t mine = clipboard.SequenceNumber();
  EXPECT_NE(mine, before) << "the write itself changes the number";

  std::optional<std::string> types;
  for (int tries = 0; tries < 50; ++tries) {
    types = RunInSession(*desktop_, {"/usr/bin/wl-paste", "--list-types"});
    if (types && types->find("text/html") != std::string::npos) break;
    usleep(100000);
  }
  ASSERT_TRUE(types);
  for (const char* mime : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "text/html", "image/png"})
    EXPECT_NE(types->find(mime), std::string::npos) << mime << " not offered in:\n" << *types;

  const std::pair<const char*, std::string> pastes[] = {
      {"text/plain;charset=utf-8", text}, {"UTF8_STRING", text}, {"text/html", html}, {"image/png", png},
      {"application/x-tandrel-test", big}};
  for (const auto& [mime, expected] : pastes) {
    const std::optional<std::string> pasted = Paste(mime);
    ASSERT_TRUE(pasted) << mime;
    const bool document = std::string_view(mime) == "text/html";
    EXPECT_TRUE(document ? pasted->find(expected) != std::string::npos : *pasted == expected) << mime << ": " << pasted->size() << " bytes pasted, " << expected.size()
                                     << " written";
  }
  // The desktop's notice of this program's own clipboard is no change.
  loop_.PumpUntil([] { return false; }, 500ms);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(clipboard.SequenceNumber(), mine);

  // Another program's copy is, and it takes the clipboard from this one.
  ASSERT_TRUE(RunInSession(*desktop_, {"/usr/bin/wl-copy", "--type", "text/plain;charset=utf-8"}, "someone else's", true));
  ASSERT_TRUE(loop_.PumpUntil([&] { return changes == 1; }));
  EXPECT_NE(clipboard.SequenceNumber(), mine);
  EXPECT_EQ(Paste("text/plain;charset=utf-8").value_or(""), "someone else's");
}

TEST_F(ClipboardWaylandE2eTest, OnKdeThroughDataControlBothWays) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  DataControlClipboard clipboard(loop_, Socket());
  ASSERT_TRUE(clipboard.Available()) << clipboard.Unavailable();
  {
    SCOPED_TRACE("copied by Wayland programs");
    CopiedByWaylandProgramsIsRead(clipboard);
  }
  {
    SCOPED_TRACE("written for Wayland programs");
    WrittenIsPastedByWaylandPrograms(clipboard);
  }
}

// GNOME's own X server bridges its clipboard for X11 programs, a program without a window
// or focus included.
TEST_F(ClipboardWaylandE2eTest, OnGnomeThroughItsXServerBothWays) {
  ASSERT_NO_FATAL_FAILURE(Start(false, true));
  ASSERT_EQ(setenv("XAUTHORITY", Variable("XAUTHORITY").c_str(), 1), 0);
  tandrel::platform::linux_desktop::X11Clipboard clipboard(loop_, Variable("DISPLAY"));
  {
    SCOPED_TRACE("copied by Wayland programs");
    CopiedByWaylandProgramsIsRead(clipboard);
  }
  {
    SCOPED_TRACE("written for Wayland programs");
    WrittenIsPastedByWaylandPrograms(clipboard);
  }
}

// GNOME has no data control: a Wayland program without a window cannot reach the clipboard
// (only an X11 one through its X server), and the clipboard says so instead of pretending to be
// empty.
TEST_F(ClipboardWaylandE2eTest, OnGnomeThereIsNoDataControlAndTheClipboardSaysSo) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  DataControlClipboard clipboard(loop_, Socket());
  EXPECT_FALSE(clipboard.Available());
  EXPECT_EQ(clipboard.Unavailable(), "the compositor offers no data control");
  const auto offer = Offer(clipboard);
  ASSERT_TRUE(offer);
  EXPECT_FALSE(offer->first);
  const auto read = Data(clipboard, {{cf::UnicodeText, ""}});
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->answered);
}

}  // namespace
