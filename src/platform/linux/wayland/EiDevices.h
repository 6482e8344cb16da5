// What the input devices of an EIS server are taken to be: their regions checked and
// bounded, the span absolute positions are spread over; and the connection's life that the
// capture's receiver and the injection's sender share.
#pragma once

#include <libei.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tandrel::platform::wayland {

// Limits on what a server may declare; past them a region or a device is left out.
inline constexpr std::uint32_t RegionSideMax = 1 << 16;    // pixels a side
inline constexpr std::uint32_t RegionOffsetMax = 1 << 20;  // pixels from the desktop's corner
inline constexpr std::size_t RegionsMax = 64;
inline constexpr std::size_t DevicesMax = 64;

struct EiRegion {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  bool Contains(std::int64_t px, std::int64_t py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
};

// The regions of a device that are usable: none of zero size, none too large or too far.
std::vector<EiRegion> RegionsOf(ei_device* device);

// Where 0..65535 on both axes lands on the union of `regions`, clamped into the region
// nearest to it (the union may have holes, where no screen is); none without regions.
std::optional<std::pair<double, double>> AbsolutePoint(const std::vector<EiRegion>& regions, std::int32_t x,
                                                       std::int32_t y);

// Makes the context (ei_new_receiver or ei_new_sender) of `state` on the socket, which it
// takes over (closed when the context cannot be made). `state` has `context` and `Free()`.
template <typename State>
bool ConnectEi(State& state, ei* (*make)(void*), const char* name, int fd) {
  state.context = make(&state);
  if (state.context == nullptr) {
    if (fd >= 0) close(fd);
    return false;
  }
  ei_log_set_priority(state.context, EI_LOG_PRIORITY_ERROR);
  ei_configure_name(state.context, name);
  if (fd < 0 || ei_setup_backend_fd(state.context, fd) != 0) {
    state.Free();
    return false;
  }
  return true;
}

// Reads what the server sent and hands each event to `state.Handle`. A handler may end the
// connection, or end it and connect anew: the events read are those of the context this
// call started with, and a context ended meanwhile (`retired`) is freed once they are read.
template <typename State>
void DispatchEi(State& state) {
  ei* running = state.context;
  state.dispatching = true;
  ei_dispatch(running);
  while (state.context == running) {
    ei_event* event = ei_get_event(running);
    if (event == nullptr) break;
    state.Handle(event);
    ei_event_unref(event);
  }
  state.dispatching = false;
  if (state.retired != nullptr) ei_unref(std::exchange(state.retired, nullptr));
}

}  // namespace tandrel::platform::wayland
