// The clipboard's formats as X selection targets and back. See ClipboardFormats.h for the
// table; everything here is plain data conversion.
#include "platform/linux/clipboard/ClipboardFormats.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <set>

#include "core/Memory.h"

namespace tandrel::platform::linux_desktop::clipboard_formats {

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::size_t FindIgnoringCase(std::string_view text, std::string_view what, std::size_t from = 0) {
  if (what.size() > text.size()) return std::string_view::npos;
  for (std::size_t at = from; at + what.size() <= text.size(); ++at)
    if (EqualsIgnoringCase(text.substr(at, what.size()), what)) return at;
  return std::string_view::npos;
}

// Writes one code point as UTF-8 at `put` (room for four bytes); returns the end.
char* PutUtf8(char* put, std::uint32_t code) {
  if (code < 0x80) {
    *put++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *put++ = static_cast<char>(0xC0 | (code >> 6));
    *put++ = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *put++ = static_cast<char>(0xE0 | (code >> 12));
    *put++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *put++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *put++ = static_cast<char>(0xF0 | (code >> 18));
    *put++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *put++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *put++ = static_cast<char>(0x80 | (code & 0x3F));
  }
  return put;
}

// How many bytes from `bytes` on are ASCII, eight at a time: a megabyte of plain text is
// converted in well under a millisecond.
std::size_t AsciiRun(const unsigned char* bytes, std::size_t size) {
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + at, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (at < size && bytes[at] < 0x80) ++at;
  return at;
}

// The code point of the UTF-8 sequence at `bytes[at]` (not ASCII), and `at` moved past
// it; a malformed sequence is one U+FFFD for its first byte.
std::uint32_t DecodeSequence(const unsigned char* bytes, std::size_t size, std::size_t& at) {
  const unsigned char lead = bytes[at];
  int length = 0;
  std::uint32_t code = 0, minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  }
  bool good = length > 0 && at + static_cast<std::size_t>(length) <= size;
  for (int i = 1; good && i < length; ++i) {
    if ((bytes[at + i] & 0xC0) != 0x80) good = false;
    else code = (code << 6) | (bytes[at + i] & 0x3F);
  }
  if (good && (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) good = false;
  if (!good) {
    ++at;
    return 0xFFFD;
  }
  at += static_cast<std::size_t>(length);
  return code;
}

// The code points of UTF-8 text; a malformed sequence is one U+FFFD. Runs of ASCII go to
// `ascii` whole, every other code point to `sink`.
template <typename Ascii, typename Sink>
void DecodeUtf8(std::string_view text, Ascii ascii, Sink sink) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t at = 0;
  while (at < size) {
    const std::size_t run = AsciiRun(bytes + at, size - at);
    if (run > 0) ascii(bytes + at, run);
    at += run;
    if (at < size) sink(DecodeSequence(bytes, size, at));
  }
}

bool IsValidUtf8(std::string_view text) {
  bool valid = true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t at = AsciiRun(bytes, size); valid && at < size; at += AsciiRun(bytes + at, size - at)) {
    const std::size_t before = at;
    const std::uint32_t code = DecodeSequence(bytes, size, at);
    // U+FFFD from one byte is the mark of a malformed sequence; written out it takes three.
    valid = code != 0xFFFD || at - before == 3;
  }
  return valid;
}

void PutU16(Bytes& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}
void PutU32(Bytes& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint32_t GetU32(const Bytes& in, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[at + i]) << (8 * i);
  return value;
}
std::uint16_t GetU16(const Bytes& in, std::size_t at) {
  return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
}

