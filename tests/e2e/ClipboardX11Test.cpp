// The X11 clipboard on a virtual display, against a real third-party client (xclip) and
// against a second instance of itself: what other programs copy is offered and read in the
// payload's formats, what is written pastes in every target other programs ask for, large
// data travels incrementally, file lists are files, and an owner that never answers is
// given up while the loop runs on.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <mutex>
#include <random>

#include "e2e/Harness.h"
#include "support/PumpedLoop.h"
#include "platform/linux/clipboard/ClipboardFormats.h"
#include "platform/linux/x11/X11Clipboard.h"

namespace tandrel::e2e {
namespace {

namespace cf = platform::linux_desktop::clipboard_formats;
using platform::ClipboardData;
using platform::ClipboardFormat;
using platform::ClipboardOffer;
using platform::ClipboardRead;
using platform::linux_desktop::X11Clipboard;

using tandrel::testing::PumpedLoop;

std::string Text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Goes through an in-memory buffer, which must be open for writing before the image is saved into
// it. The string keeps the PNG's zero bytes, so it can be compared byte for byte with a paste.
std::string PngOf(const QImage& image) {
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return encoded.toStdString();
}

// The pixels differ in every row and column, so a flipped bitmap or swapped colour channels cannot
// compare equal. The values stay in range: at x = 6, y = 4 the pixel is (180, 160, 80, 135), and
// alpha never reaches 0.
QImage TestImage() {
  QImage image(7, 5, QImage::Format_ARGB32);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) image.setPixel(x, y, qRgba(30 * x, 40 * y, 200 - 20 * x, 255 - 30 * y));
  return image;
}

// Each test opens its own clipboards as locals, so they end before the display and the loop they
// were given.
class ClipboardX11 : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs against a missing
  // display.
  void SetUp() override { ASSERT_TRUE(display.Ready()) << "Xvfb did not start"; }

  // `answerMs` is how long an owner may stay silent before a read is given up. The silent-owner
  // test passes 600 to see that happen soon, and 60000 to have a read that is still waiting when
  // its clipboard is destroyed.
  std::unique_ptr<X11Clipboard> Open(int answerMs = 3000) {
    return std::make_unique<X11Clipboard>(loop, display.Name(), answerMs);
  }
  // Writes and waits until the display's clipboard is what was written (its owner's
  // timestamp changed), as the owner takes it a moment after Write returns.
  void Write(X11Clipboard& clipboard, std::vector<ClipboardData> formats) {
    // Empty when nobody serves a timestamp yet; any timestamp that appears later then counts as
    // changed. With an earlier owner, only a different value does, so a paste after this helper
    // cannot still come from that owner.
    const auto stamp = PasteWithXclip(display, "TIMESTAMP");
    clipboard.Write(std::move(formats));
    // Nothing here pumps the loop, so the clipboard has to answer xclip's requests without it.
    ASSERT_TRUE(WaitFor([&] {
      const auto now = PasteWithXclip(display, "TIMESTAMP");
      return now && now != stamp;
    })) << "the clipboard was not taken";
  }
  std::optional<std::string> WaitPaste(const std::string& target) { return PasteWithXclip(display, target); }
  // Waits until the clipboard has counted a change past `before`.
  bool ChangedFrom(X11Clipboard& clipboard, std::uint32_t before) {
    // `before` has to be read ahead of the copy: a number taken afterwards may already include the
    // change, and the wait would run its full 5 s. Any difference counts, whatever its direction.
    return loop.PumpUntil([&] { return clipboard.SequenceNumber() != before; }, 5s);
  }
  // Empty when no answer came at all. Otherwise the bool tells whether the owner answered, which
  // is false for one that was given up.
  std::optional<std::pair<bool, ClipboardOffer>> Offer(X11Clipboard& clipboard) {
    std::optional<std::pair<bool, ClipboardOffer>> result;
    clipboard.ReadOffer([&](bool answered, ClipboardOffer offer) { result.emplace(answered, std::move(offer)); });
    // The answer has to come through the loop. A callback run inside ReadOffer would re-enter its
    // caller before the call had returned.
    EXPECT_FALSE(result.has_value()) << "answered from inside the call";
    loop.PumpUntil([&] { return result.has_value(); });
    return result;
  }
  // The default limit of 64 MiB lies above the 40 MiB of the largest transfer here, so a read is
  // cut short only where a test passes a smaller limit. The longer wait leaves room for that
  // transfer.
  std::optional<ClipboardRead> Data(X11Clipboard& clipboard, std::vector<ClipboardFormat> formats,
                                    std::uint64_t limit = 64u << 20) {
    std::optional<ClipboardRead> result;
    clipboard.ReadData(std::move(formats), limit, [&](ClipboardRead read) { result = std::move(read); });
    EXPECT_FALSE(result.has_value()) << "answered from inside the call";
    loop.PumpUntil([&] { return result.has_value(); }, 60s);
    return result;
  }
  // The formats of an offer, with standard numbers or names.
  static std::vector<std::string> Names(const ClipboardOffer& offer) {
    // A format without a name shows as its number, so {17} and {PNG} give "17" and "PNG". The ids
    // of named formats are left out, as they come from registration.
    std::vector<std::string> names;
    for (const ClipboardFormat& format : offer.formats)
      names.push_back(format.name.empty() ? std::to_string(format.id) : format.name);
    return names;
  }

