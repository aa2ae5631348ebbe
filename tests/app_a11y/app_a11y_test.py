#!/usr/bin/env python3
"""The application's window as a screen reader finds it.

    app_a11y_test.py APP_BINARY APP_BUNDLE_ID

The real application under Xvfb, in a private desktop session of its own: a
session bus, the accessibility bus that at-spi-bus-launcher runs (started on
demand through the session bus, as on a desktop) and the registry on it. The
test turns the screen reader flag on, as a screen reader does, and reads the
tree through AT-SPI (pyatspi):
  - the three buttons, by name and role, and no other (the window's hidden
    measuring helpers stay out of the tree);
  - the counters, as text a screen reader can read;
  - the log, as read-only text, whose last line is the one the application
    wrote after "Push frames" was pressed through the tree (camera access is
    denied beforehand, so the press writes one line and starts nothing).
Every process the session started (the bus, the launcher and its bus, the
registry, anything they start) has ended when the test ends, or the test
fails. Exits 77 (skipped) only when Xvfb, the D-Bus daemon, the AT-SPI
services or pyatspi are not installed (scripts/packages-app.txt).
"""
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

STEP_SECONDS = 30  # each step's own deadline
SKIP = 77
PR_SET_CHILD_SUBREAPER = 36

APP, BUNDLE_ID = sys.argv[1], sys.argv[2]
DENIED = "Camera access denied: allow it in System Settings › Privacy & Security › Camera."
BUTTONS = ["Install camera", "Remove camera", "Push frames"]


class Failure(Exception):
    pass


def wait_for(what, check, seconds=STEP_SECONDS):
    """Calls check() until it gives something true; that, or Failure."""
    deadline = time.monotonic() + seconds
    last_error = None
    while time.monotonic() < deadline:
        try:
            result = check()
            if result:
                return result
        except Exception as error:  # the tree changes while it is read
            last_error = error
        time.sleep(0.1)
    raise Failure(f"timed out after {seconds} s waiting for {what}"
                  + (f" (last error: {last_error})" if last_error else ""))


def bus_launcher():
    """at-spi-bus-launcher, as the session bus would start it."""
    for folder in ("/usr/share/dbus-1/services", "/usr/local/share/dbus-1/services"):
        try:
            with open(os.path.join(folder, "org.a11y.Bus.service")) as f:
                for line in f:
                    if line.startswith("Exec="):
                        return line[len("Exec="):].split()[0]
        except OSError:
            pass
    return None


def missing_parts():
    missing = [name for name in ("Xvfb", "dbus-daemon") if shutil.which(name) is None]
    if bus_launcher() is None:
        missing.append("at-spi-bus-launcher (at-spi2-core)")
    try:
        import pyatspi  # noqa: F401 (only whether it loads)
    except ImportError:
        missing.append("pyatspi (python3-pyatspi, for " + sys.executable + ")")
    return missing


