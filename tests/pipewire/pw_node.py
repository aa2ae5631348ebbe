#!/usr/bin/env python3
"""Prints what PipeWire's graph says of one node, for the PipeWire tests.

    pw_node.py NODE_NAME

Reads `pw-dump` and prints the node's properties as key=value lines, then
state=<state> and formats=<pixel formats of its EnumFormat params, in order>.
Exits 1 when no node has that name, 2 when pw-dump fails.
"""
import json
import subprocess
import sys


def main():
    name = sys.argv[1]
    try:
        dump = subprocess.run(["pw-dump", "-N"], capture_output=True, text=True, timeout=10)
        objects = json.loads(dump.stdout or "[]")
    except (subprocess.SubprocessError, ValueError) as error:
        print(f"pw-dump failed: {error}", file=sys.stderr)
        return 2
    for obj in objects:
        info = obj.get("info") or {}
        props = info.get("props") or {}
        if obj.get("type") != "PipeWire:Interface:Node" or props.get("node.name") != name:
            continue
        for key in sorted(props):
            print(f"{key}={props[key]}")
        print(f"state={info.get('state')}")
        formats = [p.get("format", "?") for p in (info.get("params") or {}).get("EnumFormat", [])]
        print("formats=" + ",".join(formats))
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