  VirtualDisplay display;
  PumpedLoop loop;
};

TEST_F(ClipboardX11, TextCopiedElsewhereIsOfferedAsUnicodeTextAndReadInAnyTextTarget) {
  auto clipboard = Open();
  // Holds characters of one, two, three and four UTF-8 bytes, the last needing a surrogate pair in
  // UTF-16.
  const std::string text = "Grüße, 世界 😀 <tag> & more";
  struct Case {
    const char* target;
    std::string copied;
    std::string expected;
  } cases[] = {{"UTF8_STRING", text, text},
               {"text/plain;charset=utf-8", text, text},
               {"STRING", "caf\xe9 cr\xe8me", "café crème"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::uint32_t before = clipboard->SequenceNumber();
    ASSERT_TRUE(CopyWithXclip(display, c.target, c.copied));
    ASSERT_TRUE(ChangedFrom(*clipboard, before)) << "the copy was not noticed";
    const auto offer = Offer(*clipboard);
    ASSERT_TRUE(offer && offer->first);
    EXPECT_EQ(Names(offer->second), std::vector<std::string>{"13"}) << "text is one format, nothing else of it";
    EXPECT_FALSE(offer->second.isFileList);
    const auto read = Data(*clipboard, offer->second.formats);
    ASSERT_TRUE(read && read->answered);
    ASSERT_EQ(read->data.size(), 1u);
    // The STRING case is copied as Latin-1 and must still come back as UTF-16: "café crème" has 10
    // characters, so 20 bytes and 2 more for the closing zero.
    EXPECT_EQ(read->data[0].bytes, cf::Utf8ToUtf16(c.expected));
    EXPECT_EQ(read->data[0].bytes.back(), 0) << "ends with its zero character";
  }
}

TEST_F(ClipboardX11, WrittenTextPastesInEveryTextTargetAndIsCountedOnce) {
  auto clipboard = Open();
  int changes = 0;
  clipboard->SetChangeHandler([&] { ++changes; });
  const std::string text = "Ünïcödé ✓ text";
  // Taken before Write, as the change must be counted by the time that call returns.
  const std::uint32_t before = clipboard->SequenceNumber();
  clipboard->Write({{{13, {}}, cf::Utf8ToUtf16(text)}});
  const std::uint32_t written = clipboard->SequenceNumber();
  EXPECT_NE(written, before) << "Write counts the change before it returns";
  ASSERT_TRUE(WaitFor([&] { return WaitPaste("UTF8_STRING").has_value(); }));

  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "TEXT"})
    EXPECT_EQ(WaitPaste(target), text) << target;
  // The literal is split after \xef and \xf6 because the next letters, c and d, are hex digits and
  // would be read as part of the escape.
  EXPECT_EQ(WaitPaste("STRING").value_or(""), "\xdcn\xef" "c\xf6" "d\xe9 ? text") << "Latin-1, '?' for what it cannot hold";
  const std::string targets = WaitPaste("TARGETS").value_or("");
  for (const char* target : {"UTF8_STRING", "STRING", "TEXT", "text/plain", "TIMESTAMP"})
    EXPECT_NE(targets.find(target), std::string::npos) << target << " missing in " << targets;

  // The notice of its own ownership has come by now (another program pasted what it owns):
  // it did not count again. Another program's copy does.
  loop.PumpUntil([] { return false; }, 300ms);
  // The pump before this had a condition that is never met, so it ran the loop for the whole 300
  // ms and gave a late notice time to be counted.
  EXPECT_EQ(clipboard->SequenceNumber(), written);
  EXPECT_EQ(changes, 0) << "its own write is not another program's change";
  ASSERT_TRUE(CopyWithXclip(display, "UTF8_STRING", "other"));
  EXPECT_TRUE(ChangedFrom(*clipboard, written));
  // The number can change before the handler has had its turn on the loop, so the handler gets a
  // wait of its own.
  EXPECT_TRUE(loop.PumpUntil([&] { return changes == 1; }, 5s)) << "the change handler hears of it on the loop";
}

