// The record on the key channel: one captured key event, in the terms of the injecting
// side's key-event call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tandrel::wire {

// Bits of KeyRecord::KeyFlags.
inline constexpr std::uint32_t KeyEventExtendedKey = 0x1;
inline constexpr std::uint32_t KeyEventKeyUp = 0x2;
// The record types a character instead of pressing a key (the key-event call's own flag).
inline constexpr std::uint32_t KeyEventUnicode = 0x4;
// The virtual-key code of a typed character.
inline constexpr std::uint8_t VirtualKeyPacket = 0xE7;

// Layout, 8 bytes, little-endian:
//   offset  size  field
//        0     1  VirtualKey  uint8, virtual-key code
//        1     1  ScanCode    uint8, make code
//        2     2  Reserved    uint16, 0
//        4     4  KeyFlags    uint32, KeyEventKeyUp and KeyEventExtendedKey
//
// A character record (KeyEventUnicode set) types a character rather than a key: one whose
// key the sending keyboard does not have (a tool that types text maps it onto a spare key
// code for a moment). Any peer's key-event call takes VirtualKey 0 with the character in
// ScanCode, so up to U+00FF. Between two Tandrels that both announced
// CapabilityUnicodeKeys, VirtualKey is VirtualKeyPacket and the code point's bits 8..23
// ride in Reserved: ScanCode | Reserved << 8.
struct KeyRecord {
    static constexpr std::size_t Size = 8;

    std::uint8_t VirtualKey = 0;
    std::uint8_t ScanCode = 0;
    std::uint16_t Reserved = 0;
    std::uint32_t KeyFlags = 0;

    bool operator==(const KeyRecord&) const = default;
};

std::array<std::uint8_t, KeyRecord::Size> Encode(const KeyRecord& record);
// False, with out untouched, when the packet is shorter than Size; bytes past Size are ignored.
[[nodiscard]] bool Decode(std::span<const std::uint8_t> packet, KeyRecord& out);

// Whether a character can be typed on this computer: a Unicode scalar value that is not a
// control character (those have keys of their own) and not a surrogate.
bool IsTypableCharacter(char32_t character);
// The record that types `character`, pressed or released; none when the record cannot
// carry it (beyond U+00FF without `wholeCodePoints`) or it is not typable.
std::optional<KeyRecord> CharacterKeyRecord(char32_t character, bool keyUp, bool wholeCodePoints);
inline bool IsCharacterRecord(const KeyRecord& record) { return (record.KeyFlags & KeyEventUnicode) != 0; }
// The character a character record types, read the way it was sent; none when the
// record is not one, its character is not typable (out of range, a surrogate, a control)
// or it carries more than its form holds: such a record is dropped.
std::optional<char32_t> CharacterOfRecord(const KeyRecord& record, bool wholeCodePoints);

} // namespace tandrel::wire
