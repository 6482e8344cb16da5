// Subsystems reach each other through hooks (std::function members) that may be unset;
// an unset hook does nothing.
#pragma once

#include <utility>

namespace tandrel::core {

template <typename F, typename... Args>
void Call(const F& hook, Args&&... args) {
  if (hook) hook(std::forward<Args>(args)...);
}

}  // namespace tandrel::core
