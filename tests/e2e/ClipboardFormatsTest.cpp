// The conversions between the clipboard's formats and X selection targets, without a
// display: text encodings, the HTML format's header, bitmaps, file lists, and which targets
// an offer becomes and a received clipboard is served as. Bytes from other programs and
// from the peer are malformed on purpose here too.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "platform/linux/clipboard/ClipboardFormats.h"

namespace tandrel::platform::linux_desktop::clipboard_formats {
namespace {

Bytes B(std::string_view text) { return {text.begin(), text.end()}; }
std::string S(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(ClipboardFormats, TextConvertsBetweenUtf8AndUtf16LeAndRepairsWhatIsMalformed) {
  // "aé€😀" in UTF-16LE with its zero: the emoji as a surrogate pair.
  const Bytes utf16{'a', 0, 0xE9, 0, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE, 0, 0};
  EXPECT_EQ(Utf8ToUtf16("aé€😀"), utf16);
  EXPECT_EQ(Utf16ToUtf8(utf16), "aé€😀");
  // Up to the first zero; an odd last byte and a lone surrogate do not break it.
  EXPECT_EQ(Utf16ToUtf8(Bytes{'h', 0, 'i', 0, 0, 0, 'x', 0, 'y'}), "hi");
  EXPECT_EQ(Utf16ToUtf8(Bytes{0x3D, 0xD8, 'z', 0}), "\xEF\xBF\xBDz");
  // Truncated and overlong UTF-8 become U+FFFD each, the rest stays.
  EXPECT_EQ(Utf8ToUtf16("a\xC3"), (Bytes{'a', 0, 0xFD, 0xFF, 0, 0}));
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF!"), (Bytes{0xFD, 0xFF, 0xFD, 0xFF, '!', 0, 0, 0}));
  // Long runs go eight bytes at a time: what breaks a run, and a written-out U+FFFD, stay
  // in place.
  const std::string longer = "0123456789abcdé0123456789abcdef\xEF\xBF\xBD" "0123456789abcdef😀";
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(longer)), longer);
  EXPECT_EQ(TextToUtf8(B(longer), TextTarget::Encoding::Utf8, "UTF8_STRING"), longer);
  EXPECT_EQ(TextToUtf8(B("0123456789\xFF" "0123456789"), TextTarget::Encoding::Utf8, "UTF8_STRING"),
            "0123456789\xEF\xBF\xBD" "0123456789");
  EXPECT_EQ(Latin1ToUtf8("caf\xE9"), "café");
  EXPECT_EQ(Utf8ToLatin1("café €"), "caf\xE9 ?");
  // A byte-order mark means UTF-16 whatever the target; STRING is Latin-1.
  EXPECT_EQ(TextToUtf8(Bytes{0xFF, 0xFE, 'o', 0, 'k', 0}, TextTarget::Encoding::Utf8, "UTF8_STRING"), "ok");
  EXPECT_EQ(TextToUtf8(B("\xE9"), TextTarget::Encoding::AsTyped, "STRING"), "é");
  EXPECT_EQ(TextToUtf8(B("\xE9"), TextTarget::Encoding::AsTyped, "UTF8_STRING"), "\xEF\xBF\xBD");
}

TEST(ClipboardFormats, TheHtmlHeaderPointsAtTheDocumentAndTheFragment) {
  struct Case {
    std::string html;
    std::string fragment;
  } cases[] = {
      {"<b>bold</b> text", "<b>bold</b> text"},
      {"<html><BODY class=x><p>in body</p></BODY></html>", "<p>in body</p>"},
      {"<html><body><!--StartFragment--><i>marked</i><!--EndFragment--></body></html>", "<i>marked</i>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    const std::string format = S(BuildHtmlFormat(c.html));
    auto offset = [&](const std::string& key) {
      const std::size_t at = format.find(key + ":");
      return at == std::string::npos ? std::string::npos : std::stoul(format.substr(at + key.size() + 1, 10));
    };
    EXPECT_EQ(format.rfind("Version:0.9\r\n", 0), 0u);
    ASSERT_LE(offset("EndHTML"), format.size());
    EXPECT_EQ(offset("EndHTML"), format.size());
    EXPECT_EQ(format.substr(offset("StartHTML"), 1), "<");
    EXPECT_EQ(format.substr(offset("StartFragment"), offset("EndFragment") - offset("StartFragment")), c.fragment);
    const auto parsed = ParseHtmlFormat(B(format));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, format.substr(offset("StartHTML")));
  }
}

TEST(ClipboardFormats, AnHtmlHeaderThatDoesNotHoldIsRefusedOrFallsBackToTheFragment) {
  const std::string body = "<p>x</p>";
  // Numbers of 24 digits, so that the header's length does not depend on them.
  auto wide = [](const std::string& number) {
    const bool negative = !number.empty() && number[0] == '-';
    const std::string digits = number.substr(negative ? 1 : 0);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return number;
    return (negative ? "-" : "") + std::string(24 - digits.size(), '0') + digits;
  };
  auto header = [&](const std::string& start, const std::string& end, const std::string& fragmentStart,
                    const std::string& fragmentEnd) {
    return B("Version:0.9\r\nStartHTML:" + wide(start) + "\r\nEndHTML:" + wide(end) + "\r\nStartFragment:" +
             wide(fragmentStart) + "\r\nEndFragment:" + wide(fragmentEnd) + "\r\n" + body);
  };
  // The fragment's offsets, with the document's given as `start` and `end`.
  auto fragment = [&](const std::string& start, const std::string& end) {
    const std::size_t at = S(header(start, end, "0", "0")).find('<');
    return ParseHtmlFormat(header(start, end, std::to_string(at), std::to_string(at + body.size())));
  };
  EXPECT_EQ(fragment("-1", "-1"), body) << "no document: the fragment";
  EXPECT_EQ(fragment("0", "999999999999"), body) << "past the end: the fragment";
  EXPECT_EQ(ParseHtmlFormat(header("101", "100", "5", "3")), std::nullopt) << "both ranges backwards";
  EXPECT_EQ(ParseHtmlFormat(header("x", "", "999999999999999999999999", "-5")), std::nullopt);
  EXPECT_EQ(ParseHtmlFormat(B("no header at all")), std::nullopt);
  EXPECT_EQ(ParseHtmlFormat({}), std::nullopt);
}

QImage Picture() {
  QImage image(3, 2, QImage::Format_ARGB32);
  image.setPixel(0, 0, qRgba(255, 0, 0, 255));
  image.setPixel(1, 0, qRgba(0, 255, 0, 128));
  image.setPixel(2, 0, qRgba(0, 0, 255, 0));
  image.setPixel(0, 1, qRgba(10, 20, 30, 40));
  image.setPixel(1, 1, qRgba(50, 60, 70, 80));
  image.setPixel(2, 1, qRgba(90, 100, 110, 255));
  return image;
}

Bytes Png(const QImage& image) {
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return {encoded.begin(), encoded.end()};
}

QImage Decoded(const Bytes& png) {
  return QImage::fromData(png.data(), static_cast<int>(png.size()), "PNG").convertToFormat(QImage::Format_ARGB32);
}

std::uint32_t U32(const Bytes& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

TEST(ClipboardFormats, APngBecomesABottomUpBgraBitmapAndBackWithItsAlpha) {
  const auto dib = PngToDib(Png(Picture()));
  ASSERT_TRUE(dib);
  ASSERT_EQ(dib->size(), 124u + 3 * 2 * 4);
  EXPECT_EQ(U32(*dib, 0), 124u);  // a version 5 header
  EXPECT_EQ(U32(*dib, 4), 3u);
  EXPECT_EQ(U32(*dib, 8), 2u);  // positive height: the bottom row first
  EXPECT_EQ(dib->at(14), 32);
  EXPECT_EQ(U32(*dib, 52), 0xFF000000u);  // alpha mask
  // The first pixel is the bottom row's first: (10, 20, 30, 40) as B, G, R, A.
  EXPECT_EQ((Bytes(dib->begin() + 124, dib->begin() + 128)), (Bytes{30, 20, 10, 40}));
  const auto png = DibToPng(*dib);
  ASSERT_TRUE(png);
  EXPECT_EQ(Decoded(*png), Picture());
}

TEST(ClipboardFormats, AnOlderBitmapDecodesAndAMalformedOneIsRefused) {
  // A 2x2 bitmap with the 40-byte header, 24 bits, rows padded to four bytes, bottom-up.
  Bytes dib(40, 0);
  auto put = [&](std::size_t at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) dib[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put(0, 40, 4), put(4, 2, 4), put(8, 2, 4), put(12, 1, 2), put(14, 24, 2);
  const Bytes rows{0, 0, 255, 0, 255, 0, 0, 0,      // bottom: red, green
                   255, 0, 0, 255, 255, 255, 0, 0};  // top: blue, white
  dib.insert(dib.end(), rows.begin(), rows.end());
  const auto png = DibToPng(dib);
  ASSERT_TRUE(png);
  const QImage image = Decoded(*png);
  ASSERT_EQ(image.size(), QSize(2, 2));
  EXPECT_EQ(image.pixel(0, 1), qRgb(255, 0, 0));
  EXPECT_EQ(image.pixel(1, 1), qRgb(0, 255, 0));
  EXPECT_EQ(image.pixel(0, 0), qRgb(0, 0, 255));
  EXPECT_EQ(image.pixel(1, 0), qRgb(255, 255, 255));

  Bytes truncated(dib.begin(), dib.begin() + 44);
  EXPECT_FALSE(DibToPng(truncated));
  Bytes badHeader = dib;
  badHeader[0] = 200;
  EXPECT_FALSE(DibToPng(badHeader));
  put(4, 0x7FFFFFFF, 4), put(8, 0x7FFFFFFF, 4);  // far more pixels than there are bytes
  EXPECT_FALSE(DibToPng(dib));
  EXPECT_FALSE(DibToPng(Bytes(10, 0)));
  EXPECT_FALSE(PngToDib(B("not a png")));
}

TEST(ClipboardFormats, FileUrisBecomeLocalPathsAndAnythingElseIsNoFileList) {
  using Paths = std::vector<std::string>;
  EXPECT_EQ(ParseFileUris("# comment\r\nfile:///a%20b/c\r\nfile://localhost/d\r\nfile:/e\r\n", false),
            (Paths{"/a b/c", "/d", "/e"}));
  EXPECT_EQ(ParseFileUris("copy\nfile:///x/%C3%A9\n", true), (Paths{"/x/é"}));
  EXPECT_EQ(ParseFileUris("file:///x\n", true), std::nullopt) << "no copy or cut line";
  EXPECT_EQ(ParseFileUris("file:///x\r\nhttp://host/y\r\n", false), std::nullopt);
  EXPECT_EQ(ParseFileUris("file://otherhost/x", false), std::nullopt);
  EXPECT_EQ(ParseFileUris("file:///bad%2", false), std::nullopt);
  EXPECT_EQ(ParseFileUris("file:///nul%00byte", false), std::nullopt);
  EXPECT_EQ(ParseFileUris("", false), std::nullopt);
  EXPECT_EQ(ParseFileUris("cut\n", true), std::nullopt);
}

TEST(ClipboardFormats, TargetsBecomeEachFormatOnceAndMetaTargetsNone) {
  using Targets = std::vector<std::string>;
  auto names = [](const Targets& targets) {
    std::vector<std::string> out;
    for (const ClipboardFormat& f : FormatsForTargets(targets)) out.push_back(f.name.empty() ? std::to_string(f.id) : f.name);
    return out;
  };
  EXPECT_EQ(names({"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "UTF8_STRING", "COMPOUND_TEXT", "TEXT",
                   "STRING", "text/plain", "text/plain;charset=utf-8", "text/plain;charset=ISO-8859-1"}),
            Targets{"13"});
  EXPECT_EQ(names({"image/png", "text/html", "text/rtf", "image/jpeg", "text/csv", "PNG", "image/png"}),
            (Targets{"17", "PNG", "HTML Format", "Rich Text Format", "image/jpeg", "text/csv"}));
  EXPECT_EQ(names({"COMPOUND_TEXT", "PIXMAP", "application/x-qt-image"}), Targets{}) << "nothing readable as text";
  // The target read for each format.
  const Targets offered{"STRING", "UTF8_STRING", "image/png", "text/html", "text/csv"};
  EXPECT_EQ(TargetForFormat({13, {}}, offered), "UTF8_STRING");
  EXPECT_EQ(TargetForFormat({17, {}}, offered), "image/png");
  EXPECT_EQ(TargetForFormat({0xC000, "PNG"}, offered), "image/png");
  EXPECT_EQ(TargetForFormat({0xC001, "HTML Format"}, offered), "text/html");
  EXPECT_EQ(TargetForFormat({0xC002, "text/csv"}, offered), "text/csv");
  EXPECT_EQ(TargetForFormat({0xC003, "Rich Text Format"}, offered), "");
  EXPECT_EQ(TargetForFormat({0xC004, "TARGETS"}, Targets{"TARGETS"}), "");
}

TEST(ClipboardFormats, AReceivedClipboardIsServedAsTheTargetsProgramsAskFor) {
  auto served = [](std::vector<ClipboardData> formats) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const ServedTarget& t : TargetsForFormats(std::move(formats))) out.emplace_back(t.name, S(*t.bytes));
    return out;
  };
  using Served = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(served({{{13, {}}, Utf8ToUtf16("né€")}}),
            (Served{{"UTF8_STRING", "né€"}, {"text/plain;charset=utf-8", "né€"}, {"text/plain", "né€"},
                    {"TEXT", "né€"}, {"STRING", "n\xE9?"}}));
  EXPECT_EQ(served({{{13, {}}, Utf8ToUtf16("plain text")}}).back(), (std::pair<std::string, std::string>{"STRING", "plain text"}));
  const Bytes png = Png(Picture());
  // "PNG" wins over the bitmap, whichever comes first; the HTML format is its document;
  // names of the other platform's case are taken; meta names and duplicates are not served.
  const auto mixed = served({{{17, {}}, *PngToDib(png)},
                             {{0xC000, "html format"}, BuildHtmlFormat("<p>x</p>")},
                             {{0xC001, "PNG"}, png},
                             {{0xC002, "Rich Text Format"}, B("{\\rtf1}")},
                             {{0xC003, "TARGETS"}, B("t")},
                             {{0xC004, "text/html"}, B("second html")},
                             {{0xC005, "image/jpeg"}, B("jpeg")},
                             {{2, {}}, B("a standard format without a target")}});
  ASSERT_EQ(mixed.size(), 4u);
  EXPECT_EQ(mixed[0].first, "text/html");
  EXPECT_NE(mixed[0].second.find("<p>x</p>"), std::string::npos);
  EXPECT_EQ(mixed[1], (std::pair<std::string, std::string>{"image/png", S(png)}));
  EXPECT_EQ(mixed[2], (std::pair<std::string, std::string>{"text/rtf", "{\\rtf1}"}));
  EXPECT_EQ(mixed[3], (std::pair<std::string, std::string>{"image/jpeg", "jpeg"}));
  // A bitmap alone is converted; one that does not decode is left out.
  const auto bitmap = served({{{17, {}}, *PngToDib(png)}});
  ASSERT_EQ(bitmap.size(), 1u);
  EXPECT_EQ(Decoded(B(bitmap[0].second)), Picture());
  EXPECT_TRUE(served({{{17, {}}, B("garbage")}}).empty());
}

}  // namespace
}  // namespace tandrel::platform::linux_desktop::clipboard_formats