TEST_F(ClipboardX11, HtmlAndImagesTravelAsTheirTargetsBothWays) {
  auto clipboard = Open();
  const std::string html = "<b>Bold</b> and <i>ĩtalic</i>";
  const QImage image = TestImage();
  const std::string png = PngOf(image);

  // Copied elsewhere: HTML in its header form, PNG as is and as a bitmap.
  std::uint32_t before = clipboard->SequenceNumber();
  ASSERT_TRUE(CopyWithXclip(display, "text/html", html));
  ASSERT_TRUE(ChangedFrom(*clipboard, before));
  auto offer = Offer(*clipboard);
  ASSERT_TRUE(offer && offer->first);
  EXPECT_EQ(Names(offer->second), std::vector<std::string>{"HTML Format"});
  auto read = Data(*clipboard, offer->second.formats);
  ASSERT_TRUE(read && read->answered && read->data.size() == 1);
  EXPECT_GT(read->data[0].format.id, 1023u);
  const std::string header = Text(read->data[0].bytes);
  EXPECT_EQ(header.rfind("Version:", 0), 0u) << header;
  // xclip handed over the bare HTML; the markers around it are added when the format is built.
  EXPECT_NE(header.find("<!--StartFragment-->" + html + "<!--EndFragment-->"), std::string::npos) << header;

  before = clipboard->SequenceNumber();
  ASSERT_TRUE(CopyWithXclip(display, "image/png", png));
  ASSERT_TRUE(ChangedFrom(*clipboard, before));
  offer = Offer(*clipboard);
  ASSERT_TRUE(offer && offer->first);
  // The order matters below: the data comes back in the order asked for, the bitmap first and the
  // PNG second.
  EXPECT_EQ(Names(offer->second), (std::vector<std::string>{"17", "PNG"}));
  read = Data(*clipboard, offer->second.formats);
  ASSERT_TRUE(read && read->answered && read->data.size() == 2);
  EXPECT_EQ(Text(read->data[1].bytes), png);
  // The bitmap is made from the PNG, so it is checked by its pixels: back to PNG, decoded, and
  // brought to the ARGB32 format of the test image.
  const auto fromDib = cf::DibToPng(read->data[0].bytes);
  ASSERT_TRUE(fromDib);
  EXPECT_EQ(QImage::fromData(fromDib->data(), static_cast<int>(fromDib->size())).convertToFormat(QImage::Format_ARGB32), image);

  // Written here: text/html is the document, image/png the PNG; a bitmap alone is
  // converted to PNG.
  const ClipboardFormat htmlFormat{clipboard->RegisterFormat("HTML Format"), "HTML Format"};
  const ClipboardFormat pngFormat{clipboard->RegisterFormat("PNG"), "PNG"};
  // xclip still owns the clipboard from the copy above, so this goes through the helper, which
  // waits for the takeover. Otherwise the paste could return xclip's PNG.
  Write(*clipboard, {{htmlFormat, cf::BuildHtmlFormat(html)}, {pngFormat, Bytes(png)}});
  const auto pastedHtml = WaitPaste("text/html");
  ASSERT_TRUE(pastedHtml);
  EXPECT_NE(pastedHtml->find(html), std::string::npos) << *pastedHtml;
  EXPECT_EQ(WaitPaste("image/png"), png);
  // This replaces the earlier write, PNG included, so the image pasted next can only come from
  // converting the bitmap.
  Write(*clipboard, {{{17, {}}, *cf::PngToDib(Bytes(png))}});
  const auto pastedPng = WaitPaste("image/png");
  ASSERT_TRUE(pastedPng);
  EXPECT_EQ(QImage::fromData(QByteArray::fromStdString(*pastedPng)).convertToFormat(QImage::Format_ARGB32), image);
}

