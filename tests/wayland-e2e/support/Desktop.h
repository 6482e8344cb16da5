// tests/wayland-e2e/support/Desktop.h (portal27 commits it; copy this exact text into your branch
// too so you can build: identical files merge cleanly)
#pragma once
#include <memory>
#include <string>
#include <vector>
namespace tandrel::wayland_e2e {
class Desktop { public: virtual ~Desktop() = default;
  virtual std::string Name() const = 0;                       // "GNOME", "KDE"
  virtual std::vector<std::string> Environment() const = 0;   // NAME=value for programs of its session
  virtual int Width() const = 0; virtual int Height() const = 0;
  virtual int ConnectUserInput() = 0;                         // an EIS fd for the user's own devices, -1 on failure
};
std::unique_ptr<Desktop> StartGnome(int width, int height, std::string& error);
std::unique_ptr<Desktop> StartKde(int width, int height, std::string& error);
}
