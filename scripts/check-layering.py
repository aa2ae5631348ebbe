#!/usr/bin/env python3
"""Fails when a library's includes or CMake links break the allowed
dependencies that CONTRIBUTING.md states ("Dependencies" table).

Every source file and CMakeLists.txt of a component is read: an include of
another component's header, or a link to another component's library, must
be allowed by the table below (the same table as CONTRIBUTING.md's). Tests,
benchmarks and fuzz targets may use anything and are not read.

Usage: scripts/check-layering.py [--list]   (--list prints the components)
"""

import os
import re
import sys

# Folder -> component; the longest matching folder wins.
COMPONENTS = {
    "platform/log": "log",
    "platform/foundation": "foundation",
    "platform/media": "media",
    "platform/dispatch": "dispatch",
    "platform/graphics": "graphics",
    "platform/display": "display",
    "platform/pipewire": "pipewire",
    "platform/capture-auth": "capture-auth",
    "platform/cmio/wire": "cmio-wire",
    "platform/cmio/extension": "cmio-extension",
    "platform/cmio/client": "cmio-client",
    "platform/cmio/service": "cmio-service",
    "platform/sysext": "sysext",
    "platform/sysext/daemon": "sysext-daemon",
    "platform/sysext/approval_prompt": "sysext-approval-prompt",
    "platform/camera-gate": "camera-gate",
    "shared": "shared",
    "camera-extension": "camera-extension",
    "host-app": "host-app",
    "tools": "tools",
}

BASE = {"log", "foundation", "media", "dispatch"}
PLATFORM = {c for f, c in COMPONENTS.items() if f.startswith("platform/")}

# What each component may use besides itself. Keep in step with the table
# in CONTRIBUTING.md.
ALLOWED = {
    "log": set(),
    "foundation": set(),
    "media": {"foundation", "log"},
    "dispatch": {"media", "foundation", "log"},
    "graphics": BASE,
    "display": BASE,
    "pipewire": BASE,
    "capture-auth": BASE,
    "cmio-wire": BASE,
    "cmio-extension": BASE | {"cmio-wire"},
    "cmio-client": BASE | {"cmio-wire"},
    "cmio-service": BASE | {"cmio-wire", "cmio-extension"},
    "sysext": BASE,
    "sysext-daemon": BASE | {"sysext"},
    "sysext-approval-prompt": BASE | {"sysext", "display"},
    "camera-gate": BASE | {"cmio-client", "cmio-wire", "pipewire"},
    "shared": BASE,
    "camera-extension": PLATFORM | {"shared"},
    "host-app": PLATFORM | {"shared"},
    "tools": PLATFORM | {"shared"},
}

# Known breaches, each with why it is still there. An entry names the file
# (or CMakeLists.txt target) and what it may reach; anything else of the same
# kind fails. Remove an entry with the breach.
EXCEPTIONS = {
    # The extension manager finds its socket in the camera service's runtime
    # folder (cmio/wire/runtime_dir.*) and serves it with the wire's socket
    # server; both belong in the shared base, whose move waits for the
    # runtime folder's new layout.
    ("platform/sysext/sysext_paths.cpp", "platform/cmio/wire/runtime_dir.h"),
    ("platform/sysext/manager_connection.cpp", "platform/cmio/wire/runtime_dir.h"),
    ("platform/sysext/daemon/extension_launcher.cpp", "platform/cmio/wire/runtime_dir.h"),
    ("platform/sysext/daemon/manager_service.cpp", "platform/cmio/wire/runtime_dir.h"),
    ("platform/sysext/daemon/manager_clients.h", "platform/cmio/wire/socket_server.h"),
    # The manager takes the camera claims of an extension's room outside its
    # sandbox, in the scheme the camera service's clients check
    # (cmio/wire/camera_claims.*); it moves to the shared base with the
    # runtime folder.
    ("platform/sysext/daemon/room_claims.cpp", "platform/cmio/wire/camera_claims.h"),
    ("platform/sysext/daemon/room_claims.cpp", "platform/cmio/wire/runtime_dir.h"),
    ("platform/sysext/daemon/claim_record.cpp", "platform/cmio/wire/camera_claims.h"),
    ("link:platform_sysext", "platform_cmio_wire"),
    ("link:platform_sysext_daemon", "platform_cmio_wire"),
    # orvik-feed's pattern feeder pushes frames through the application's
    # frame pusher; it belongs in the platform's client library.
    ("tools/feed/pattern_feeder.cpp", "host-app/frame_pusher.h"),
    ("link:orvik-feed", "orvik_frame_pusher"),
}

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
ADD_TARGET = re.compile(r"\badd_(?:library|executable)\(\s*([A-Za-z0-9_.+-]+)")
LINK = re.compile(r"\btarget_link_libraries\(\s*([A-Za-z0-9_.+-]+)([^)]*)\)", re.DOTALL)
CMAKE_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE"}


def component_of(path):
    best = None
    for folder, component in COMPONENTS.items():
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best[0]):
                best = (folder, component)
    return best[1] if best else None


def walk(root):
    for folder in sorted({f.split("/")[0] for f in COMPONENTS}):
        for directory, dirs, files in os.walk(os.path.join(root, folder)):
            dirs.sort()
            for name in sorted(files):
                yield os.path.relpath(os.path.join(directory, name), root)


def main():
    root = os.path.normpath(os.path.join(os.path.dirname(__file__), ".."))
    if "--list" in sys.argv:
        for folder, component in sorted(COMPONENTS.items()):
            print(f"{folder}: {component} may use {', '.join(sorted(ALLOWED[component])) or '-'}")
        return 0
    problems = []
    used_exceptions = set()
    targets = {}  # CMake target -> component
    links = []  # (cmake file, target, linked items)

    for path in walk(root):
        component = component_of(path)
        if component is None:
            continue
        text = open(os.path.join(root, path), encoding="utf-8", errors="replace").read()
        if path.endswith("CMakeLists.txt"):
            for target in ADD_TARGET.findall(text):
                targets[target] = component
            for target, items in LINK.findall(text):
                links.append((path, target, items.split()))
            continue
        if not path.endswith(SOURCE_SUFFIXES):
            continue
        for header in INCLUDE.findall(text):
            used = component_of(header)
            if used is None or used == component or used in ALLOWED[component]:
                continue
            if (path, header) in EXCEPTIONS:
                used_exceptions.add((path, header))
                continue
            problems.append(f"{path}: includes {header} ({component} may not use {used})")

    for path, target, items in links:
        component = targets.get(target, component_of(path))
        for item in items:
            used = targets.get(item)
            if item in CMAKE_KEYWORDS or used is None or used == component:
                continue
            if used in ALLOWED[component]:
                continue
            if (f"link:{target}", item) in EXCEPTIONS:
                used_exceptions.add((f"link:{target}", item))
                continue
            problems.append(f"{path}: {target} links {item} ({component} may not use {used})")

    # Not a failure: the work that removes a breach and the removal of its
    # entry may land apart.
    for stale in sorted(EXCEPTIONS - used_exceptions):
        print(f"layering: note: exception no longer needed: {stale}")

    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"layering: {len(problems)} problem(s); CONTRIBUTING.md has the table",
              file=sys.stderr)
        return 1
    print("layering: clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
