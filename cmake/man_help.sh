#!/bin/sh
# What help2man reads for a manual page: the program's --help and --version
# (ORVIK_MAN_PROGRAM), shaped the way help2man understands them:
#   - the program is called by its page name (ORVIK_MAN_NAME: the launcher's
#     name quorvane-camera-orvik, not the bundle's executable), so the page's
#     title and footer carry that name;
#   - "usage:" and its indented continuation lines become "Usage:" and
#     "  or:" lines, which help2man sets one per line in SYNOPSIS (it runs
#     other lines together into one filled paragraph).
set -eu
program=$ORVIK_MAN_PROGRAM
name=$ORVIK_MAN_NAME
real=$(basename "$program")
"$program" "$@" 2>&1 | awk -v real="$real" -v name="$name" '
  function flush() { if (pending != "") print pending; pending = "" }
  { gsub(real, name) }
  NR == 1 && /^usage: / { sub(/^usage: /, "Usage: "); in_usage = 1; pending = $0; next }
  in_usage && $0 ~ "^ +" name "( |$)" { flush(); sub(/^ +/, "  or: "); pending = $0; next }
  # An indented line that goes on the usage line before it.
  in_usage && /^ +[^ ]/ { sub(/^ +/, " "); pending = pending $0; next }
  { flush(); in_usage = 0; print }
  END { flush() }
'
