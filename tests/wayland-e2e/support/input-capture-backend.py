#!/usr/bin/python3
# A desktop portal backend for input capture that answers without asking: it passes each call
# straight to mutter's own input-capture API, for the tests, where no one is there to press Allow.
#
#   input-capture-backend.py BUS_NAME
#
# It serves org.freedesktop.impl.portal.InputCapture at /org/freedesktop/portal/desktop under
# BUS_NAME on the session bus, and says "ready" on its standard output once it owns the name.
import sys

from gi.repository import Gio, GLib

MUTTER = "org.gnome.Mutter.InputCapture"
MUTTER_PATH = "/org/gnome/Mutter/InputCapture"
MUTTER_SESSION = "org.gnome.Mutter.InputCapture.Session"
PORTAL_PATH = "/org/freedesktop/portal/desktop"

INTERFACES = """
<node>
  <interface name="org.freedesktop.impl.portal.InputCapture">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="GetZones">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="SetPointerBarriers">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="aa{sv}" name="barriers" direction="in"/>
      <arg type="u" name="zone_set" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="Enable">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="Disable">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="Release">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="ConnectToEIS">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
    <signal name="Disabled">
      <arg type="o" name="session_handle"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="ZonesChanged">
      <arg type="o" name="session_handle"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <property name="SupportedCapabilities" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

NODE = Gio.DBusNodeInfo.new_for_xml(INTERFACES)
CAPTURE = NODE.lookup_interface("org.freedesktop.impl.portal.InputCapture")
SESSION = NODE.lookup_interface("org.freedesktop.impl.portal.Session")


class Session:
    """One portal session and the mutter session behind it."""

    def __init__(self, backend, handle, mutter_path):
        self.backend = backend
        self.handle = handle
        self.mutter_path = mutter_path
        self.barrier_ids = {}  # mutter's barrier id -> the id the application gave
        self.subscriptions = []
        self.registration = 0

    def Mutter(self, method, args=None, reply=None):
        return self.backend.bus.call_sync(MUTTER, self.mutter_path, MUTTER_SESSION, method, args,
                                          reply, Gio.DBusCallFlags.NONE, 5000, None)

    def Emit(self, name, options):
        self.backend.bus.emit_signal(None, PORTAL_PATH, CAPTURE.name, name,
                                     GLib.Variant("(oa{sv})", (self.handle, options)))

    def MutterSignal(self, _bus, _sender, _path, _interface, name, params):
        if name == "Activated":
            mutter_barrier, activation, position = params.unpack()
            options = {"activation_id": GLib.Variant("u", activation),
                       "cursor_position": GLib.Variant("(dd)", position)}
            if mutter_barrier in self.barrier_ids:
                options["barrier_id"] = GLib.Variant("u", self.barrier_ids[mutter_barrier])
            self.Emit("Activated", options)
        elif name == "Deactivated":
            self.Emit("Deactivated", {"activation_id": GLib.Variant("u", params.unpack()[0])})
        elif name == "Disabled":
            self.Emit("Disabled", {})
        elif name == "ZonesChanged":
            self.Emit("ZonesChanged", {})
        elif name == "Closed":
            self.Close(tell_mutter=False)

    def Close(self, tell_mutter=True):
        if tell_mutter:
            try:
                self.Mutter("Close")
            except GLib.Error:
                pass
        for subscription in self.subscriptions:
            self.backend.bus.signal_unsubscribe(subscription)
        self.subscriptions = []
        if self.registration:
            self.backend.bus.emit_signal(None, self.handle, SESSION.name, "Closed", None)
            self.backend.bus.unregister_object(self.registration)
            self.registration = 0
        self.backend.sessions.pop(self.handle, None)


class Backend:
    def __init__(self, bus):
        self.bus = bus
        self.sessions = {}

    def Session(self, handle):
        session = self.sessions.get(handle)
        if session is None:
            raise KeyError("no session " + handle)
        return session

    def CreateSession(self, handle, session_handle, app_id, parent_window, options):
        wanted = options.get("capabilities", 0)
        mutter_path = self.bus.call_sync(MUTTER, MUTTER_PATH, MUTTER, "CreateSession",
                                         GLib.Variant("(u)", (wanted,)), None,
                                         Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        session = Session(self, session_handle, mutter_path)
        for name in ("Activated", "Deactivated", "Disabled", "ZonesChanged", "Closed"):
            session.subscriptions.append(self.bus.signal_subscribe(
                MUTTER, MUTTER_SESSION, name, mutter_path, None, Gio.DBusSignalFlags.NONE,
                session.MutterSignal))
        session.registration = self.bus.register_object(
            session_handle, SESSION, self.SessionMethod(session), self.Property, None)
        self.sessions[session_handle] = session
        return 0, {"capabilities": GLib.Variant("u", wanted & 3),
                   "session_id": GLib.Variant("s", mutter_path)}

    def SessionMethod(self, session):
        def Method(_bus, _sender, _path, _interface, method, _params, invocation):
            session.Close()
            invocation.return_value(None)
        return Method

    def GetZones(self, handle, session_handle, app_id, options):
        serial, zones = self.Session(session_handle).Mutter("GetZones").unpack()
        return 0, {"zones": GLib.Variant("a(uuii)", zones), "zone_set": GLib.Variant("u", serial)}

    def SetPointerBarriers(self, handle, session_handle, app_id, options, barriers, zone_set):
        session = self.Session(session_handle)
        session.Mutter("ClearBarriers")
        session.barrier_ids = {}
        failed = []
        for barrier in barriers:
            wanted_id = barrier.get("barrier_id", 0)
            try:
                mutter_id = session.Mutter("AddBarrier", GLib.Variant(
                    "(u(iiii))", (zone_set, tuple(barrier["position"])))).unpack()[0]
                session.barrier_ids[mutter_id] = wanted_id
            except (GLib.Error, KeyError, TypeError):
                failed.append(wanted_id)
        return 0, {"failed_barriers": GLib.Variant("au", failed)}

    def Enable(self, session_handle, app_id, options):
        self.Session(session_handle).Mutter("Enable")
        return 0, {}

    def Disable(self, session_handle, app_id, options):
        self.Session(session_handle).Mutter("Disable")
        return 0, {}

    def Release(self, session_handle, app_id, options):
        passed = {}
        if "cursor_position" in options:
            passed["cursor_position"] = GLib.Variant("(dd)", tuple(options["cursor_position"]))
        self.Session(session_handle).Mutter("Release", GLib.Variant("(a{sv})", (passed,)))
        return 0, {}

    def Method(self, _bus, _sender, _path, _interface, method, params, invocation):
        try:
            if method == "ConnectToEIS":
                session = self.Session(params.unpack()[0])
                reply, fds = self.bus.call_with_unix_fd_list_sync(
                    MUTTER, session.mutter_path, MUTTER_SESSION, "ConnectToEIS", None, None,
                    Gio.DBusCallFlags.NONE, 5000, None, None)
                invocation.return_value_with_unix_fd_list(reply, fds)
                return
            response, results = getattr(self, method)(*params.unpack())
            invocation.return_value(GLib.Variant("(ua{sv})", (response, results)))
        except GLib.Error as error:
            invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", error.message)
        except (KeyError, TypeError, ValueError) as error:
            invocation.return_dbus_error("org.freedesktop.portal.Error.InvalidArgument", str(error))

    def Property(self, _bus, _sender, _path, interface, name):
        if name == "SupportedCapabilities":
            return GLib.Variant("u", 3)
        return GLib.Variant("u", 1)


def Main():
    name = sys.argv[1]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    backend = Backend(bus)
    bus.register_object(PORTAL_PATH, CAPTURE, backend.Method, backend.Property, None)
    loop = GLib.MainLoop()

    def Acquired(*_):
        print("ready", flush=True)

    # As the desktop's own backend does: when the portal that asked for the sessions goes
    # away, they are closed, so that none keeps the pointer captured behind it.
    def PortalOwnerChanged(_bus, _sender, _path, _interface, _name, params):
        portal, _old, new = params.unpack()
        if portal == "org.freedesktop.portal.Desktop" and not new:
            for session in list(backend.sessions.values()):
                session.Close()

    bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                         "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, PortalOwnerChanged)

    def Lost(*_):
        loop.quit()

    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, Acquired, Lost)
    loop.run()


if __name__ == "__main__":
    Main()
