"""The private desktop session the PipeWire tests in Python run the camera in.

A session bus, the permission store (host applications granted the camera),
pipewire and wireplumber (its portal access rules on), xdg-desktop-portal
with a stub backend, all in a temporary folder of their own; a small HTTP
server on 127.0.0.1 that serves a page and collects what it reports. Every
process started here ends with Session.close(), and the folder goes.
"""
import http.server
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import time

STEP_SECONDS = 20  # each step's own deadline
SKIP = 77

NODE_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pw_node.py")
NODE_NAME = "orvik.6F3C2B1A-9D84-4E27-B5C1-0A7E3D9F2C40"


class Failure(Exception):
    pass


def wait_for(what, check, seconds=STEP_SECONDS):
    """Calls check() until it gives something true; that, or Failure."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = check()
        if result:
            return result
        time.sleep(0.05)
    raise Failure(f"timed out after {seconds} s waiting for {what}")


class Session:
    """The private desktop session and everything started in it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="orvik-browser-")
        os.chmod(self.dir, 0o700)
        self.processes = []  # (name, Popen), ended in reverse order
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DBUS_SESSION_BUS_ADDRESS", "PIPEWIRE_REMOTE",
                                 "PIPEWIRE_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY")}
        for name, sub in (("XDG_RUNTIME_DIR", ""), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"),
                          ("XDG_DATA_HOME", "data"), ("HOME", "home"), ("CMIO_RUNTIME_DIR", "cmio")):
            path = os.path.join(self.dir, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            self.env[name] = path
        self.env["ORVIK_LOG"] = "pipewire"

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self, name, argv, **extra):
        log = open(self.path(name + ".log"), "wb")
        env = dict(self.env, **extra)
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                   env=env, start_new_session=True)
        self.processes.append((name, process))
        return process

    def log(self, name):
        try:
            with open(self.path(name + ".log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def run(self, argv, seconds=10):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=seconds)

    def end(self, process, seconds=5):
        """Ends one process we started, and its process group (Chromium's helpers)."""
        if process.poll() is None:
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                process.wait(seconds)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        else:
            try:  # helpers left in the group
                os.killpg(process.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass

    def bus_started_pids(self):
        """Services the bus started on its own (xdg-document-portal, at-spi, ...)."""
        pids = set()
        try:
            names = self.run(["gdbus", "call", "--session", "-d", "org.freedesktop.DBus",
                              "-o", "/org/freedesktop/DBus", "-m",
                              "org.freedesktop.DBus.ListNames"], 5).stdout
        except subprocess.SubprocessError:
            return pids
        ours = {p.pid for _, p in self.processes}
        for name in names.replace("(", "").replace(")", "").replace("[", "").replace("]", "").split(","):
            name = name.strip().strip("'")
            if not name or name.startswith(":") or name == "org.freedesktop.DBus":
                continue
            try:
                out = self.run(["gdbus", "call", "--session", "-d", "org.freedesktop.DBus",
                                "-o", "/org/freedesktop/DBus", "-m",
                                "org.freedesktop.DBus.GetConnectionUnixProcessID", name], 5).stdout
                pid = int(out.strip().strip("(),").split()[-1].rstrip(","))
            except (subprocess.SubprocessError, ValueError, IndexError):
                continue
            if pid not in ours and pid != os.getpid():
                pids.add(pid)
        return pids

    def close(self):
        extra = self.bus_started_pids() if "DBUS_SESSION_BUS_ADDRESS" in self.env else set()
        for _, process in reversed(self.processes):
            self.end(process)
        for pid in extra:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)


def start_desktop(s):
    # 1. The session bus.
    bus = s.path("bus")
    s.start("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                     f"--address=unix:path={bus}"])
    wait_for("the session bus", lambda: os.path.exists(bus))
    s.env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={bus}"

    # 2. The permission store, host applications granted the camera.
    s.start("permission-store", ["/usr/libexec/xdg-permission-store", "--replace"])

    def granted():
        r = s.run(["gdbus", "call", "--session", "-d", "org.freedesktop.impl.portal.PermissionStore",
                   "-o", "/org/freedesktop/impl/portal/PermissionStore", "-m",
                   "org.freedesktop.impl.portal.PermissionStore.SetPermission",
                   "devices", "true", "camera", "", "['yes']"])
        return r.returncode == 0
    wait_for("the camera permission to be stored", granted)

    # 3. pipewire, then wireplumber with its portal access rules on; no
    # Bluetooth, no hardware.
    for folder, text in (("main.lua.d", 'alsa_monitor.enabled = false\n'
                                        'v4l2_monitor.enabled = false\n'
                                        'libcamera_monitor.enabled = false\n'),
                         ("bluetooth.lua.d", 'bluez_monitor.enabled = false\n'
                                             'bluez_monitor.properties["with-logind"] = false\n')):
        d = os.path.join(s.env["XDG_CONFIG_HOME"], "wireplumber", folder)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "51-browser-test.lua"), "w") as f:
            f.write(text)
    s.start("pipewire", ["pipewire"])
    wait_for("pipewire", lambda: os.path.exists(s.path("pipewire-0")) and
             s.run(["pw-cli", "info", "0"]).returncode == 0)
    s.start("wireplumber", ["wireplumber"])
    wait_for("wireplumber", lambda: 'application.name = "WirePlumber"' in
             s.run(["pw-cli", "ls", "Client"]).stdout)

    # 4. The portal; a stub backend declares the Access interface, so the
    # portal exports the Camera interface without a display.
    portals = s.path("portals")
    os.makedirs(portals, exist_ok=True)
    with open(os.path.join(portals, "none.portal"), "w") as f:
        f.write("[portal]\nDBusName=org.example.NoSuchBackend\n"
                "Interfaces=org.freedesktop.impl.portal.Access;\nUseIn=none\n")
    s.start("portal", ["/usr/libexec/xdg-desktop-portal", "-r"], XDG_DESKTOP_PORTAL_DIR=portals)

    def portal_up():
        r = s.run(["gdbus", "introspect", "--session", "-d", "org.freedesktop.portal.Desktop",
                   "-o", "/org/freedesktop/portal/desktop"])
        return r.returncode == 0 and "org.freedesktop.portal.Camera" in r.stdout
    wait_for("the camera portal", portal_up)


def node_present(s):
    """The camera's node is in the graph with its formats (a browser that
    looks before they are there lists the camera with none, and a page's
    getUserMedia fails with NotFoundError)."""
    r = s.run([sys.executable, NODE_SCRIPT, NODE_NAME])
    return r.returncode == 0 and any(line.startswith("formats=") and len(line) > len("formats=")
                                     for line in r.stdout.splitlines())


class Reports(http.server.ThreadingHTTPServer):
    """Serves the page from 127.0.0.1 and collects what it reports; the answer
    to a report carries the next command queued for the page, if any."""

    def __init__(self, page_file):
        self.page_file = page_file
        self.reports = queue.Queue()
        self.commands = queue.Queue()
        super().__init__(("127.0.0.1", 0), Handler)

    def url(self, query=""):
        return f"http://127.0.0.1:{self.server_address[1]}/{query}"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(self.server.page_file, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0))
        try:
            self.server.reports.put(json.loads(self.rfile.read(length)))
        except ValueError:
            pass
        try:
            body = json.dumps(self.server.commands.get_nowait()).encode()
        except queue.Empty:
            body = b"{}"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Page:
    def __init__(self, server):
        self.server = server
        self.seen = []

    def command(self, what):
        """Sent to the page with the answer to its next report."""
        self.server.commands.put(what)

    def next(self, what, accept, seconds=STEP_SECONDS):
        """The first report from now on that accept() takes; errors fail at once."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                report = self.server.reports.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            self.seen.append(report)
            if report.get("event") == "error":
                raise Failure(f"the page failed: {report.get('message')}")
            if accept(report):
                return report
        raise Failure(f"timed out after {seconds} s waiting for the page to report {what}; "
                      f"its last reports: {self.seen[-5:]}")

    def all_of(self, checks, seconds=STEP_SECONDS):
        """Waits until every check (name -> accept) took some report from now on."""
        pending = dict(checks)

        def took_last(report):
            for name, accept in list(pending.items()):
                if accept(report):
                    del pending[name]
            return not pending
        try:
            self.next("all of them", took_last, seconds)
        except Failure as failure:
            if pending and "timed out" in str(failure):
                raise Failure(f"timed out after {seconds} s waiting for the page to report "
                              f"{', '.join(pending)}; its last reports: {self.seen[-5:]}")
            raise


