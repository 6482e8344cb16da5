// The user's autostart entry: a desktop entry in the XDG autostart folder
// (`<config home>/autostart/tandrel.desktop`) that starts Tandrel with --hidden when the
// user logs in, so it waits behind its notification icon.
//
// Reads and writes one small file in the user's own configuration folder, as saving the
// settings does; nothing here is kept between calls.
#pragma once

#include <string>

namespace tandrel::app {

class Autostart {
 public:
  // `configHome`: the user's configuration folder ($XDG_CONFIG_HOME or ~/.config).
  // `program`: the absolute path of the executable the entry starts.
  Autostart(std::string configHome, std::string program);

  std::string EntryPath() const;
  // The entry is there and not switched off. Desktops switch an entry off, rather than
  // delete it, with Hidden=true or X-GNOME-Autostart-enabled=false.
  bool Enabled() const;
  // Writes the entry, replacing what is there. False with the reason when it cannot.
  bool Enable(std::string& error) const;
  // Removes the entry; an entry that is not there is no error.
  bool Disable(std::string& error) const;

  // The entry's text for `program`.
  static std::string EntryText(const std::string& program);
  // `program` as the Exec key's command: quoted and escaped where it holds a character
  // the desktop entry format reserves.
  static std::string ExecCommand(const std::string& program);

 private:
  std::string configHome_;
  std::string program_;
};

}  // namespace tandrel::app