def children_of(pid):
    """Processes whose parent is pid (here: what we started, and orphans
    of it, which come to us as the subreaper)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid ...: comm may hold spaces and parentheses.
        name = stat[stat.find("(") + 1:stat.rfind(")")]
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append((int(entry), name))
    return found


class Session:
    """The private desktop session and everything started in it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="orvik-a11y-")
        os.chmod(self.dir, 0o700)
        self.processes = []  # (name, Popen), ended in reverse order
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "DISPLAY",
                                 "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                                 "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "QT_ACCESSIBILITY")}
        for name, sub in (("XDG_RUNTIME_DIR", "runtime"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"),
                          ("XDG_DATA_HOME", "data"), ("HOME", "home"),
                          ("CMIO_RUNTIME_DIR", "cmio")):
            path = os.path.join(self.dir, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            self.env[name] = path

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self, name, argv, pass_fds=()):
        log = open(self.path(name + ".log"), "wb")
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                   env=self.env, pass_fds=pass_fds)
        log.close()
        self.processes.append((name, process))
        return process

    def start_reporting(self, name, argv, option):
        """Starts a program that writes one line (a display, an address) to
        the descriptor given with `option`; that line."""
        read_end, write_end = os.pipe()
        try:
            process = self.start(name, argv + [option + str(write_end)], pass_fds=(write_end,))
        finally:
            os.close(write_end)
        line = b""
        with os.fdopen(read_end, "rb") as reader:
            while not line.endswith(b"\n"):
                chunk = reader.read1(256)
                if not chunk:
                    raise Failure(f"{name} ended before it said where it is: "
                                  f"status {process.wait()}\n{self.log(name)}")
                line += chunk
        return line.decode().strip()

    def log(self, name):
        try:
            with open(self.path(name + ".log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def end(self):
        """Ends what it started, then waits for everything started on its
        behalf; what is still running then is ended and named."""
        for name, process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        def reap():
            while True:
                try:
                    pid, _ = os.waitpid(-1, os.WNOHANG)
                except ChildProcessError:
                    return
                if pid == 0:
                    return

        deadline = time.monotonic() + 10
        while True:
            reap()
            left = children_of(os.getpid())
            if not left or time.monotonic() >= deadline:
                break
            time.sleep(0.1)
        # Killing one can orphan its own children to us: until none is left.
        killed = []
        while left:
            for pid, name in left:
                os.kill(pid, signal.SIGKILL)
                killed.append((pid, name))
            time.sleep(0.1)
            reap()
            left = children_of(os.getpid())
        shutil.rmtree(self.dir, ignore_errors=True)
        return killed


def text_of(accessible):
    text = accessible.queryText()
    return text.getText(0, text.characterCount)


def lines_of(text):
    # Paragraphs come as U+2029 from Qt's text document.
    return [line for line in text.replace("\u2029", "\n").split("\n") if line]


def run(session):
    display = session.start_reporting(
        "xvfb", ["Xvfb", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset",
                 "-displayfd"], "")
    session.env["DISPLAY"] = ":" + display
    address = session.start_reporting(
        "session-bus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                        "--address=unix:path=" + session.path("bus")], "--print-address=")
    session.env["DBUS_SESSION_BUS_ADDRESS"] = address
    # This process reads the tree in the same session.
    os.environ.clear()
    os.environ.update(session.env)

    from gi.repository import Gio, GLib
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    # A screen reader says it runs (the bus launcher is started for it).
    bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                  GLib.Variant("(ssv)", ("org.a11y.Status", "ScreenReaderEnabled",
                                         GLib.Variant("b", True))),
                  None, Gio.DBusCallFlags.NONE, 20000, None)
    bus.close_sync(None)

    # Camera access denied beforehand: "Push frames" only writes a line.
    store = os.path.join(session.env["XDG_CONFIG_HOME"], "orvik", "camera-access.json")
    os.makedirs(os.path.dirname(store), mode=0o700)
    with open(store, "w") as f:
        json.dump({"version": 1, "applications": {BUNDLE_ID: {"video": "denied"}}}, f)

    app = session.start("app", [APP])
    import pyatspi

    def app_frame():
        if app.poll() is not None:
            raise Failure(f"the application ended: status {app.returncode}\n{session.log('app')}")
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            application = desktop.getChildAtIndex(i)
            if application is None:
                continue
            application.clear_cache()
            for j in range(application.childCount):
                frame = application.getChildAtIndex(j)
                if frame is not None and frame.name == "Quorvane Camera Orvik":
                    return frame
        return None

    def tree(frame):
        """Every object under the frame: (accessible, role name, name, showing)."""
        found = []

        def visit(node):
            for i in range(node.childCount):
                child = node.getChildAtIndex(i)
                if child is None:
                    continue
                found.append((child, child.getRoleName(), child.name,
                              child.getState().contains(pyatspi.STATE_SHOWING)))
                visit(child)
        visit(frame)
        return found

    def one(nodes, role, name):
        matches = [node for node in nodes if node[1] == role and node[2] == name]
        if len(matches) != 1:
            raise Failure(f"{len(matches)} objects with role {role!r} and name {name!r}; "
                          f"the tree: {[(n[1], n[2], n[3]) for n in nodes]}")
        return matches[0][0]

    frame = wait_for("the window in the accessibility tree", app_frame)
    # Complete once the log is in it (or the deadline says what is there).
    try:
        nodes = wait_for("the window's contents",
                         lambda: (lambda t: t if any(n[2] == "Log" for n in t) else None)(
                             tree(frame)), seconds=STEP_SECONDS)
    except Failure:
        nodes = tree(frame)

    buttons = [(n[2], n[3]) for n in nodes if n[1] == "push button"]
    if buttons != [(name, True) for name in BUTTONS]:
        raise Failure(f"push buttons (name, showing) {buttons}, expected the three shown: "
                      f"{BUTTONS}")

    def check_read_only(accessible, what):
        states = accessible.getState()
        if (not states.contains(pyatspi.STATE_SHOWING)
                or not states.contains(pyatspi.STATE_READ_ONLY)
                or states.contains(pyatspi.STATE_EDITABLE)):
            raise Failure(f"{what} is not shown as read-only text: "
                          f"{[str(state) for state in states.getStates()]}")

    counters = one(nodes, "text", "Frame counters")
    check_read_only(counters, "the counters")
    if text_of(counters) != "pushed 0, queue full 0":
        raise Failure(f"the counters read {text_of(counters)!r}")

    log = one(nodes, "text", "Log")
    check_read_only(log, "the log")

    # "Push frames" through the tree, twice: the last line is the second.
    push = one(nodes, "push button", "Push frames")
    actions = push.queryAction()
    press = [i for i in range(actions.nActions) if actions.getName(i) == "Press"]
    if not press:
        raise Failure(f"'Push frames' has no Press action: "
                      f"{[actions.getName(i) for i in range(actions.nActions)]}")
    for count in (1, 2):
        actions.doAction(press[0])
        lines = wait_for(f"line {count} in the log as the screen reader reads it",
                         lambda: (lambda ls: ls if len(ls) == count else None)(
                             lines_of(text_of(log))))
    if not lines[-1].endswith("  " + DENIED):
        raise Failure(f"the log's last line reads {lines[-1]!r}")
    if text_of(counters) != "pushed 0, queue full 0":
        raise Failure(f"the counters read {text_of(counters)!r}")
    print(f"read: buttons {BUTTONS}, counters {text_of(counters)!r}, "
          f"log's last line {lines[-1]!r}")


def main():
    missing = missing_parts()
    if missing:
        print("skipped: needs " + ", ".join(missing) + " (scripts/packages-app.txt)")
        return SKIP
    # Services the buses start on their own come to this process when their
    # parents let go of them, so that it can see them end.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print(f"prctl(PR_SET_CHILD_SUBREAPER): {os.strerror(ctypes.get_errno())}")
        return 1
    session = Session()
    status = 0
    try:
        run(session)
    except Failure as failure:
        print(f"FAILED: {failure}")
        for name in ("app", "session-bus", "xvfb"):
            print(f"---- {name}.log\n{session.log(name)}")
        status = 1
    finally:
        left = session.end()
    if left:
        print("FAILED: still running when the test ended (now killed): "
              + ", ".join(f"{name} ({pid})" for pid, name in left))
        status = 1
    if status == 0:
        print("passed")
    return status


if __name__ == "__main__":
    sys.exit(main())
