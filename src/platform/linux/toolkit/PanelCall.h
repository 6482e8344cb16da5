// Reports one user action to the logic, when the logic listens for it.
#pragma once

#include <utility>

namespace tandrel::platform::linux_desktop {

template <typename Handler, typename... Arguments>
void Call(const Handler& handler, Arguments&&... arguments) {
  if (handler) handler(std::forward<Arguments>(arguments)...);
}

}  // namespace tandrel::platform::linux_desktop
