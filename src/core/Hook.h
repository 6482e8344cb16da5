// Subsystems reach each other through hooks (std::function members) that may be unset;
// an unset hook does nothing.
#pragma once

#include <functional>
#include <utility>

namespace tandrel::core {

template <typename F, typename... Args>
void Call(const F& hook, Args&&... args) {
  if (hook) hook(std::forward<Args>(args)...);
}

// Runs `work` through an entry-point hook (which shows what the work changed), or as it
// is when the hook is unset.
template <typename Hook, typename Work>
void RunAsEntryPoint(const Hook& entryPoint, const Work& work) {
  if (entryPoint)
    entryPoint(work);
  else
    work();
}

}  // namespace tandrel::core
