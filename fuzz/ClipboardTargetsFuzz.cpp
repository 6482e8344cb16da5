// Feeds arbitrary clipboard packets through the whole receive path: the clipboard receive
// handler turns a packet into an update of this computer's clipboard, and the update
// becomes the X selection targets it is served as. Every served target has a name X can
// hold, is served once, and gives what its format promises: valid UTF-8 for the text
// targets, Latin-1 with one byte per character for STRING, a part of the received
// document for HTML.
#include <enet/enet.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "clipboard/ClipboardReceive.h"
#include "core/RunState.h"
#include "net/Channels.h"
#include "net/ReceivedPacket.h"
#include "platform/fake/FakePlatform.h"
#include "platform/linux/clipboard/ClipboardFormats.h"

namespace {

using namespace tandrel;
namespace formats = platform::linux_desktop::clipboard_formats;

void Require(bool condition) {
  if (!condition) std::abort();
}

// Characters in valid UTF-8 without overlong forms or surrogates; nullopt when invalid.
std::optional<std::size_t> Utf8Characters(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++characters) {
    const auto lead = static_cast<std::uint8_t>(text[at]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return std::nullopt;
    }
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<std::uint8_t>(text[at + i]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code = (code << 6) | (next & 0x3F);
    }
    constexpr std::uint32_t Least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < Least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    at += length;
  }
  return characters;
}

struct Receiver {
  Receiver() : receive(state, log, platform) {
    state.ShareClip = true;
    state.HandshakeDone = true;
  }
  core::RunState state;
  platform::fake::FakePlatform platform;
  core::Log log{nullptr};
  clipboard::ClipboardReceive receive;
  net::PacketCounts counts;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Receiver* receiver = new Receiver;  // one computer for the whole run
  platform::fake::FakeClipboard& clipboard = receiver->platform.clipboard;
  clipboard.contents.clear();
  const int writesBefore = clipboard.writes;

  ENetPacket* enetPacket = enet_packet_create(data, size, net::PacketFlagsReliable);
  {
    net::ReceivedPacket packet(enetPacket, nullptr, net::ChannelClipboard, receiver->counts);
    receiver->receive.OnClipboardPacket(packet);
  }
  Require(receiver->counts.received == receiver->counts.released);
  // Payloads from 1 MiB on are taken apart on a worker: wait for it.
  while (clipboard.writes == writesBefore && size >= clipboard::ClipboardReceive::LargePayloadBytes &&
         receiver->platform.loop.PollSockets(1000)) {
  }
  if (clipboard.writes == writesBefore) return 0;

  const std::vector<platform::ClipboardData> update = clipboard.contents;
  for (const platform::ClipboardData& entry : update) Require(entry.format.id != 0);
  const std::vector<formats::ServedTarget> served = formats::TargetsForFormats(update);
  std::set<std::string> names;
  const formats::ServedTarget* utf8 = nullptr;
  const formats::ServedTarget* latin1 = nullptr;
  for (const formats::ServedTarget& target : served) {
    Require(!target.name.empty() && target.name.find('\0') == std::string::npos);
    Require(!target.type.empty() && target.bytes != nullptr);
    Require(names.insert(target.name).second);
    if (target.name == "UTF8_STRING") utf8 = &target;
    if (target.name == "STRING") latin1 = &target;
    if (target.name == formats::HtmlTarget) {
      // The document lies inside the HTML format's data.
      const std::string_view document(reinterpret_cast<const char*>(target.bytes->data()), target.bytes->size());
      bool inside = false;
      for (const platform::ClipboardData& entry : update) {
        const std::string_view whole(reinterpret_cast<const char*>(entry.bytes.data()), entry.bytes.size());
        inside = inside || whole.find(document) != std::string_view::npos;
      }
      Require(inside);
    }
  }
  Require((utf8 == nullptr) == (latin1 == nullptr));
  if (utf8 != nullptr) {
    const std::string_view text(reinterpret_cast<const char*>(utf8->bytes->data()), utf8->bytes->size());
    const std::optional<std::size_t> characters = Utf8Characters(text);
    Require(characters.has_value());
    Require(latin1->bytes->size() == *characters);
    // UTF-8 back to UTF-16 and again gives the same text.
    Require(formats::Utf16ToUtf8(formats::Utf8ToUtf16(text)) == text);
  }
  return 0;
}