// Two clipboards on one display, one writing, the other reading as another program would:
// every mapped format comes back as it went, each once, and no meta target is a format.
TEST_F(ClipboardX11, EveryMappedFormatComesBackThroughTheDisplay) {
  auto writer = Open();
  auto reader = Open();
  const std::string png = PngOf(TestImage());
  auto named = [&](const char* name) { return ClipboardFormat{writer->RegisterFormat(name), name}; };
  // The checks below refer to these entries by index: 2 is the PNG, 5 the meta target and 6 the
  // bitmap.
  const std::vector<ClipboardData> written{
      {{13, {}}, cf::Utf8ToUtf16("text ✓")},
      {named("HTML Format"), cf::BuildHtmlFormat("<p>para</p>")},
      {named("PNG"), Bytes(png)},
      {named("Rich Text Format"), Bytes("{\\rtf1 hello}")},
      {named("text/csv"), Bytes("a,b\n1,2\n")},
      {named("TARGETS"), Bytes("not a format")},
      {{17, {}}, *cf::PngToDib(Bytes(png))},
  };
  const std::uint32_t before = reader->SequenceNumber();
  Write(*writer, written);
  EXPECT_TRUE(ChangedFrom(*reader, before)) << "another program's ownership counts";
  const auto offer = Offer(*reader);
  ASSERT_TRUE(offer && offer->first);
  // Seven formats go in and six come out. TARGETS is dropped, and the PNG yields both "17" and
  // "PNG" on the reader's side, with the bitmap placed ahead of it.
  EXPECT_EQ(Names(offer->second), (std::vector<std::string>{"13", "HTML Format", "17", "PNG", "Rich Text Format", "text/csv"}));
  for (const ClipboardFormat& format : offer->second.formats)
    if (!format.name.empty()) {
      // Registering a known name again must return the id the offer carried, or a later read could
      // not be matched to its format.
      EXPECT_EQ(format.id, reader->RegisterFormat(format.name));
    }
  const auto read = Data(*reader, offer->second.formats);
  ASSERT_TRUE(read && read->answered);
  ASSERT_EQ(read->data.size(), 6u);
  EXPECT_EQ(read->data[0].bytes, written[0].bytes);
  // Only the document inside travels as text/html and the reader builds a new header around it, so
  // the parsed documents are compared and not the raw bytes.
  EXPECT_EQ(cf::ParseHtmlFormat(read->data[1].bytes), cf::ParseHtmlFormat(written[1].bytes));
  // Index 2 is the bitmap the reader made from the PNG. It equals the written one because both
  // come from the same PNG bytes through the same conversion.
  EXPECT_EQ(read->data[2].bytes, written[6].bytes) << "the same bitmap";
  EXPECT_EQ(read->data[3].bytes, written[2].bytes);
  EXPECT_EQ(read->data[4].bytes, written[3].bytes);
  EXPECT_EQ(read->data[5].bytes, written[4].bytes);
}

TEST_F(ClipboardX11, LargeDataTravelsIncrementallyBothWaysAndALimitStopsIt) {
  auto clipboard = Open();
  std::string large(40u << 20, '\0');
  // The fixed seed gives the same bytes on every run, and random bytes show up a lost, repeated or
  // swapped piece.
  std::mt19937 random(7);
  for (char& c : large) c = static_cast<char>(random());
  const ClipboardFormat csv{clipboard->RegisterFormat("text/csv"), "text/csv"};

  Write(*clipboard, {{csv, Bytes(large)}});
  const auto pasted = WaitPaste("text/csv");
  ASSERT_TRUE(pasted);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 40 MiB of bytes.
  EXPECT_TRUE(*pasted == large) << "pasted " << pasted->size() << " bytes";

  const std::uint32_t before = clipboard->SequenceNumber();
  ASSERT_TRUE(CopyWithXclip(display, "text/csv", large));
  ASSERT_TRUE(ChangedFrom(*clipboard, before));
  auto read = Data(*clipboard, {csv});
  ASSERT_TRUE(read && read->answered && !read->tooBig && read->data.size() == 1);
  EXPECT_TRUE(Text(read->data[0].bytes) == large) << "read " << read->data[0].bytes.size() << " bytes";
  // A limit of 1 MiB against 40 MiB of data. The owner did answer, so `answered` stays true and
  // `tooBig` alone tells why there is no data.
  read = Data(*clipboard, {csv}, 1u << 20);
  ASSERT_TRUE(read && read->answered);
  EXPECT_TRUE(read->tooBig);
  EXPECT_TRUE(read->data.empty());
  // The read kept nothing past the limit but took the transfer to its end: an owner that
  // serves one reader at a time still serves the next.
  const auto again = WaitPaste("text/csv");
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == large) << "pasted " << again->size() << " bytes";
}

