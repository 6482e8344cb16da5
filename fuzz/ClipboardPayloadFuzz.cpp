// Feeds arbitrary packets to the clipboard payload decoder: every entry it returns lies
// inside the packet, and what decodes encodes to a payload that decodes to the same entries,
// whole or in pieces cut anywhere.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "wire/ClipboardPayload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel::wire;
  const std::span<const std::uint8_t> packet(data, size);
  ClipboardPayload payload;
  if (!Decode(packet, payload)) {
    if (!payload.Entries.empty()) std::abort();  // refused: nothing written
    return 0;
  }
  std::size_t bytes = 4;
  for (const ClipboardEntry& entry : payload.Entries) {
    if (EndsClipboardParse(entry.Id)) std::abort();
    const auto* name = reinterpret_cast<const std::uint8_t*>(entry.Name.data());
    if (!entry.Name.empty() && (name < data || name + entry.Name.size() > data + size)) std::abort();
    if (!entry.Data.empty() && (entry.Data.data() < data || entry.Data.data() + entry.Data.size() > data + size))
      std::abort();
    if (entry.Id <= LastUnregisteredClipboardId && !entry.Name.empty()) std::abort();
    // The least an entry takes: a registered one's name block holds at least its name
    // (its four zero bytes may be missing: the name then ends at the block's first zero).
    bytes += (entry.Id > LastUnregisteredClipboardId ? 12 + entry.Name.size() : 8) + entry.Data.size();
  }
  if (bytes > size) std::abort();  // entries never overlap or reach past the packet

  const std::vector<std::uint8_t> encoded = Encode(payload);
  if (encoded.size() != EncodedSize(payload)) std::abort();
  ClipboardPayload again;
  if (!Decode(encoded, again) || again.Entries != payload.Entries) std::abort();

  // In pieces of a size the packet's last byte chooses, as a payload larger than one
  // message goes: the same bytes, and nothing asked beyond the end.
  const std::size_t piece = 1 + (size == 0 ? 0 : data[size - 1]);
  std::vector<std::uint8_t> pieces(encoded.size());
  for (std::size_t offset = 0; offset < encoded.size(); offset += piece) {
    const std::size_t count = std::min(piece, encoded.size() - offset);
    if (!EncodeRange(payload, offset, std::span(pieces).subspan(offset, count))) std::abort();
  }
  std::vector<std::uint8_t> beyond(1);
  if (pieces != encoded || EncodeRange(payload, encoded.size(), beyond) ||
      !EncodeRange(payload, encoded.size(), std::span(beyond).first(0)))
    std::abort();
  return 0;
}