std::optional<Bytes> EncodePng(const QImage& image) {
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  // A light compression: the bitmap of a large picture is encoded in a fraction of the time.
  if (!image.save(&buffer, "PNG", 80)) return std::nullopt;
  return Bytes(encoded.begin(), encoded.end());
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of one file: URI, or nothing.
std::optional<std::string> FileUriPath(std::string_view uri) {
  if (!StartsWithIgnoringCase(uri, "file:")) return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !EqualsIgnoringCase(host, "localhost")) return std::nullopt;  // another computer's
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  std::string path;
  for (std::size_t at = 0; at < rest.size(); ++at) {
    if (rest[at] == '%' && at + 2 < rest.size()) {
      const int high = HexValue(rest[at + 1]), low = HexValue(rest[at + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      path.push_back(static_cast<char>(high * 16 + low));
      at += 2;
    } else if (rest[at] == '%') {
      return std::nullopt;
    } else {
      path.push_back(rest[at]);
    }
  }
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

}  // namespace

bool IsTextTarget(std::string_view target) {
  for (const TextTarget& text : TextTargets)
    if (target == text.name) return true;
  return StartsWithIgnoringCase(target, "text/plain;") || target == "COMPOUND_TEXT" || target == "C_STRING";
}

bool IsMetaTarget(std::string_view target) {
  static constexpr std::string_view meta[] = {
      "TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY",
      "PIXMAP", "BITMAP", "DRAWABLE", "COLORMAP", "WINDOW", "ATOM", "ATOM_PAIR", "INTEGER", "LENGTH",
      "HOST_NAME", "CLIENT_WINDOW", "USER", "NAME", "PROCESS", "TASK", "OWNER_OS", "LIST_LENGTH",
      "TARGET_SIZES", "INCR", "application/x-qt-image"};
  if (target.empty()) return true;
  if (std::find(std::begin(meta), std::end(meta), target) != std::end(meta)) return true;
  return IsTextTarget(target);
}

std::vector<ClipboardFormat> FormatsForTargets(const std::vector<std::string>& targets) {
  std::vector<ClipboardFormat> formats;
  bool text = false, image = false;
  std::set<std::string> names;
  auto addNamed = [&](std::string_view name) {
    if (names.insert(std::string(name)).second) formats.push_back({0, std::string(name)});
  };
  for (const std::string& target : targets) {
    if (!text && std::any_of(std::begin(TextTargets), std::end(TextTargets),
                             [&](const TextTarget& t) { return t.name == target; })) {
      text = true;
      formats.push_back({UnicodeText, {}});
    } else if (target == HtmlTarget) {
      addNamed(HtmlFormat);
    } else if (target == PngTarget) {
      if (!image) formats.push_back({DibV5, {}});
      image = true;
      addNamed(PngFormat);
    } else if (target == RtfTarget) {
      addNamed(RtfFormat);
    } else if (!IsMetaTarget(target) && target.find('\0') == std::string::npos) {
      addNamed(target);
    }
  }
  return formats;
}

std::string TargetForFormat(const ClipboardFormat& format, const std::vector<std::string>& targets) {
  auto has = [&](std::string_view target) {
    return std::find(targets.begin(), targets.end(), target) != targets.end();
  };
  if (format.name.empty()) {
    if (format.id == UnicodeText) {
      for (const TextTarget& text : TextTargets)
        if (has(text.name)) return std::string(text.name);
    }
    if (format.id == DibV5 && has(PngTarget)) return std::string(PngTarget);
    return {};
  }
  if (format.name == HtmlFormat && has(HtmlTarget)) return std::string(HtmlTarget);
  if (format.name == PngFormat && has(PngTarget)) return std::string(PngTarget);
  if (format.name == RtfFormat && has(RtfTarget)) return std::string(RtfTarget);
  if (has(format.name) && !IsMetaTarget(format.name)) return format.name;
  return {};
}

namespace {
template <typename Text>
Text Utf16ToUtf8As(const Bytes& utf16);
}  // namespace

std::vector<ServedTarget> TargetsForFormats(std::vector<ClipboardData> formats) {
  std::vector<ServedTarget> served;
  std::set<std::string> names;
  auto serve = [&](std::string_view name, std::string_view type, std::shared_ptr<const Bytes> bytes) {
    if (!names.insert(std::string(name)).second) return;
    served.push_back({std::string(name), std::string(type), std::move(bytes)});
  };
  auto own = [](auto&& bytes) { return std::make_shared<const Bytes>(std::forward<decltype(bytes)>(bytes)); };
  const bool hasPng = std::any_of(formats.begin(), formats.end(), [](const ClipboardData& entry) {
    return !entry.format.name.empty() && EqualsIgnoringCase(entry.format.name, PngFormat);
  });
  for (ClipboardData& entry : formats) {
    const std::string& name = entry.format.name;
    if (name.empty()) {
      if (entry.format.id == UnicodeText && !names.contains("UTF8_STRING")) {
        // One copy of the text in UTF-8 serves every target that gives it so.
        const auto bytes = own(Utf16ToUtf8As<Bytes>(entry.bytes));
        entry.bytes = Bytes();  // not needed any more: its memory goes before more is taken
        serve("UTF8_STRING", "UTF8_STRING", bytes);
        serve("text/plain;charset=utf-8", "text/plain;charset=utf-8", bytes);
        serve("text/plain", "text/plain", bytes);
        serve("TEXT", "UTF8_STRING", bytes);
        const std::string_view utf8(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        // Plain ASCII reads the same in Latin-1: one copy serves all.
        if (AsciiRun(bytes->data(), bytes->size()) == bytes->size()) {
          serve("STRING", "STRING", bytes);
        } else {
          const std::string latin1 = Utf8ToLatin1(utf8);
          serve("STRING", "STRING", own(Bytes(latin1.begin(), latin1.end())));
        }
      } else if (entry.format.id == DibV5 && !hasPng && !names.contains(std::string(PngTarget))) {
        if (std::optional<Bytes> png = DibToPng(entry.bytes)) serve(PngTarget, PngTarget, own(std::move(*png)));
      }
    } else if (EqualsIgnoringCase(name, HtmlFormat)) {
      if (std::optional<std::string> html = ParseHtmlFormat(entry.bytes))
        serve(HtmlTarget, HtmlTarget, own(Bytes(html->begin(), html->end())));
    } else if (EqualsIgnoringCase(name, PngFormat)) {
      serve(PngTarget, PngTarget, own(std::move(entry.bytes)));
    } else if (EqualsIgnoringCase(name, RtfFormat)) {
      serve(RtfTarget, RtfTarget, own(std::move(entry.bytes)));
    } else if (!IsMetaTarget(name) && name.find('\0') == std::string::npos) {
      serve(name, name, own(std::move(entry.bytes)));
    }
  }
  return served;
}

Bytes Utf8ToUtf16(std::string_view utf8) {
  // Each byte gives at most one UTF-16 unit (a four-byte sequence two), plus the zero.
  Bytes out(utf8.size() * 2 + 2);
  std::uint8_t* put = out.data();
  auto unit = [&](std::uint32_t value) {
    put[0] = static_cast<std::uint8_t>(value);
    put[1] = static_cast<std::uint8_t>(value >> 8);
    put += 2;
  };
  DecodeUtf8(
      utf8,
      [&](const unsigned char* ascii, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
          put[2 * i] = ascii[i];
          put[2 * i + 1] = 0;
        }
        put += 2 * count;
      },
      [&](std::uint32_t code) {
        if (code >= 0x10000) {
          code -= 0x10000;
          unit(0xD800 | (code >> 10));
          unit(0xDC00 | (code & 0x3FF));
        } else {
          unit(code);
        }
      });
  unit(0);
  out.resize(static_cast<std::size_t>(put - out.data()));
  return out;
}

namespace {
template <typename Text>
Text Utf16ToUtf8As(const Bytes& utf16) {
  const std::uint8_t* in = utf16.data();
  std::size_t units = utf16.size() / 2;
  // The length first, so that the text takes no more memory than it needs (fresh memory
  // costs more than a second pass): up to the first zero, one byte for each unit below
  // U+0080, two below U+0800, three for the others (a pair of halves takes four of six).
  std::size_t length = 0;
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t unit = in[2 * i] | (static_cast<std::uint32_t>(in[2 * i + 1]) << 8);
    if (unit == 0) {
      units = i;
      break;
    }
    length += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
  }
  auto out = core::ReservedForWriting<Text>(length);
  out.resize(length);
  char* put = reinterpret_cast<char*>(out.data());
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t unit = in[2 * i] | (static_cast<std::uint32_t>(in[2 * i + 1]) << 8);
    if (unit < 0x80) {
      if (unit == 0) break;
      *put++ = static_cast<char>(unit);
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const std::uint32_t low = in[2 * i + 2] | (static_cast<std::uint32_t>(in[2 * i + 3]) << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        put = PutUtf8(put, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    put = PutUtf8(put, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
  }
  out.resize(static_cast<std::size_t>(put - reinterpret_cast<char*>(out.data())));
  return out;
}
}  // namespace

std::string Utf16ToUtf8(const Bytes& utf16) { return Utf16ToUtf8As<std::string>(utf16); }

std::string Latin1ToUtf8(std::string_view latin1) {
  std::string out(latin1.size() * 2, '\0');
  char* put = out.data();
  for (char c : latin1) put = PutUtf8(put, static_cast<unsigned char>(c));
  out.resize(static_cast<std::size_t>(put - out.data()));
  return out;
}

std::string Utf8ToLatin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  DecodeUtf8(
      utf8, [&](const unsigned char* ascii, std::size_t count) { out.append(reinterpret_cast<const char*>(ascii), count); },
      [&](std::uint32_t code) { out.push_back(code < 0x100 ? static_cast<char>(code) : '?'); });
  return out;
}

namespace {
// How a text target's bytes are written: UTF-16 when they start with a byte-order mark,
// else by `encoding` (AsTyped: by the property type the owner gave).
enum class TextForm { Utf16, Latin1, Utf8 };
TextForm FormOfText(const Bytes& bytes, TextTarget::Encoding encoding, std::string_view type) {
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return TextForm::Utf16;
  if (encoding == TextTarget::Encoding::Latin1 || (encoding == TextTarget::Encoding::AsTyped && type == "STRING"))
    return TextForm::Latin1;
  return TextForm::Utf8;
}
}  // namespace

std::string TextToUtf8(const Bytes& bytes, TextTarget::Encoding encoding, std::string_view type) {
  const TextForm form = FormOfText(bytes, encoding, type);
  if (form == TextForm::Utf16) return Utf16ToUtf8(Bytes(bytes.begin() + 2, bytes.end()));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (form == TextForm::Latin1) return Latin1ToUtf8(text);
  // UTF-8, repaired where it is not.
  if (IsValidUtf8(text)) return std::string(text);
  std::string out(text.size() * 3, '\0');  // a byte becomes at most a three-byte U+FFFD
  char* put = out.data();
  DecodeUtf8(
      text,
      [&](const unsigned char* ascii, std::size_t count) {
        std::memcpy(put, ascii, count);
        put += count;
      },
      [&](std::uint32_t code) { put = PutUtf8(put, code); });
  out.resize(static_cast<std::size_t>(put - out.data()));
  return out;
}

Bytes TextToUtf16(const Bytes& bytes, TextTarget::Encoding encoding, std::string_view type) {
  // UTF-8 goes to UTF-16 straight from the bytes, repaired on the way.
  if (FormOfText(bytes, encoding, type) == TextForm::Utf8)
    return Utf8ToUtf16({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  return Utf8ToUtf16(TextToUtf8(bytes, encoding, type));
}

Bytes BuildHtmlFormat(std::string_view html) {
  static constexpr std::string_view startMark = "<!--StartFragment-->", endMark = "<!--EndFragment-->";
  std::string document;
  std::size_t fragmentStart = 0, fragmentEnd = 0;
  const std::size_t markStart = html.find(startMark);
  const std::size_t markEnd = markStart == std::string_view::npos ? markStart : html.find(endMark, markStart);
  const std::size_t bodyOpen = FindIgnoringCase(html, "<body");
  const std::size_t bodyTagEnd = bodyOpen == std::string_view::npos ? bodyOpen : html.find('>', bodyOpen);
  const std::size_t bodyClose = bodyTagEnd == std::string_view::npos ? bodyTagEnd : FindIgnoringCase(html, "</body", bodyTagEnd);
  if (markEnd != std::string_view::npos) {
    document = html;
    fragmentStart = markStart + startMark.size();
    fragmentEnd = markEnd;
  } else if (bodyClose != std::string_view::npos) {
    document.append(html.substr(0, bodyTagEnd + 1)).append(startMark);
    fragmentStart = document.size();
    document.append(html.substr(bodyTagEnd + 1, bodyClose - bodyTagEnd - 1));
    fragmentEnd = document.size();
    document.append(endMark).append(html.substr(bodyClose));
  } else {
    document = "<html>\r\n<body>\r\n";
    document.append(startMark);
    fragmentStart = document.size();
    document.append(html);
    fragmentEnd = document.size();
    document.append(endMark).append("\r\n</body>\r\n</html>");
  }
  auto number = [](std::size_t value) {
    std::string text = std::to_string(value);
    return std::string(text.size() < 10 ? 10 - text.size() : 0, '0') + text;
  };
  // Every number has ten digits, so the header's length does not depend on them.
  const std::size_t headerSize = std::string("Version:0.9\r\nStartHTML:\r\nEndHTML:\r\nStartFragment:\r\nEndFragment:\r\n").size() + 40;
  const std::string header = "Version:0.9\r\nStartHTML:" + number(headerSize) + "\r\nEndHTML:" +
                             number(headerSize + document.size()) + "\r\nStartFragment:" +
                             number(headerSize + fragmentStart) + "\r\nEndFragment:" +
                             number(headerSize + fragmentEnd) + "\r\n";
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), document.begin(), document.end());
  return out;
}

std::optional<std::string> ParseHtmlFormat(const Bytes& data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // The header: "Name:value" lines up to the document.
  std::array<long long, 4> offsets{-1, -1, -1, -1};
  static constexpr std::string_view keys[] = {"StartHTML:", "EndHTML:", "StartFragment:", "EndFragment:"};
  std::size_t at = 0;
  while (at < text.size() && at < 4096 && text[at] != '<') {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    for (std::size_t k = 0; k < std::size(keys); ++k) {
      if (line.substr(0, keys[k].size()) != keys[k]) continue;
      long long value = -1;
      const char* first = line.data() + keys[k].size();
      const auto parsed = std::from_chars(first, line.data() + line.size(), value);
      if (parsed.ec == std::errc()) offsets[k] = value;
    }
    at = end + 1;
  }
  const auto size = static_cast<long long>(text.size());
  auto range = [&](long long start, long long end) -> std::optional<std::string> {
    if (start < 0 || end < start || end > size) return std::nullopt;
    return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  };
  if (auto whole = range(offsets[0], offsets[1])) return whole;
  return range(offsets[2], offsets[3]);
}

std::optional<std::uint64_t> DibSizeOfPng(const Bytes& png) {
  static constexpr std::uint8_t Signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  if (png.size() < 24 || !std::equal(std::begin(Signature), std::end(Signature), png.begin())) return std::nullopt;
  auto big = [&](std::size_t at) {
    return std::uint64_t{png[at]} << 24 | std::uint64_t{png[at + 1]} << 16 | std::uint64_t{png[at + 2]} << 8 | png[at + 3];
  };
  return 124 + big(16) * big(20) * 4;
}

std::optional<Bytes> PngToDib(const Bytes& png) {
  QImage image;
  if (!image.loadFromData(png.data(), static_cast<int>(std::min<std::size_t>(png.size(), INT32_MAX)), "PNG"))
    return std::nullopt;
  image = image.convertToFormat(QImage::Format_ARGB32);
  if (image.isNull()) return std::nullopt;
  const auto width = static_cast<std::size_t>(image.width()), height = static_cast<std::size_t>(image.height());
  const std::size_t rowBytes = width * 4;
  constexpr std::size_t headerSize = 124;
  auto dib = core::ReservedForWriting<Bytes>(headerSize + rowBytes * height);
  dib.resize(headerSize + rowBytes * height);
  PutU32(dib, 0, headerSize);
  PutU32(dib, 4, static_cast<std::uint32_t>(width));
  PutU32(dib, 8, static_cast<std::uint32_t>(height));  // positive: bottom-up
  PutU16(dib, 12, 1);                                  // planes
  PutU16(dib, 14, 32);                                 // bits per pixel
  PutU32(dib, 16, 3);                                  // BI_BITFIELDS
  PutU32(dib, 20, static_cast<std::uint32_t>(rowBytes * height));
  PutU32(dib, 24, 2835);  // 72 dpi
  PutU32(dib, 28, 2835);
  PutU32(dib, 40, 0x00FF0000);  // red, green, blue and alpha masks
  PutU32(dib, 44, 0x0000FF00);
  PutU32(dib, 48, 0x000000FF);
  PutU32(dib, 52, 0xFF000000);
  PutU32(dib, 56, 0x73524742);  // LCS_sRGB
  PutU32(dib, 108, 4);          // LCS_GM_IMAGES
  // ARGB32 is 0xAARRGGBB in native order: B, G, R, A in memory on this little-endian machine.
  for (std::size_t row = 0; row < height; ++row)
    std::memcpy(dib.data() + headerSize + row * rowBytes, image.constScanLine(static_cast<int>(height - 1 - row)), rowBytes);
  return dib;
}

std::optional<Bytes> DibToPng(const Bytes& dib) {
  if (dib.size() < 40) return std::nullopt;
  const std::uint32_t headerSize = GetU32(dib, 0);
  if (headerSize < 40 || headerSize > 124 || dib.size() < headerSize) return std::nullopt;
  const std::uint16_t bits = GetU16(dib, 14);
  const std::uint32_t compression = GetU32(dib, 16);
  const std::uint32_t colorsUsed = GetU32(dib, 32);
  if (bits == 0 || bits > 32) return std::nullopt;
  std::uint64_t colors = 0;
  if (bits <= 8) colors = colorsUsed != 0 ? colorsUsed : (1u << bits);
  if (colors > 256) return std::nullopt;
  std::uint64_t masks = 0;
  if (headerSize == 40 && compression == 3) masks = 12;  // BI_BITFIELDS: three masks follow
  if (headerSize == 40 && compression == 6) masks = 16;  // BI_ALPHABITFIELDS: four
  const std::uint64_t pixelsAt = 14 + headerSize + masks + colors * 4;
  const std::uint64_t fileSize = 14 + static_cast<std::uint64_t>(dib.size());
  if (pixelsAt > fileSize || fileSize > UINT32_MAX) return std::nullopt;
  // Uncompressed rows must all be there (the decoder would make up what is missing).
  const auto width = static_cast<std::int32_t>(GetU32(dib, 4)), height = static_cast<std::int32_t>(GetU32(dib, 8));
  if (width <= 0 || height == 0 || height == INT32_MIN) return std::nullopt;
  if (compression == 0 || compression == 3 || compression == 6) {
    const std::uint64_t rowBytes = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
    if (pixelsAt + rowBytes * static_cast<std::uint64_t>(height < 0 ? -height : height) > fileSize) return std::nullopt;
  }
  // The bitmap file the decoder reads: its 14-byte file header in front of the DIB.
  Bytes file(14, 0);
  file[0] = 'B';
  file[1] = 'M';
  PutU32(file, 2, static_cast<std::uint32_t>(fileSize));
  PutU32(file, 10, static_cast<std::uint32_t>(pixelsAt));
  file.insert(file.end(), dib.begin(), dib.end());
  QImage image;
  if (!image.loadFromData(file.data(), static_cast<int>(file.size()), "BMP")) return std::nullopt;
  return EncodePng(image);
}

std::optional<std::vector<std::string>> ParseFileUris(std::string_view text, bool copiedFilesForm) {
  std::vector<std::string> paths;
  bool first = true;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\0')) line.remove_suffix(1);
    if (first && copiedFilesForm) {
      first = false;
      if (line != "copy" && line != "cut") return std::nullopt;
      continue;
    }
    first = false;
    if (line.empty() || line.front() == '#') continue;
    std::optional<std::string> path = FileUriPath(line);
    if (!path) return std::nullopt;
    paths.push_back(std::move(*path));
  }
  if (paths.empty()) return std::nullopt;
  return paths;
}

std::optional<Bytes> FormatFromTarget(const ClipboardFormat& format, std::string_view target, const Bytes& bytes,
                                      std::string_view type) {
  if (format.name.empty() && format.id == UnicodeText) {
    auto encoding = TextTarget::Encoding::Utf8;
    for (const TextTarget& text : TextTargets)
      if (text.name == target) encoding = text.encoding;
    return TextToUtf16(bytes, encoding, type);
  }
  if (format.name.empty() && format.id == DibV5) {
    const std::optional<std::uint64_t> size = DibSizeOfPng(bytes);
    if (!size || *size > LargestBitmapBytes) return std::nullopt;
    return PngToDib(bytes);
  }
  if (format.name == HtmlFormat && target == HtmlTarget)
    return BuildHtmlFormat(TextToUtf8(bytes, TextTarget::Encoding::Utf8, type));
  return bytes;
}

}  // namespace tandrel::platform::linux_desktop::clipboard_formats
