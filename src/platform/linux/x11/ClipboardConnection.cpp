// A connection of the clipboard's own to the X display.
#include "platform/linux/x11/ClipboardConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace tandrel::platform::linux_desktop {

ClipboardConnection::ClipboardConnection(const std::string& displayName) {
  int screenNumber = 0;
  connection_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection_) != 0) return;
  if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return;
  const xcb_window_t root = screens.data->root;
  window_ = xcb_generate_id(connection_);
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root, -10, -10, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  xcb_flush(connection_);
}

ClipboardConnection::~ClipboardConnection() {
  if (connection_ != nullptr) xcb_disconnect(connection_);
  for (int fd : wakePipe_)
    if (fd >= 0) close(fd);
}

bool ClipboardConnection::Usable() const {
  return connection_ != nullptr && xcb_connection_has_error(connection_) == 0 && window_ != 0 && wakePipe_[0] >= 0;
}

xcb_atom_t ClipboardConnection::Atom(std::string_view name) {
  const auto found = atoms_.find(name);
  if (found != atoms_.end()) return found->second;
  if (!Usable() || name.size() > 0xFFFF) return 0;
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  if (reply == nullptr) return 0;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  atoms_.emplace(std::string(name), atom);
  names_.emplace(atom, std::string(name));
  return atom;
}

std::vector<std::string> ClipboardConnection::AtomNames(const std::vector<xcb_atom_t>& atoms) {
  std::vector<std::string> names(atoms.size());
  std::vector<std::pair<std::size_t, xcb_get_atom_name_cookie_t>> asked;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const auto known = names_.find(atoms[i]);
    if (known != names_.end()) names[i] = known->second;
    else if (atoms[i] != 0 && Usable()) asked.emplace_back(i, xcb_get_atom_name(connection_, atoms[i]));
  }
  for (const auto& [index, cookie] : asked) {
    xcb_get_atom_name_reply_t* reply = xcb_get_atom_name_reply(connection_, cookie, nullptr);
    if (reply == nullptr) continue;
    std::string name(xcb_get_atom_name_name(reply), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply)));
    std::free(reply);
    names_.emplace(atoms[index], name);
    atoms_.emplace(name, atoms[index]);
    names[index] = std::move(name);
  }
  return names;
}

XcbEvent ClipboardConnection::Next(int timeoutMs) {
  if (!kept_.empty()) {
    XcbEvent event = std::move(kept_.front());
    kept_.pop_front();
    return event;
  }
  if (!Usable()) return nullptr;
  if (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) return XcbEvent(event);
  pollfd watch[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
  if (poll(watch, 2, timeoutMs) <= 0) return nullptr;
  if ((watch[1].revents & POLLIN) != 0) {
    char drained[64];
    while (read(wakePipe_[0], drained, sizeof drained) > 0) {
    }
    return nullptr;
  }
  return XcbEvent(xcb_poll_for_event(connection_));
}

void ClipboardConnection::Wake() {
  if (wakePipe_[1] < 0) return;
  const char byte = 1;
  [[maybe_unused]] const auto written = write(wakePipe_[1], &byte, 1);
}

xcb_timestamp_t ClipboardConnection::ServerTime() {
  const xcb_atom_t stamp = Atom("_TANDREL_TIMESTAMP");
  if (stamp == 0) return 0;
  // Appending nothing to a property changes nothing but makes the server say when.
  xcb_change_property(connection_, XCB_PROP_MODE_APPEND, window_, stamp, XCB_ATOM_INTEGER, 32, 0, nullptr);
  xcb_flush(connection_);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::deque<XcbEvent> others;
  xcb_timestamp_t time = 0;
  while (time == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Usable()) break;
    xcb_generic_event_t* raw = xcb_poll_for_event(connection_);
    if (raw == nullptr) {
      pollfd watch{xcb_get_file_descriptor(connection_), POLLIN, 0};
      poll(&watch, 1, static_cast<int>(left.count()));
      continue;
    }
    XcbEvent event(raw);
    const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(raw);
    if ((raw->response_type & 0x7F) == XCB_PROPERTY_NOTIFY && property->window == window_ && property->atom == stamp)
      time = property->time;
    else
      others.push_back(std::move(event));
  }
  for (XcbEvent& event : others) kept_.push_back(std::move(event));
  return time;
}

}  // namespace tandrel::platform::linux_desktop
