// Option changes kept in step between the two computers: one ControlRecord per change,
// sent at once; the receiver sets the same control, whose own handler then runs there
// (so a value crosses at most twice: the change and one echo), or, for the sharing
// switches, moves only the check mark. At each admission the server sends all of them
// once, so that two computers that were apart (a restart, a change made while
// disconnected) show the same options again.
//
// Two changes of one value within a round trip would otherwise chase each other for
// ever (each side echoing the other's older value), so an echo of a value this computer
// itself sent a moment ago is recognised as stale and dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "core/RunState.h"
#include "net/Transport.h"
#include "platform/Platform.h"
#include "wire/ControlRecord.h"

namespace tandrel::net {

// The receiver's controls: setting one to a value it does not show runs its handler.
struct ControlTargets {
  std::function<void(std::int32_t)> SetSpinEditBorder;
  std::function<void(std::int32_t)> SetSpinEditClip;
  std::function<void(std::int32_t)> SetSpinEditGreyOut;
  std::function<void(std::int32_t)> SetRadioGroupOverwrite;
  // The peer could not send its clipboard: `size` bytes, or more when `atLeast`.
  std::function<void(std::uint64_t size, bool atLeast)> ClipboardTooBig;
};

class ControlMessages {
 public:
  ControlMessages(core::RunState& state, Transport& transport, platform::EventLoop& loop);

  void SetTargets(ControlTargets targets) { targets_ = std::move(targets); }

  // On a server to every connected client, on a client to its server; nowhere when
  // there is no connection.
  void SendControl(std::int32_t command, std::int32_t value, std::uint8_t flag,
                   std::uint8_t byte9, std::uint8_t byte10);

  // A server, right after admitting a client: every option the two keep in step, as the
  // records a change of each would send (the panel's values and check marks), so that the
  // client shows the same at once, whatever either stored while they were apart. A client
  // that shows a value already raises nothing; one that differs runs its handler there,
  // which echoes it once.
  void SendSharedOptions();

  // Handler of every ChannelControl packet.
  void OnControlPacket(ReceivedPacket& packet);

 private:
  void Act(const wire::ControlRecord& record);
  bool IsStaleEcho(const wire::ControlRecord& record);

  struct SentValue {
    std::int32_t command;
    std::int32_t value;
    std::uint64_t tick;
  };

  core::RunState& state_;
  Transport& transport_;
  platform::EventLoop& loop_;
  std::deque<SentValue> recentlySent_;
  ControlTargets targets_;
  wire::ControlRecord outgoing_{};
};

}  // namespace tandrel::net
