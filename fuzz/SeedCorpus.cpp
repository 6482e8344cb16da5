// Writes the seed corpus of the record fuzzers: real messages made by the encoders, plus a
// few cut short or with a lying length, one file each under <folder>/<target>/.
// Usage: fuzz_seed_corpus FOLDER
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "wire/ByteWriter.h"
#include "wire/ClipboardPayload.h"
#include "wire/ClipboardPiece.h"
#include "wire/ControlRecord.h"
#include "wire/FileMessages.h"
#include "wire/HandshakeRecord.h"
#include "wire/KeyRecord.h"
#include "wire/MouseRecord.h"
#include "wire/PeerExtension.h"
#include "wire/PointerRecord.h"
#include "wire/SecureHandshakeMessage.h"

namespace {

using namespace tandrel::wire;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// The corpus folder, set by main before any seed function runs; Write joins each target's name to
// it, so nothing may be written earlier.
fs::path root;

// Puts one seed at root/target/name, making the folders on the way and replacing a file of that
// name. ReplayCorpus looks for seeds in a folder named after each fuzzer entry, so target has to
// match that name exactly. A seed dropped from this program stays on disk until someone deletes
// it.
void Write(const std::string& target, const std::string& name, std::span<const std::uint8_t> bytes) {
  const fs::path folder = root / target;
  fs::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The message whole, cut by one byte, and cut to its first half.
void WriteWithCuts(const std::string& target, const std::string& name, const Bytes& bytes) {
  Write(target, name, bytes);
  // An empty message has nothing to cut, and size() - 1 would wrap round to a huge count. With one
  // byte both cuts are empty files; with five, the half is the first two bytes.
  if (bytes.empty()) return;
  Write(target, name + "-short1", std::span(bytes).first(bytes.size() - 1));
  Write(target, name + "-half", std::span(bytes).first(bytes.size() / 2));
}

// Copies what a fixed record's Encode returns into a vector, so that records and variable-length
// messages go through the same Write and WriteWithCuts.
template <typename Record>
Bytes Fixed(const Record& record) {
  const auto encoded = Encode(record);
  return Bytes(encoded.begin(), encoded.end());
}

// Lays the text out as UTF-16 with the low byte first and a zero unit at the end: "ab" gives 61 00
// 62 00 00 00. A character outside the basic plane is already two units in the string, and each is
// written on its own.
Bytes Text16(const std::u16string& text) {
  Bytes out;
  for (char16_t unit : text) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Only a view, without a terminating zero: the text must outlive every use of the span. Literals
// do, and a string built inside a call's argument lives until that call returns.
std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void Records() {
  KeyRecord key;
  key.VirtualKey = 0x41;
  key.ScanCode = 0x1E;
  WriteWithCuts("KeyRecord", "a-down", Fixed(key));
  // Virtual key and scan code stay as set above, so this seed differs from the first in its flags
  // alone.
  key.KeyFlags = KeyEventKeyUp | KeyEventExtendedKey;
  WriteWithCuts("KeyRecord", "extended-up", Fixed(key));
  // CharacterKeyRecord gives an optional that is dereferenced unchecked, so only characters it
  // accepts may be used here. The two flags are key up and the whole form, which KeyRecordFuzz
  // tries both ways on reading.
  WriteWithCuts("KeyRecord", "character-u-umlaut", Fixed(*CharacterKeyRecord(U'\u00FC', false, false)));
  WriteWithCuts("KeyRecord", "character-euro-whole", Fixed(*CharacterKeyRecord(U'\u20AC', false, true)));

  MouseRecord mouse;
  mouse.MouseFlags = MouseEventMove;
  mouse.DX = -12;
  mouse.DY = 7;
  WriteWithCuts("MouseRecord", "move", Fixed(mouse));
  // Assigning a whole record clears the movement left by the seed before; setting single fields
  // would carry -12 and 7 along.
  mouse = MouseRecord{MouseEventWheel, 0, 0, -120};
  WriteWithCuts("MouseRecord", "wheel", Fixed(mouse));
  mouse = MouseRecord{MouseEventXDown, 0, 0, MouseXButton2};
  WriteWithCuts("MouseRecord", "xdown", Fixed(mouse));
  mouse = MouseRecord{MouseEventMove | MouseEventAbsolute | MouseEventVirtualDesk, 65535, 0, 0};
  WriteWithCuts("MouseRecord", "absolute", Fixed(mouse));

  PointerRecord pointer;
  pointer.HandOver = 1;
  pointer.ClipFollows = 1;
  pointer.Y = 540;
  WriteWithCuts("PointerRecord", "handover", Fixed(pointer));
  // Starts from a fresh record so that HandOver and ClipFollows of the seed above do not remain
  // set.
  pointer = PointerRecord{};
  pointer.Y = NoHeight;
  WriteWithCuts("PointerRecord", "takeback", Fixed(pointer));

  ControlRecord control;
  control.Command = SetSide;
  control.Flag = 1;
  WriteWithCuts("ControlRecord", "side", Fixed(control));
  control = ControlRecord{SetBorder, 5};
  WriteWithCuts("ControlRecord", "border", Fixed(control));
  control = ControlRecord{SetOverwrite, 3};
  WriteWithCuts("ControlRecord", "overwrite", Fixed(control));
  control = ControlRecord{SetScreenMetric, 2203};
  WriteWithCuts("ControlRecord", "metric", Fixed(control));

  HandshakeRecord handshake;
  handshake.Kind = HandshakeRequest;
  handshake.Side = HandshakeSideLeft;
  handshake.Metric = 2203;
  handshake.ConnectID = 0x1234ABCD;
  handshake.SetLabel("alice@desk");
  WriteWithCuts("HandshakeRecord", "request", Fixed(handshake));
  handshake.Kind = HandshakeAccepted;
  // The literal is split because a hex escape takes every hex digit that follows: without the
  // break, the e of "evil" would join \xAE. The three bytes are U+202E, which reverses text
  // direction, and the label ends in a control character.
  handshake.SetLabel("bob@\xE2\x80\xAE" "evil\x07");
  Write("HandshakeRecord", "accepted-odd-label", Fixed(handshake));
  handshake.UserLabel.fill('x');  // no terminating zero at all
  Write("HandshakeRecord", "label-unterminated", Fixed(handshake));
  // Resets the side, the connection number and the label full of x, leaving a goodbye with nothing
  // but its kind set.
  handshake = HandshakeRecord{};
  handshake.Kind = HandshakeGoodbye;
  Write("HandshakeRecord", "goodbye", Fixed(handshake));
}

// An announcement takes 9 bytes directly behind the label's terminating zero, so its place moves
// with the label's length. The seeds vary what stands there and how much room the label leaves.
void Announcements() {
  HandshakeRecord handshake;
  handshake.Kind = HandshakeRequest;
  handshake.Side = HandshakeSideRight;
  handshake.ConnectID = 0x1234ABCD;
  handshake.SetLabel("alice@desk");
  Write("PeerAnnouncement", "plain", Fixed(handshake));
  WriteAnnouncement(handshake, {1, OwnCapabilities});
  WriteWithCuts("PeerAnnouncement", "request", Fixed(handshake));
  WriteAnnouncement(handshake, {9, 0xFFFFFFFFu});
  Write("PeerAnnouncement", "later-version", Fixed(handshake));
  // "alice@desk" fills bytes 0 to 9 and its zero is byte 10, so the marker starts at 11. Changing
  // the label above means changing this index.
  handshake.UserLabel[11] = 'X';  // the marker's first byte
  Write("PeerAnnouncement", "wrong-marker", Fixed(handshake));
  // SetLabel leaves zeros behind the new label, which removes the spoiled announcement. With 246
  // bytes of label and the zero at 246, the 9 bytes occupy 247 to 255.
  handshake.SetLabel(std::string(246, 'a'));
  WriteAnnouncement(handshake, {1, OwnCapabilities});
  Write("PeerAnnouncement", "longest-label", Fixed(handshake));
  // Here the zero is at 250 and an announcement would need bytes 251 to 259. Only the marker and
  // the byte after it, five bytes, are laid down by hand in 251 to 255.
  handshake.SetLabel(std::string(250, 'b'));
  std::copy_n(std::string_view("TNDL\x01").begin(), 5, handshake.UserLabel.begin() + 251);
  Write("PeerAnnouncement", "cut-by-the-field", Fixed(handshake));
}

// A payload cut into pieces of `pieceBytes`, each as the piece fuzzer reads it: a 2-byte
// length, then the message.
Bytes Pieces(const ClipboardPayload& payload, std::size_t pieceBytes, std::uint32_t declared = 0) {
  // Cuts the encoded payload at multiples of pieceBytes, the last piece taking the rest.
  // pieceBytes must be above zero or the loop never advances. A declared total of 0 means the true
  // size; another value goes into every header while the bytes sent stay the same.
  const Bytes whole = Encode(payload);
  Bytes run;
  for (std::size_t offset = 0; offset < whole.size(); offset += pieceBytes) {
    const std::size_t count = std::min(pieceBytes, whole.size() - offset);
    // Room for header and body together; the header is then written into the front and the body
    // copied behind it.
    Bytes message(ClipboardPiece::HeaderSize + count);
    (void)EncodePieceHeader(declared != 0 ? declared : static_cast<std::uint32_t>(whole.size()),
                            static_cast<std::uint32_t>(offset), message);
    std::copy_n(whole.begin() + static_cast<std::ptrdiff_t>(offset), count,
                message.begin() + ClipboardPiece::HeaderSize);
    // The length counts the piece's header as well, low byte first. It has 16 bits, so header and
    // body together must stay below 65536.
    run.push_back(static_cast<std::uint8_t>(message.size() & 0xFF));
    run.push_back(static_cast<std::uint8_t>(message.size() >> 8));
    run.insert(run.end(), message.begin(), message.end());
  }
  return run;
}

void ClipboardPieces() {
  const Bytes text = Text16(u"a clipboard larger than one message, in pieces");
  const Bytes html = {'<', 'i', '>', 'x', '<', '/', 'i', '>'};
  ClipboardPayload payload;
  payload.Entries.push_back({13, {}, text});
  payload.Entries.push_back({0xC001, "HTML Format", html});
  // The text takes 94 bytes with its closing zero and the HTML 8, so the payload is already longer
  // than two pieces of 48.
  Write("ClipboardPiece", "three-pieces", Pieces(payload, 48));
  Write("ClipboardPiece", "one-piece", Pieces(payload, 4096));
  // The total of 60 is less than the payload: the second piece, at offset 40 with 40 bytes,
  // already runs to 80.
  Write("ClipboardPiece", "lying-total", Pieces(payload, 40, 60));
  // The total of 5000 is more than the pieces ever deliver, so a payload of that size would never
  // be complete.
  Write("ClipboardPiece", "over-the-limit", Pieces(payload, 64, 5000));
  // The two runs hold the same payload in different piece sizes. The insertion point is the end of
  // the first run's first piece: 2 bytes of length, the header and 32 bytes of body. After the
  // second run the first one goes on at offset 32.
  Bytes twice = Pieces(payload, 32);
  const Bytes again = Pieces(payload, 20);
  // A new payload starts after the first piece of another.
  twice.insert(twice.begin() + 2 + ClipboardPiece::HeaderSize + 32, again.begin(), again.end());
  Write("ClipboardPiece", "interrupted", twice);
}

void Clipboard() {
  const Bytes text = Text16(u"hello, world");
  const Bytes html = {'<', 'b', '>', 'x', '<', '/', 'b', '>'};
  const Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  ClipboardPayload payload;
  // The numbers are Windows clipboard formats: 13 is Unicode text, 1 is text in the ANSI code
  // page. Formats from 0xC000 up are registered by name and their number differs between
  // computers, so those entries carry the name too.
  payload.Entries.push_back({13, {}, text});
  WriteWithCuts("ClipboardPayload", "text", Encode(payload));
  payload.Entries.push_back({1, {}, AsBytes("hello, world")});
  payload.Entries.push_back({0xC0F1, "HTML Format", html});
  payload.Entries.push_back({0xC0F2, "PNG", png});
  WriteWithCuts("ClipboardPayload", "text-html-png", Encode(payload));
  const Bytes name = Text16(u"C:\\a.txt");
  // Format 15 is the Windows list of dropped files. It comes last here with neither name nor data,
  // behind an entry that does carry a path.
  payload.Entries = {{0xC123, "FileNameW", name}, {15, {}, {}}};
  Write("ClipboardPayload", "ends-at-15", Encode(payload));
  Write("ClipboardPayload", "empty", Encode(ClipboardPayload{}));
  payload.Entries = {{13, {}, text}};
  Bytes lying = Encode(payload);
  lying[8] = 0xFF;  // a data length past the end
  Write("ClipboardPayload", "lying-length", lying);
  // Encoded afresh so that the count is the only wrong field; the length changed above must not
  // remain.
  lying = Encode(payload);
  lying[0] = 9;  // more entries than there are
  Write("ClipboardPayload", "lying-count", lying);
}

// One buffer serves every file message, and the seeds that spoil a field count their index from
// its start. Each Encode therefore has to leave only its own message in out.
void Files() {
  Bytes out;
  Encode(FileOffer{3, "report.pdf"}, out);
  WriteWithCuts("FileOffer", "offer", out);
  // A count below zero together with an empty title: the smallest text and a number no real offer
  // has.
  Encode(FileOffer{-1, ""}, out);
  Write("FileOffer", "negative", out);

  Encode(FileFolders{{"a", "a\\b", "a\\b\\c d"}, 7}, out);
  WriteWithCuts("FileFolders", "three", out);
  // Three ways out of a target folder: climbing with dots, a path from the root, and one with a
  // drive letter.
  Encode(FileFolders{{"..\\..\\etc", "\\abs", "C:\\x"}, 1}, out);
  Write("FileFolders", "hostile-paths", out);
  Encode(FileFolders{{}, 0}, out);
  Write("FileFolders", "none", out);

  const Bytes data = {'l', 'i', 'n', 'e', '\n'};
  Encode(FileWhole{2, 133000000000000000, "a\\b\\note.txt", data, 133000000000000000, FileAttributeArchive}, out);
  WriteWithCuts("FileWhole", "note", out);
  Encode(FileWhole{3, -1, "empty", {}, -1, FileAttributesUnknown}, out);
  Write("FileWhole", "empty-file", out);
  Encode(FileWhole{4, 0, "..\\escape", data, 0, FileAttributeReadOnly | FileAttributeHidden}, out);
  Write("FileWhole", "traversal", out);
  // The index is 40: 20 bytes of fields before the path, the path field of 13 for this very path,
  // then 7 bytes into the size. Another path in the seed above would move it.
  out[20 + 13 + 7] = 0x7F;  // the size field (after a path field of 13) now lies
  Write("FileWhole", "lying-size", out);

  // A real first or middle chunk carries 8 MiB: its head and a short body stand for it.
  const Bytes chunk(FileChunkSize, 0x5A);
  Encode(FileFirstChunk{5, 0, "big.bin", 3, chunk}, out);
  Write("FileFirstChunk", "head", std::span(out).first(64));
  Encode(FileNextChunk{6, chunk}, out);
  Write("FileNextChunk", "head", std::span(out).first(64));

  Encode(FileLastChunk{7, data, 133000000000000000, FileAttributeArchive}, out);
  WriteWithCuts("FileLastChunk", "tail", out);
  // Copied now because the acknowledgements below reuse out.
  Bytes lying = out;
  lying[8] = 0xFF;
  Write("FileLastChunk", "lying-length", lying);

  Encode(FileAck{FileKind::Next, 9}, out);
  WriteWithCuts("FileAck", "next", out);
  Encode(FileAck{FileKind::Skip, 9}, out);
  Write("FileAck", "skip", out);
  // This message consists of its kind alone, without the counter that the other acknowledgements
  // carry, and it does not pass through out.
  Write("FileAck", "end", EncodeFileKindOnly(FileKind::End));
}

// The HTML format: a header of byte offsets in front of the document.
Bytes HtmlFormatOf(const std::string& document, const std::string& fragment) {
  // Ten digits with leading zeros keep every line the same length whatever the value. That lets
  // the header built with zeros have the size of the final one; a value of more than ten digits
  // would break it.
  auto field = [](const char* name, std::size_t value) {
    char text[64];
    std::snprintf(text, sizeof text, "%s:%010zu\r\n", name, value);
    return std::string(text);
  };
  // Written once with zeros to learn the header's length, then with the real offsets.
  auto build = [&](std::size_t start) {
    // The fragment must occur in the document, and its first occurrence counts. For the document
    // in ClipboardTargets it lies 32 bytes in; behind a header of 105 bytes, StartFragment is 137
    // and EndFragment, 11 bytes later, 148.
    const std::size_t fragmentStart = start + document.find(fragment);
    return std::string("Version:0.9\r\n") + field("StartHTML", start) + field("EndHTML", start + document.size()) +
           field("StartFragment", fragmentStart) + field("EndFragment", fragmentStart + fragment.size());
  };
  const std::string text = build(build(0).size()) + document;
  return Bytes(text.begin(), text.end());
}

// A 2 x 2 bitmap with a version 5 header and 32-bit pixels, bottom-up.
Bytes SmallDib() {
  // The header is written field by field in the order of the Windows BITMAPV5HEADER. The writer
  // appends to dib, so dib.size() is also the current offset.
  Bytes dib;
  ByteWriter out(dib);
  out.WriteU32(124);  // header size
  out.WriteI32(2);    // width
  out.WriteI32(2);    // height
  out.WriteU16(1);    // planes
  out.WriteU16(32);   // bits per pixel
  out.WriteU32(3);    // bit fields
  // Two rows of two pixels at 4 bytes each; rows of 32-bit pixels need no padding.
  out.WriteU32(16);   // image size
  out.WriteI32(2835);
  out.WriteI32(2835);
  out.WriteU32(0);
  out.WriteU32(0);
  // The masks end at byte 56. The loop below fills the header's remaining fields with zeros up to
  // its declared 124 bytes, so that the pixels begin where a reader expects them.
  out.WriteU32(0x00FF0000);  // red, green, blue, alpha masks
  out.WriteU32(0x0000FF00);
  out.WriteU32(0x000000FF);
  out.WriteU32(0xFF000000);
  while (dib.size() < 124) out.WriteU8(0);
  // The height is positive, so the bottom row comes first: opaque blue and green, then above them
  // opaque red and white at about half opacity.
  for (std::uint32_t pixel : {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0x80FFFFFFu}) out.WriteU32(pixel);
  return dib;
}

void ClipboardTargets() {
  const std::string target = "ClipboardTargets";
  // Holds a letter beyond ASCII, a character that needs a surrogate pair, and the Unicode line
  // separator.
  const Bytes text = Text16(u"caf\u00e9 \U0001F600 \u2028 end");
  Bytes lone = Text16(u"ab");
  // Inserted behind the a, the unit 0xD800 is followed by b instead of a low surrogate, which no
  // valid UTF-16 contains.
  lone.insert(lone.begin() + 2, {0x00, 0xD8});  // a high surrogate alone
  const Bytes html = HtmlFormatOf("<html><body><!--StartFragment--><b>bold</b><!--EndFragment--></body></html>",
                                  "<b>bold</b>");
  const Bytes dib = SmallDib();
  // The PNG signature and the start of its first chunk, which announces 13 bytes that do not
  // follow.
  const Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  const Bytes rtf = {'{', '\\', 'r', 't', 'f', '1', ' ', 'x', '}'};
  ClipboardPayload payload;
  payload.Entries = {{13, {}, text}};
  Write(target, "text", Encode(payload));
  payload.Entries = {{13, {}, lone}};
  Write(target, "lone-surrogate", Encode(payload));
  payload.Entries = {{1, {}, AsBytes("plain")}, {13, {}, text}, {0xC0A0, "HTML Format", html}};
  WriteWithCuts(target, "text-html", Encode(payload));
  payload.Entries = {{17, {}, dib}};
  Write(target, "dib", Encode(payload));
  payload.Entries = {{17, {}, dib}, {0xC0B0, "PNG", png}};
  Write(target, "dib-and-png", Encode(payload));
  // TARGETS is the name under which X11 lists the formats on offer. Here a peer uses it for a
  // format of its own, next to a well-known name and an unknown one.
  payload.Entries = {{0xC0C0, "Rich Text Format", rtf}, {0xC0C1, "TARGETS", rtf}, {0xC0C2, "application/x-own", rtf}};
  Write(target, "rtf-meta-own", Encode(payload));
  Bytes badHtml = html;
  // "Version:0.9" with its line end takes 13 bytes and "StartHTML:" 10, so the digits are bytes 23
  // to 32. Byte 30 is the hundreds digit: 105 becomes 905, while the text ends at 180.
  badHtml[30] = '9';  // an offset past the end
  payload.Entries = {{0xC0A0, "HTML Format", badHtml}};
  Write(target, "html-lying-offset", Encode(payload));
}

// A sealed data link: a mode byte (bit 0: the server's sealed frames, else a stranger's
// bytes; bit 1: one record changed, the record's number in the bits above), then slices.
void SealedFileLinkStreams() {
  const std::string target = "SealedFileLink";
  auto script = [](std::uint8_t mode, std::initializer_list<Bytes> parts) {
    Bytes bytes{mode};
    // The writer appends behind the mode byte already in place. Each slice must stay below 65536
    // bytes to fit its length.
    ByteWriter out(bytes);
    for (const Bytes& part : parts) {
      out.WriteU16(static_cast<std::uint16_t>(part.size()));
      out.WriteBytes(part);
    }
    return bytes;
  };
  // The first byte of a slice sets the record size, 1 + byte * 257. A zero gives records of one
  // byte, so this slice's frame of 4 + 5 + 4 bytes travels in 13 records.
  const Bytes small{0, 'a', 'b', 'c', 'd'};
  const Bytes cut(3000, 0x02);  // records of 515 bytes
  Write(target, "sealed-frames", script(0x01, {small, cut, small}));
  // Records are counted from 0 over the whole stream. Record 1 belongs to the first small frame,
  // so the fuzzer expects no frame at all to be handed over and the link to close.
  Write(target, "sealed-second-record-changed", script(0x01 | 0x02 | (1 << 2), {small, cut, small}));
  Write(target, "stranger-record", script(0x00, {Bytes{20, 0, 0, 0}, Bytes(20, 0x41)}));
  Write(target, "stranger-length-out-of-range", script(0x00, {Bytes{0xFF, 0xFF, 0xFF, 0x7F, 1, 2}}));
}

// Slices of a data-link stream: each a 16-bit length and its bytes; length 0 closes.
void FileLinkStreams() {
  const std::string target = "FileLink";
  // The length in front counts its own 4 bytes: a message of 10 bytes is announced as 14.
  auto frame = [](const Bytes& message) {
    Bytes framed;
    ByteWriter out(framed);
    out.WriteU32(static_cast<std::uint32_t>(message.size() + 4));
    out.WriteBytes(message);
    return framed;
  };
  auto slices = [](std::initializer_list<Bytes> parts) {
    Bytes script;
    ByteWriter out(script);
    for (const Bytes& part : parts) {
      out.WriteU16(static_cast<std::uint16_t>(part.size()));
      out.WriteBytes(part);
    }
    return script;
  };
  Bytes last;
  Encode(FileLastChunk{7, Bytes{'t', 'a', 'i', 'l'}, 0, FileAttributeArchive}, last);
  Bytes whole;
  Encode(FileWhole{2, 0, "a\\b.txt", Bytes{'x', 'y'}, 0, FileAttributeArchive}, whole);
  const Bytes one = frame(last);
  const Bytes two = frame(whole);
  Write(target, "one-frame", slices({one}));
  // The first cut falls inside the 4-byte length and the second inside the message, so both have
  // to be put together from several reads.
  Write(target, "frame-in-three", slices({Bytes(one.begin(), one.begin() + 2), Bytes(one.begin() + 2, one.begin() + 9),
                                          Bytes(one.begin() + 9, one.end())}));
  Write(target, "two-frames-apart", slices({one, two}));
  Bytes both = one;
  both.insert(both.end(), two.begin(), two.end());
  Write(target, "two-frames-at-once", slices({both}));
  // A length of 4 covers only the length itself and leaves no message.
  Write(target, "length-too-small", slices({Bytes{4, 0, 0, 0, 1, 2, 3, 4}}));
  Write(target, "length-too-large", slices({Bytes{0xFF, 0xFF, 0xFF, 0x7F, 1}}));
  Write(target, "negative-length", slices({Bytes{0, 0, 0, 0x80}}));
  // Six bytes are the length and two bytes of the message; the empty slice then closes the stream.
  Write(target, "closed-mid-frame", slices({Bytes(one.begin(), one.begin() + 6), Bytes{}}));
  Write(target, "closed-after-frame", slices({one, Bytes{}}));
}

void SettingsFiles() {
  const std::string target = "SettingsFile";
  const std::string saved =
      "ConnectID=dword:305441741\nPercentage=dword:80\nGreyOut=dword:10\nScreenSize=dword:153\n"
      "ClientLeft=dword:0\nClientRight=dword:1\nIsServer=dword:1\nOnLeft=dword:0\nOnRight=dword:1\n"
      "AskClip=dword:70\nFileOverwrite=dword:1\nShareMouse=dword:1\nSkipCustomClip=dword:1\nShareKey=dword:1\n"
      "ShareClip=dword:1\nShareVideo=dword:0\nAutoConnect=dword:0\nToldAboutTray=dword:1\n"
      "AllowNonlocal=dword:0\nNoWait=dword:0\nConnectto=sz:192.168.1.20\n";
  Write(target, "server", AsBytes(saved));
  Write(target, "server-with-peers", AsBytes(saved + "idrecord=binary:0100000078563412c0a8011400000000\n"));
  std::string client = saved;
  // Old and new text are both 16 characters. The search must find the line: a position of npos
  // makes replace throw.
  client.replace(client.find("IsServer=dword:1"), 16, "IsServer=dword:0");
  // Connectto now appears twice, and lines ending in a bare line feed are mixed with lines ending
  // in carriage return and line feed.
  Write(target, "client-crlf", AsBytes(client + "idrecord=binary:zz\r\nConnectto=sz:second\r\n"));
  // One defect a line: a number beyond 32 bits, a number without digits, another type than the
  // saved one, an empty name, no equals sign, an unknown type, and a blank line.
  Write(target, "damaged", AsBytes("ConnectID=dword:99999999999\nPercentage=dword:-\nGreyOut=binary:abc\n"
                                   "=dword:1\nnoequals\nIsServer=text:1\n\n"));
  Write(target, "empty", Bytes{});
  // Once found here: a client carried a list of another type into every save, and every
  // later load stopped at it.
  Write(target, "client-list-of-another-type", AsBytes(client + "idrecord=bilary:zz\n"));
  // Once found here: an unreadable list ending in carriage returns lost one at every save.
  Write(target, "server-list-ending-in-carriage-returns", AsBytes(saved + "idrecord=binary:zz\r\r\r\n"));
  Write(target, "client-list-ending-in-carriage-returns", AsBytes(client + "idrecord=binary:zz\r\r\r\n"));
}

// Scripts of the dispatcher fuzzer: a role byte (even: this computer serves), then steps.
class DispatchScript {
 public:
  explicit DispatchScript(bool server) { bytes_.push_back(server ? 0 : 1); }
  DispatchScript& Raw(std::uint8_t channel, std::span<const std::uint8_t> data, bool reliable = true) {
    // Each step starts with its operation byte, 0 for a raw packet. The top bit of the third byte
    // marks it unreliable.
    Put({0, channel, static_cast<std::uint8_t>(0x40 | (reliable ? 0 : 0x80))});
    U16(static_cast<std::uint16_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  // kind: 0 request (accepted, to a client), 1 denied, 2 accepted, 3 goodbye.
  DispatchScript& Handshake(std::uint8_t kind, std::string_view label) {
    Put({1, kind, 1});
    U16(2203);
    U16(0x4321);
    U16(0x8765);
    Put({static_cast<std::uint8_t>(label.size())});
    bytes_.insert(bytes_.end(), label.begin(), label.end());
    return *this;
  }
  DispatchScript& Offer(std::string_view title, std::uint8_t files) {
    Put({2, 0, 0, static_cast<std::uint8_t>(title.size())});
    bytes_.insert(bytes_.end(), title.begin(), title.end());
    // The count is stored one higher than given: 2 files become the byte 3.
    Put({static_cast<std::uint8_t>(files + 1)});
    return *this;
  }
  // A path of pieces by index: 0 "a", 1 "b c", 2 "..", 3 ".", 6 "/", 7 "C:", 8 "x\\..\\..".
  DispatchScript& Folders(std::uint8_t counter, std::initializer_list<std::initializer_list<std::uint8_t>> paths) {
    Put({2, 1, counter, static_cast<std::uint8_t>(paths.size())});
    for (const auto& path : paths) Path(path);
    return *this;
  }
  DispatchScript& Whole(std::uint8_t counter, std::initializer_list<std::uint8_t> path, std::string_view data,
                        bool onLink = false) {
    // A step of its own that has to come directly before the file message it sends over the link.
    if (onLink) Put({6, 1});
    Put({2, 2, counter});
    Path(path);
    Put({static_cast<std::uint8_t>(data.size())});
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    U16(0x1234);
    U16(0x0001);
    return *this;
  }
  DispatchScript& FileEnd() { return Put({2, 5, 0}); }
  DispatchScript& Advance(std::uint8_t twentieths) { return Put({3, twentieths}); }
  DispatchScript& Disconnect(bool abrupt) { return Put({4, static_cast<std::uint8_t>(abrupt ? 1 : 0)}); }
  DispatchScript& Connect() { return Put({5}); }
  DispatchScript& Abort() { return Put({7}); }
  DispatchScript& Pause() { return Put({9}); }
  // A reference into the script. In the calls below the script is a temporary, which lives until
  // Write has returned; keeping the reference longer would leave it dangling.
  const Bytes& Bytes_() const { return bytes_; }

 private:
  DispatchScript& Put(std::initializer_list<std::uint8_t> values) {
    bytes_.insert(bytes_.end(), values.begin(), values.end());
    return *this;
  }
  void U16(std::uint16_t value) { Put({static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)}); }
  void Path(std::initializer_list<std::uint8_t> pieces) {
    // Stores the number of pieces less one, so {0, 1} becomes 1, 0, 1. The list must not be empty:
    // zero pieces would be written as 255.
    Put({static_cast<std::uint8_t>(pieces.size() - 1)});
    bytes_.insert(bytes_.end(), pieces.begin(), pieces.end());
  }
  Bytes bytes_;
};

void DispatcherScripts() {
  const std::string target = "Dispatcher";
  KeyRecord down;
  down.VirtualKey = 0x41;
  KeyRecord up = down;
  up.KeyFlags = KeyEventKeyUp;
  MouseRecord press{MouseEventLeftDown, 0, 0, 0};
  PointerRecord handOver{1, 0, 0, 0, 300};
  ControlRecord border{SetBorder, 7};
  ControlRecord overwrite{SetOverwrite, 2};
  const auto key = Fixed(down), release = Fixed(up), mouse = Fixed(press), pointer = Fixed(handOver);
  const auto control = Fixed(border), control2 = Fixed(overwrite);
  const Bytes text = Text16(u"from the peer");
  ClipboardPayload payload;
  payload.Entries = {{13, {}, text}};
  const Bytes clipboard = Encode(payload);
  const Bytes request = {5, 0, 0, 0};  // the window channel's clipboard request

  // The key is released but the mouse button is not, so a button is still held when the connection
  // breaks off.
  Write(target, "server-input", DispatchScript(true).Handshake(0, "alice@desk").Raw(2, key).Raw(3, mouse, false)
                                    .Raw(1, pointer).Raw(2, release).Disconnect(true).Pause().Bytes_());
  // Everything here arrives before the handshake, which comes only after time has passed.
  Write(target, "server-before-handshake", DispatchScript(true).Raw(2, key).Raw(7, control).Raw(4, clipboard)
                                               .Raw(8, request).Advance(250).Handshake(0, "late").Bytes_());
  Write(target, "server-files", DispatchScript(true).Handshake(0, "bob").Offer("docs", 2).Pause()
                                    .Folders(1, {{0}, {0, 1}}).Whole(2, {0, 1}, "hello").Whole(3, {1}, "x").FileEnd()
                                    .Pause().Bytes_());
  Write(target, "server-traversal", DispatchScript(true).Handshake(0, "eve").Offer("x", 3).Folders(1, {{2}, {6}, {8}})
                                        .Whole(2, {2, 0}, "escape").Whole(3, {7, 0}, "drive").Whole(4, {3}, "dot")
                                        .Bytes_());
  Write(target, "server-link", DispatchScript(true).Handshake(0, "carol").Offer("l", 1).Pause()
                                   .Whole(1, {0}, "on the link", true).Abort().Bytes_());
  // After an orderly disconnect the same peer connects and shakes hands again, which exercises
  // state carried from one connection to the next.
  Write(target, "server-clipboard-control", DispatchScript(true).Handshake(0, "dan").Raw(4, clipboard).Raw(7, control)
                                                .Raw(7, control2).Raw(8, request).Disconnect(false).Connect()
                                                .Handshake(0, "dan").Bytes_());
  Write(target, "client-input", DispatchScript(false).Handshake(0, "server").Raw(1, pointer).Raw(2, key)
                                    .Raw(3, mouse).Disconnect(true).Advance(200).Bytes_());
  Write(target, "client-files", DispatchScript(false).Handshake(2, "server").Offer("in", 1).Whole(1, {0}, "data")
                                    .Disconnect(false).Bytes_());
  Write(target, "client-goodbye", DispatchScript(false).Handshake(2, "server").Raw(7, control).Handshake(3, "bye")
                                      .Pause().Bytes_());
}

void Reader() {
  // One byte of script length, the script (read u8, u16, u32, i64, bytes(3), skip(2)), the bytes.
  Bytes script = {6, 0, 1, 2, 5, 6 | (3 << 3), 7 | (2 << 3)};
  // The script's six steps take 1 + 2 + 4 + 8 + 3 + 2 = 20 of these 24 bytes, so four remain
  // unread.
  for (int i = 0; i < 24; ++i) script.push_back(static_cast<std::uint8_t>(i * 37));
  Write("ByteReader", "mixed", script);
  Write("ByteReader", "skip-huge", Bytes{2, 0x87, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9});
}

// The secure link's fuzzers drive a real handshake and real ciphers: their seeds are scripts
// (see each fuzzer's header), not captured messages, as every run has keys of its own.
void SecureLink() {
  const auto step = [](std::uint8_t number, std::uint8_t fill) {
    return Encode(SecureHandshakeMessage{number, Bytes(SecureHandshakeBodySize(number), fill)});
  };
  const auto with = [](std::uint8_t mode, Bytes bytes) {
    bytes.insert(bytes.begin(), mode);
    return bytes;
  };
  std::string target = "SecureHandshake";
  // Mode 0 masks step 1, and without mask bytes the message stays as it is: the handshake must
  // complete.
  Write(target, "real", Bytes{0});
  Write(target, "step1-key-flipped", with(0, {0, 0, 0, 0, 0, 0x40}));
  // A mask of zeros up to one place changes just that byte; the message beyond the mask's end is
  // untouched.
  const auto flip = [&](std::uint8_t mode, std::size_t at, std::uint8_t bits) {
    Bytes mask(at + 1);
    mask[at] = bits;
    return with(mode, mask);
  };
  Write(target, "step2-tag-flipped", flip(1, 132, 1));
  Write(target, "step2-identity-flipped", flip(1, 59, 0x80));
  Write(target, "step3-marker-flipped", with(2, {1}));
  // A message opens with a 4-byte marker and its step number. The fifth mask byte turns step 3
  // into 3 ^ 2 = 1.
  Write(target, "step3-step-changed", with(2, {0, 0, 0, 0, 2}));
  Write(target, "step1-zero-key", with(4, step(1, 0)));
  Write(target, "step1-short", with(4, {'T', 'N', 'D', 'S', 1}));
  Write(target, "step2-forged", with(5, step(2, 0x55)));
  Write(target, "step3-as-step1", with(6, step(1, 3)));
  Write(target, "step3-forged", with(6, step(3, 0xAA)));

  target = "PacketCipher";
  // Operations: 1 seal and open, 0x81 seal and hold back, 3 the latest again, 2 one by
  // number again; 4 unsequenced, 8 the next channel; 0x20 changed, 0x40 the other class.
  Write(target, "reliable-in-order", Bytes{0x01, 16, 0x01, 16, 0x09, 0, 0x01, 200});
  // Opening the packet moves the channel on to count 1, so both repeats of count 0 are refused.
  Write(target, "reliable-replayed", Bytes{0x01, 4, 0x03, 0x02, 0});
  // Counts 0 and 1 are held back. Count 1 is refused while 0 is due, then 0 opens, and after it 1
  // does.
  Write(target, "reliable-reordered", Bytes{0x81, 4, 0x81, 4, 0x03, 0x02, 0, 0x03});
  // The refused copies do not move the channel on, so the unchanged packet still opens at the end.
  Write(target, "changed", Bytes{0x81, 4, 0x23, 5, 1, 0x23, 0, 1, 0x03});
  Write(target, "misrouted", Bytes{0x81, 4, 0x43, 0x83, 0x03});
  Bytes forged{0x00, 24};
  // Two command bytes and the 24 bytes of the packet they announce. An empty unsequenced packet
  // follows.
  forged.resize(26, 0x11);
  forged.insert(forged.end(), {0x04, 0});
  Write(target, "forged", forged);
  // Holds back unsequenced packets 0 to 1099, since a number byte only reaches 255 and the window
  // is 1024 wide. The first six sent open in rising order.
  Bytes window;
  for (int i = 0; i < 1100; ++i) {
    window.push_back(0x85);
    window.push_back(1);
  }
  for (std::uint8_t back : {0, 1, 75, 76, 77, 200}) window.insert(window.end(), {0x02, back});
  // Packet 1099 opens and its repeat is refused. Then 76 is within the window, 1023 back, but
  // already opened; 50 is 1049 back and too old; 80 is 1019 back and new, so it opens.
  window.insert(window.end(), {0x07, 0x03, 0x02, 76, 0x02, 50, 0x02, 80});
  Write(target, "unsequenced-window", window);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  // Must come before the calls below, which all write under it. Their own order is free, as each
  // fills folders no other one uses.
  root = argv[1];
  Records();
  Announcements();
  Clipboard();
  ClipboardPieces();
  Files();
  Reader();
  ClipboardTargets();
  FileLinkStreams();
  SealedFileLinkStreams();
  SettingsFiles();
  DispatcherScripts();
  SecureLink();
  return 0;
}