TEST_F(ClipboardX11, ACopiedFileListIsOfferedAsFilesAndNotAsData) {
  auto clipboard = Open();
  struct Case {
    const char* target;
    std::string copied;
    bool isFileList;
    std::vector<std::string> files;
  } cases[] = {
      {"text/uri-list", "file:///tmp/a%20b.txt\r\nfile://localhost/tmp/%C3%A9t%C3%A9\r\n", true, {"/tmp/a b.txt", "/tmp/été"}},
      {"x-special/gnome-copied-files", "cut\nfile:///home/u/doc.odt", true, {"/home/u/doc.odt"}},
      {"text/uri-list", "https://example.org/\r\n", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copied);
    const std::uint32_t before = clipboard->SequenceNumber();
    ASSERT_TRUE(CopyWithXclip(display, c.target, c.copied));
    ASSERT_TRUE(ChangedFrom(*clipboard, before));
    const auto offer = Offer(*clipboard);
    ASSERT_TRUE(offer && offer->first);
    // In the gnome list the first line, "cut", is the action and not a path. In the first case %20
    // becomes a space, and the host "localhost" counts as this computer.
    EXPECT_EQ(offer->second.isFileList, c.isFileList);
    EXPECT_EQ(offer->second.files, c.files);
    if (c.isFileList) EXPECT_TRUE(offer->second.formats.empty());
    else EXPECT_EQ(Names(offer->second), std::vector<std::string>{c.target}) << "a link list is data";
  }
}

TEST_F(ClipboardX11, AnOwnerThatNeverAnswersIsGivenUpWhileTheLoopRuns) {
  // Another program owns the clipboard and never answers anyone.
  const Window silent = XCreateSimpleWindow(display.X(), DefaultRootWindow(display.X()), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display.X(), XInternAtom(display.X(), "CLIPBOARD", False), silent, CurrentTime);
  // Makes sure the server has the new owner before the clipboard below, on its own connection,
  // asks who owns the selection. Nothing in the test handles events for `silent`, so requests to
  // it stay unanswered.
  XSync(display.X(), False);

  auto clipboard = Open(600);
  // `answered` starts as true, so the check below passes only if the callback really reported
  // false.
  bool offered = false, answered = true;
  int turns = 0;
  clipboard->ReadOffer([&](bool a, ClipboardOffer) { offered = true, answered = a; });
  // The loop's other work goes on meanwhile.
  std::function<void()> turn = [&] {
    // Each turn posts the next until the offer is reported, so the count shows how often the loop
    // came round during the 600 ms wait. A read that blocked the loop would leave it near zero.
    ++turns;
    if (!offered) loop.Post(turn);
  };
  loop.Post(turn);
  ASSERT_TRUE(loop.PumpUntil([&] { return offered; }, 10s));
  EXPECT_FALSE(answered);
  EXPECT_GT(turns, 10);

  // A data read is given up in the same way, and reports the silence in `answered`.
  std::optional<ClipboardRead> read = Data(*clipboard, {{13, {}}});
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->answered);

  // A clipboard whose read waits on that owner ends at once when it goes.
  auto patient = Open(60000);
  patient->ReadOffer([](bool, ClipboardOffer) { ADD_FAILURE() << "answered after it ended"; });
  loop.PumpUntil([] { return false; }, 100ms);
  // The read still has nearly its whole 60 s to wait here, so the destructor has to abandon it and
  // not sit it out.
  patient.reset();
  // Runs the loop once more so that a callback already queued when the clipboard ended would show
  // up as a failure.
  loop.PumpUntil([] { return false; }, 100ms);
}

}  // namespace
}  // namespace tandrel::e2e
