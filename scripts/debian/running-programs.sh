# Shared by the maintainer scripts (package.sh puts a copy at the top of
# each): find and stop the processes that run this package's programs.
#
# They run as root on users' machines, so a process is ours only when its
# /proc/PID/exe names one of the package's files exactly (" (deleted)" after
# an upgrade or removal replaced it): never by name, a user may run anything
# called orvik-*. Nothing running is the common case and fine.

ORVIK_MANAGER=/usr/bin/orvik-sysextd

# The package's programs, one a line: its ELF files, listed by package.sh
# when it builds the package (in place of the marker below).
orvik_program_files() {
  cat <<'ORVIK_PROGRAMS'
#ORVIK_PROGRAM_LIST#
ORVIK_PROGRAMS
}

# The program a process runs, without " (deleted)"; empty if it is gone or
# not readable.
orvik_exe_of() {
  exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 0
  printf '%s\n' "${exe% (deleted)}"
}

# PIDs (one a line) of processes running one of the files on stdin.
orvik_pids_running() {
  files=$(cat)
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [ "$pid" != "$$" ] || continue
    exe=$(orvik_exe_of "$pid")
    [ -n "$exe" ] || continue
    if printf '%s\n' "$files" | grep -qxF -- "$exe"; then
      echo "$pid"
    fi
  done
}

# Sends $1 to each PID in $2.. that still runs one of the package's files
# (checked again right before: a PID may have ended and been reused).
orvik_signal() {
  sig=$1
  shift
  files=$(orvik_program_files)
  for pid in "$@"; do
    exe=$(orvik_exe_of "$pid")
    [ -n "$exe" ] || continue
    if printf '%s\n' "$files" | grep -qxF -- "$exe"; then
      kill "-$sig" "$pid" 2>/dev/null || true
    fi
  done
}

# Waits up to $1 seconds for the PIDs in $2.. to end; prints those left.
orvik_wait_gone() {
  tries=$(($1 * 10))
  shift
  while :; do
    left=""
    for pid in "$@"; do
      [ -d "/proc/$pid" ] && [ -n "$(orvik_exe_of "$pid")" ] && left="$left $pid"
    done
    if [ -z "$left" ] || [ "$tries" -le 0 ]; then
      break
    fi
    tries=$((tries - 1))
    sleep 0.1
  done
  # shellcheck disable=SC2086 # one line of PIDs, without the leading blank
  echo $left
}

# Stops every process running a program of the package: the managers first
# (each stops its users' camera extensions and their sandboxes), then the
# rest; SIGKILL for what ignores SIGTERM for 10 s.
orvik_stop_all() {
  managers=$(echo "$ORVIK_MANAGER" | orvik_pids_running)
  others=$(orvik_program_files | orvik_pids_running)
  [ -n "$managers$others" ] || return 0
  for pid in $others; do
    echo "quorvane-camera-orvik: stopping $(orvik_exe_of "$pid") (pid $pid, user $(stat -c %U "/proc/$pid" 2>/dev/null))"
  done
  # shellcheck disable=SC2086
  orvik_signal TERM $managers
  # shellcheck disable=SC2086
  left=$(orvik_wait_gone 10 $managers)
  # shellcheck disable=SC2086
  orvik_signal TERM $others
  # shellcheck disable=SC2086
  left="$left $(orvik_wait_gone 10 $others)"
  # shellcheck disable=SC2086
  [ -z "${left# }" ] || orvik_signal KILL $left
}
