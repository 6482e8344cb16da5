// The clipboard's formats as X selection targets and back: which targets an offer becomes,
// the conversions between a format's bytes and a target's bytes (UTF-8 and UTF-16LE text,
// the HTML format's header, PNG and device-independent bitmaps, URI lists). Pure
// functions, no display: what comes from another program or the peer is checked here and
// never read out of bounds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Platform.h"

namespace tandrel::platform::linux_desktop::clipboard_formats {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t UnicodeText = 13;  // UTF-16LE with its terminating zero
constexpr std::uint32_t DibV5 = 17;        // a device-independent bitmap, version 5 header
constexpr std::string_view HtmlFormat = "HTML Format";
constexpr std::string_view PngFormat = "PNG";
constexpr std::string_view RtfFormat = "Rich Text Format";

// The one table of how formats and targets correspond, in both directions:
//
//   target (what an X program offers)                 format (what the payload carries)
//   UTF8_STRING, text/plain;charset=utf-8,            13 (once, whichever of them is there)
//     text/plain, STRING, TEXT
//   text/html                                         "HTML Format"
//   image/png                                         17 (converted) and "PNG" (as is)
//   text/rtf                                          "Rich Text Format"
//   text/uri-list, x-special/gnome-copied-files       a file list when every URI is a file
//   TARGETS, TIMESTAMP, MULTIPLE, ... (MetaTargets)   nothing: not shareable
//   any other target                                  a registered format of the same name
//
//   format received                                   targets served
//   13                                                UTF8_STRING, text/plain;charset=utf-8,
//                                                     text/plain, TEXT, STRING (Latin-1)
//   "HTML Format"                                     text/html (StartHTML..EndHTML)
//   "PNG", or 17 when there is no "PNG"               image/png
//   "Rich Text Format"                                text/rtf
//   another registered name                           the target of that name
//   other standard numbers                            nothing: they have no X target
struct TextTarget {
  std::string_view name;
  enum class Encoding { Utf8, Latin1, AsTyped } encoding;
};
// Text targets, the preferred one first when reading.
inline constexpr TextTarget TextTargets[] = {
    {"UTF8_STRING", TextTarget::Encoding::Utf8},
    {"text/plain;charset=utf-8", TextTarget::Encoding::Utf8},
    {"text/plain", TextTarget::Encoding::Utf8},
    {"TEXT", TextTarget::Encoding::AsTyped},
    {"STRING", TextTarget::Encoding::Latin1},
};
inline constexpr std::string_view HtmlTarget = "text/html";
inline constexpr std::string_view PngTarget = "image/png";
inline constexpr std::string_view RtfTarget = "text/rtf";
inline constexpr std::string_view UriListTarget = "text/uri-list";
inline constexpr std::string_view GnomeFilesTarget = "x-special/gnome-copied-files";

// Targets that describe the selection or duplicate text in another encoding: never a format.
bool IsMetaTarget(std::string_view target);
bool IsTextTarget(std::string_view target);

// The formats an owner's targets offer, in the targets' order; registered formats carry
// their name and id 0 (the caller numbers them).
std::vector<ClipboardFormat> FormatsForTargets(const std::vector<std::string>& targets);

// What a target is read for a format: "" when no target carries it.
std::string TargetForFormat(const ClipboardFormat& format, const std::vector<std::string>& targets);

// One target this program serves.
struct ServedTarget {
  std::string name;
  std::string type;  // the property type the data is given
  std::shared_ptr<const Bytes> bytes;  // shared by the targets that give the same data
};
// The targets a received clipboard is served as (converting 17 to PNG when no "PNG" came).
std::vector<ServedTarget> TargetsForFormats(std::vector<ClipboardData> formats);

// A format's payload bytes from the bytes its target gave (`type`: the X property type, ""
// where there is none): text to UTF-16, PNG to a bitmap, HTML with its header, the rest as
// they are. Nothing when they cannot be converted (a PNG too large for a bitmap).
std::optional<Bytes> FormatFromTarget(const ClipboardFormat& format, std::string_view target, const Bytes& bytes,
                                      std::string_view type);

// Text.
Bytes Utf8ToUtf16(std::string_view utf8);  // with the terminating zero character
std::string Utf16ToUtf8(const Bytes& utf16);  // up to the first zero character
std::string Latin1ToUtf8(std::string_view latin1);
std::string Utf8ToLatin1(std::string_view utf8);  // '?' for what Latin-1 cannot hold
// A text target's bytes as UTF-8: UTF-16 when it starts with a byte-order mark, else by
// `encoding` (AsTyped: by the property type the owner gave).
std::string TextToUtf8(const Bytes& bytes, TextTarget::Encoding encoding, std::string_view type);
// The same as UTF-16LE with its terminating zero (the clipboard's Unicode text).
Bytes TextToUtf16(const Bytes& bytes, TextTarget::Encoding encoding, std::string_view type);

// The HTML format: a header of byte offsets (Version, StartHTML, EndHTML, StartFragment,
// EndFragment) in front of the UTF-8 document.
Bytes BuildHtmlFormat(std::string_view html);
// The document between StartHTML and EndHTML, or the fragment; nothing when the header's
// offsets do not hold.
std::optional<std::string> ParseHtmlFormat(const Bytes& data);

// Images. A DIB here is a BITMAPV5HEADER followed by 32-bit BGRA rows, bottom-up.
std::optional<Bytes> PngToDib(const Bytes& png);
// The size PngToDib would make of this PNG, from its header alone; nothing when it has none.
std::optional<std::uint64_t> DibSizeOfPng(const Bytes& png);
// A bitmap larger than this never travels: one message carries a clipboard, and a message
// carries at most 32 MiB. A picture that large goes as PNG alone.
inline constexpr std::uint64_t LargestBitmapBytes = 32u << 20;
// Any DIB with a header of 40 to 124 bytes and the bit depths a bitmap file may have.
std::optional<Bytes> DibToPng(const Bytes& dib);

// File lists: the local paths of file: URIs, one a line ('#' lines are comments); the
// copied-files form starts with a "copy" or "cut" line. Nothing when a URI is not a file:
// URI or there is none.
std::optional<std::vector<std::string>> ParseFileUris(std::string_view text, bool copiedFilesForm);

}  // namespace tandrel::platform::linux_desktop::clipboard_formats
