// Encoding and decoding of the key record.
#include "wire/KeyRecord.h"

#include "wire/ByteReader.h"
#include "wire/ByteWriter.h"

#include <cassert>

namespace tandrel::wire {

// Carries a key event to its 8 wire bytes and back. The bytes hold no field tags, so Encode and
// Decode must name the fields in the same order and widths.
std::array<std::uint8_t, KeyRecord::Size> Encode(const KeyRecord& record)
{
    std::array<std::uint8_t, KeyRecord::Size> bytes{};
    ByteWriter writer(bytes);
    writer.WriteU8(record.VirtualKey);
    writer.WriteU8(record.ScanCode);
    writer.WriteU16(record.Reserved);
    writer.WriteU32(record.KeyFlags);
    // The widths written add up to 1 + 1 + 2 + 4 = 8; a build with NDEBUG drops this check.
    assert(writer.Ok() && writer.Written() == KeyRecord::Size);
    return bytes;
}

bool Decode(std::span<const std::uint8_t> packet, KeyRecord& out)
{
    ByteReader reader(packet);
    KeyRecord record;
    const bool complete = reader.ReadU8(record.VirtualKey) && reader.ReadU8(record.ScanCode) &&
                          reader.ReadU16(record.Reserved) && reader.ReadU32(record.KeyFlags);
    if (!complete) {
        return false;
    }
    out = record;
    return true;
}

bool IsTypableCharacter(char32_t character)
{
    const bool control = character < 0x20 || (character >= 0x7F && character <= 0x9F);
    const bool surrogate = character >= 0xD800 && character <= 0xDFFF;
    return !control && !surrogate && character <= 0x10FFFF;
}

std::optional<KeyRecord> CharacterKeyRecord(char32_t character, bool keyUp, bool wholeCodePoints)
{
    if (!IsTypableCharacter(character) || (!wholeCodePoints && character > 0xFF)) {
        return std::nullopt;
    }
    KeyRecord record;
    record.VirtualKey = wholeCodePoints ? VirtualKeyPacket : 0;
    record.ScanCode = static_cast<std::uint8_t>(character & 0xFF);
    record.Reserved = wholeCodePoints ? static_cast<std::uint16_t>(character >> 8) : 0;
    record.KeyFlags = KeyEventUnicode | (keyUp ? KeyEventKeyUp : 0);
    return record;
}

std::optional<char32_t> CharacterOfRecord(const KeyRecord& record, bool wholeCodePoints)
{
    if (!IsCharacterRecord(record)) {
        return std::nullopt;
    }
    // Only the extension's own form carries more than ScanCode; from any other, more bits
    // than ScanCode holds would be read as another character.
    char32_t character = record.ScanCode;
    if (wholeCodePoints && record.VirtualKey == VirtualKeyPacket) {
        character |= static_cast<char32_t>(record.Reserved) << 8;
    } else if (record.Reserved != 0) {
        return std::nullopt;
    }
    if (!IsTypableCharacter(character)) {
        return std::nullopt;
    }
    return character;
}

} // namespace tandrel::wire
