// The nine ENet channels and the packet flags each uses.
#pragma once

#include <cstdint>

namespace tandrel::net {

enum Channel : std::uint8_t {
  ChannelHandshake = 0,   // HandshakeRecord, both ways
  ChannelPointer = 1,     // PointerRecord: input handed over or taken back
  ChannelKey = 2,         // KeyRecord from the computer whose input is forwarded
  ChannelMouse = 3,       // MouseRecord, unsequenced when it is a pure move
  ChannelClipboard = 4,   // clipboard payload
  ChannelFile = 5,        // file-transfer messages
  ChannelWindowData = 6,  // never sent; released unread
  ChannelControl = 7,     // ControlRecord
  ChannelWindow = 8,      // received only: a 32-bit sub-command first
};

inline constexpr std::size_t ChannelCount = 9;

inline constexpr std::uint32_t PacketFlagsReliable = 1;       // ENET_PACKET_FLAG_RELIABLE
inline constexpr std::uint32_t PacketFlagsUnsequenced = 10;   // UNSEQUENCED | UNRELIABLE_FRAGMENT

// ChannelWindow sub-command that asks for the clipboard.
inline constexpr std::uint32_t WindowClipboardRequest = 5;

}  // namespace tandrel::net
