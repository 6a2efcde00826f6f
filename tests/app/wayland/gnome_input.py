#!/usr/bin/python3
# The pointer and keyboard of a headless GNOME Shell, through mutter's RemoteDesktop interface, and
# its monitor's scale, through mutter's DisplayConfig.
#
#   gnome_input.py scale S     sets the one monitor's scale (for the rest of the session)
#   gnome_input.py             reads commands, one a line, and answers each with "ok":
#                                move X Y      pointer to (X, Y), in the desktop's logical pixels
#                                press, release   the left button
#                                key NAME      presses and releases a key (Tab, Left, Return, Escape...)
#                                await METHOD  waits (up to 20 s) until a portal backend is asked METHOD
#                                              (AccessDialog, Screenshot) or GNOME Shell is asked for a
#                                              picture (Shell.Screenshot), counting from the last await,
#                                              then gives its dialog a moment to come up and take the keys
#                                calls METHOD  answers how often a backend has been asked METHOD
# Prints "ready" once the session is started.
import sys
import threading
import time

from gi.repository import Gio, GLib

MUTTER = "org.gnome.Mutter"
KEYSYMS = {"Tab": 0xFF09, "Return": 0xFF0D, "Left": 0xFF51, "Right": 0xFF53, "Escape": 0xFF1B, "space": 0x20,
           "Shift_L": 0xFFE1}
LEFT_BUTTON = 0x110  # BTN_LEFT
PORTAL_CALLS = "type='method_call',path='/org/freedesktop/portal/desktop'"
# The GNOME backend's own dialog has GNOME Shell take the picture once the dialog is out of the way.
SHELL_SCREENSHOTS = "type='method_call',path='/org/gnome/Shell/Screenshot'"


def proxy(bus, name, path, interface):
    return Gio.DBusProxy.new_sync(bus, Gio.DBusProxyFlags.DO_NOT_LOAD_PROPERTIES, None, name, path, interface, None)


def display_config(bus):
    return proxy(bus, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                 "org.gnome.Mutter.DisplayConfig")


def set_scale(bus, scale):
    config = display_config(bus)
    serial, monitors, _, _ = config.call_sync("GetCurrentState", None, 0, 5000, None).unpack()
    (connector, _, _, _), modes, _ = monitors[0]
    current = next(mode for mode in modes if mode[6].get("is-current"))
    if not any(abs(s - scale) < 1e-6 for s in current[5]):
        sys.exit("scale %s is not among the monitor's scales %s" % (scale, current[5]))
    logical = [(0, 0, scale, 0, True, [(connector, current[0], {})])]
    config.call_sync("ApplyMonitorsConfig", GLib.Variant("(uua(iiduba(ssa{sv}))a{sv})", (serial, 1, logical, {})),
                     0, 5000, None)


class Input:
    def __init__(self, bus):
        desktop = proxy(bus, MUTTER + ".RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop", MUTTER + ".RemoteDesktop")
        (path,) = desktop.call_sync("CreateSession", None, 0, 5000, None).unpack()
        self.session = proxy(bus, MUTTER + ".RemoteDesktop", path, MUTTER + ".RemoteDesktop.Session")
        self.call("Start")
        self.x = self.y = 0.0
        # Absolute motion needs a screen cast stream, and that needs PipeWire; a relative motion far
        # past the top-left corner, where the pointer stops, gives a known place to count from.
        self.call("NotifyPointerMotionRelative", "(dd)", (-100000.0, -100000.0))
        # Mutter makes the session's keyboard at its first key, and until then the seat has none: no
        # program has the keyboard's focus, nor, with it, the clipboard. A lone Shift does nothing.
        self.key("Shift_L")

    def call(self, method, signature=None, values=None):
        parameters = GLib.Variant(signature, values) if signature else None
        self.session.call_sync(method, parameters, 0, 5000, None)

    def move(self, x, y):
        self.call("NotifyPointerMotionRelative", "(dd)", (x - self.x, y - self.y))
        self.x, self.y = x, y

    def button(self, pressed):
        self.call("NotifyPointerButton", "(ib)", (LEFT_BUTTON, pressed))

    def key(self, name):
        for pressed in (True, False):
            self.call("NotifyKeyboardKeysym", "(ub)", (KEYSYMS[name], pressed))


class BackendCalls:
    """The method calls the desktop portal makes to its backends, seen on the bus."""

    def __init__(self, bus):
        self.bus = bus  # closed when collected
        self.seen = []
        self.used = 0
        self.changed = threading.Condition()
        bus.add_filter(self.filter)
        # A connection of its own: once a monitor, it may send nothing more.
        bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                      "BecomeMonitor", GLib.Variant("(asu)", ([PORTAL_CALLS, SHELL_SCREENSHOTS], 0)),
                      None, 0, 5000, None)

    def filter(self, connection, message, incoming):
        if not incoming or message.get_message_type() != Gio.DBusMessageType.METHOD_CALL:
            return message
        interface = message.get_interface() or ""
        if interface.startswith("org.freedesktop.impl.portal.") or interface == "org.gnome.Shell.Screenshot":
            name = message.get_member()
            if interface == "org.gnome.Shell.Screenshot":
                name = "Shell." + name
            with self.changed:
                self.seen.append(name)
                self.changed.notify_all()
        # Left to GDBus, a call it sees would be answered, and a monitor that sends is cut off.
        return None

    def wait(self, method):
        deadline = time.monotonic() + 20
        with self.changed:
            while True:
                for i in range(self.used, len(self.seen)):
                    if self.seen[i] == method:
                        self.used = i + 1
                        return True
                if not self.changed.wait(max(0, deadline - time.monotonic())):
                    return False

    def count(self, method):
        with self.changed:
            return self.seen.count(method)


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    if len(sys.argv) == 3 and sys.argv[1] == "scale":
        set_scale(bus, float(sys.argv[2]))
        return
    calls = BackendCalls(Gio.DBusConnection.new_for_address_sync(
        Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None),
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None))
    device = Input(bus)
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if words[:1] == ["move"]:
            device.move(float(words[1]), float(words[2]))
        elif words == ["press"] or words == ["release"]:
            device.button(words[0] == "press")
        elif words[:1] == ["key"]:
            device.key(words[1])
        elif words[:1] == ["calls"]:
            print(calls.count(words[1]), flush=True)
            continue
        elif words[:1] == ["await"]:
            if not calls.wait(words[1]):
                print("no " + words[1], flush=True)
                continue
            # The call comes before its dialog is drawn and focused.
            time.sleep(0.8)
        else:
            print("unknown command: " + line.strip(), flush=True)
            continue
        print("ok", flush=True)


if __name__ == "__main__":
    main()
