#!/usr/bin/env python3
"""Prints what PipeWire's graph says of one node, for the PipeWire tests.

    pw_node.py NODE_NAME

Reads `pw-dump` and prints the node's properties as key=value lines, then
    state=<state>
    formats=<pixel format of each EnumFormat param, in order, comma-separated>
    modes=<each EnumFormat as "FORMAT WxH NUM/DENOM", in order, ';'-separated>
    colours=<the distinct colour descriptions of its EnumFormats, as
             "range R matrix M transfer T primaries P" (SPA enum values),
             ';'-separated>
Exits 1 when no node has that name, 2 when pw-dump fails.
"""
import json
import subprocess
import sys

# pw-dump 0.3.65 names the colour Ids (colorRange, colorMatrix, ...) through
# the table of SPA's basic types instead of their own enums, so their values
# come out as these names: turn them back into the numbers.
BASIC_TYPE_IDS = {"None": 1, "Bool": 2, "Id": 3, "Int": 4, "Long": 5, "Float": 6,
                  "Double": 7, "String": 8, "Bytes": 9, "Rectangle": 10, "Fraction": 11}


def colour_value(value):
    if isinstance(value, int):
        return value
    return BASIC_TYPE_IDS.get(value, value)


def describe(fmt):
    size = fmt.get("size") or {}
    rate = fmt.get("framerate") or {}
    mode = f"{fmt.get('format', '?')} {size.get('width')}x{size.get('height')} " \
           f"{rate.get('num')}/{rate.get('denom')}"
    colour = " ".join(f"{name} {colour_value(fmt.get(key))}" for name, key in
                      (("range", "colorRange"), ("matrix", "colorMatrix"),
                       ("transfer", "transferFunction"), ("primaries", "colorPrimaries")))
    return mode, colour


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
        enum_formats = (info.get("params") or {}).get("EnumFormat", [])
        print("formats=" + ",".join(p.get("format", "?") for p in enum_formats))
        described = [describe(p) for p in enum_formats]
        print("modes=" + ";".join(mode for mode, _ in described))
        colours = []
        for _, colour in described:
            if colour not in colours:
                colours.append(colour)
        print("colours=" + ";".join(colours))
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
