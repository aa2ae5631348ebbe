#!/usr/bin/env bash
# A private PipeWire session for tests and demos on a machine without a
# desktop session (no D-Bus, no systemd): pipewire and wireplumber in a
# runtime folder of their own (mode 0700), wireplumber configured not to need
# a session bus. Nothing of the user's own session or home is touched.
#
#   pipewire-session.sh run [--] COMMAND [ARG...]
#       Starts a session in a fresh temporary folder, runs COMMAND in it
#       (XDG_RUNTIME_DIR points there), then ends the session and removes
#       the folder. Exits with COMMAND's status.
#   pipewire-session.sh start DIR
#       Starts a session whose runtime folder is DIR (created when missing,
#       made mode 0700) and returns once wireplumber is up. The daemons keep
#       running until `stop`, or until the process that ran `start` ends
#       (a test killed on a time-out leaves nothing behind); their logs and
#       pids stay in DIR/.session/.
#   pipewire-session.sh stop DIR
#       Ends the session started in DIR and removes DIR/.session/ (DIR stays:
#       a restart can use it again).
#
# Example: scripts/pipewire-session.sh run -- sh -c 'build/release/camera-extension/QuorvaneOrvikCamera & sleep 2; pw-dump'
set -euo pipefail

die() { echo "pipewire-session: $*" >&2; exit 1; }

# Daemons get this long to come up or to end before the script gives up.
readonly DEADLINE_SECONDS=10

write_config() {
    local state=$1
    mkdir -p "$state/config/wireplumber/main.lua.d" "$state/config/wireplumber/bluetooth.lua.d" \
             "$state/state" "$state/cache"
    # Sorted before 90-enable-all.lua, which reads these tables.
    cat >"$state/config/wireplumber/main.lua.d/51-no-session-bus.lua" <<'EOF'
-- No session bus: no device reservation, no Flatpak portal access rules.
alsa_monitor.properties["alsa.reserve"] = false
default_access.properties["enable-flatpak-portal"] = false
-- Only what the session's user starts: no sound cards or real cameras.
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
EOF
    cat >"$state/config/wireplumber/bluetooth.lua.d/51-no-session-bus.lua" <<'EOF'
-- No session bus: no Bluetooth, no logind.
bluez_monitor.enabled = false
bluez_monitor.properties["with-logind"] = false
EOF
}

# Runs a daemon detached from this script's session, its output in a log.
launch() {
    local state=$1 name=$2
    shift 2
    setsid "$@" </dev/null >"$state/$name.log" 2>&1 &
    echo $! >"$state/$name.pid"
}

session_env() {
    local dir=$1 state=$1/.session
    export XDG_RUNTIME_DIR=$dir
    export XDG_CONFIG_HOME=$state/config
    export XDG_STATE_HOME=$state/state
    export XDG_CACHE_HOME=$state/cache
    unset DBUS_SESSION_BUS_ADDRESS PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR DISPLAY WAYLAND_DISPLAY
}

alive() { [ -f "$1" ] && running "$(cat "$1")"; }

start_session() {
    local dir=$1 state=$1/.session
    mkdir -p "$dir"
    chmod 0700 "$dir"
    alive "$state/pipewire.pid" && die "a session runs in $dir already"
    rm -rf "$state"
    mkdir -p "$state"
    write_config "$state"
    session_env "$dir"
    launch "$state" pipewire pipewire
    # Neither daemon can tell us it is ready (no systemd): look in short
    # steps, up to the deadline.
    local tries=$((DEADLINE_SECONDS * 50))
    until [ -S "$dir/pipewire-0" ] && pw-cli info 0 >/dev/null 2>&1; do
        alive "$state/pipewire.pid" || die "pipewire ended at start: $(tail -n 5 "$state/pipewire.log")"
        tries=$((tries - 1))
        [ $tries -gt 0 ] || { stop_session "$dir"; die "pipewire did not come up"; }
        sleep 0.02
    done
    launch "$state" wireplumber wireplumber
    # WirePlumber is up once its client shows in the graph.
    tries=$((DEADLINE_SECONDS * 20))
    until pw-cli ls Client 2>/dev/null | grep -q 'application.name = "WirePlumber"'; do
        if ! alive "$state/wireplumber.pid" || [ $((tries -= 1)) -le 0 ]; then
            local why
            why=$(tail -n 5 "$state/wireplumber.log")
            stop_session "$dir"
            die "wireplumber did not come up: $why"
        fi
        sleep 0.05
    done
    alive "$state/wireplumber.pid" || { stop_session "$dir"; die "wireplumber ended at start"; }
}

# Ends the session in DIR once process OWNER has ended.
watch_owner() {
    local dir=$1 owner=$2
    setsid bash -c 'while [ -r "/proc/$0/status" ] && ! grep -q "^State:[[:space:]]*Z" "/proc/$0/status"; do
                        sleep 0.5
                    done
                    exec "$1" stop "$2"  # keeps this pid: stop knows not to end it' "$owner" "$(realpath "$0")" "$dir" </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/.session/watcher.pid"
}

# True while the process runs (a zombie waiting for its reaper has ended).
running() {
    [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

stop_one() {
    local pidfile=$1
    [ -f "$pidfile" ] || return 0
    local pid tries=$((DEADLINE_SECONDS * 50))
    pid=$(cat "$pidfile")
    kill -TERM "$pid" 2>/dev/null || true
    while running "$pid"; do
        if [ $((tries -= 1)) -le 0 ]; then
            kill -KILL "$pid" 2>/dev/null || true
            break
        fi
        sleep 0.02
    done
    rm -f "$pidfile"
}

stop_session() {
    local dir=$1 state=$1/.session
    [ -d "$state" ] || return 0
    # The watcher, unless it is the one asking.
    if [ -f "$state/watcher.pid" ] && [ "$(cat "$state/watcher.pid")" != "$$" ]; then
        kill -TERM "$(cat "$state/watcher.pid")" 2>/dev/null || true
    fi
    rm -f "$state/watcher.pid"
    stop_one "$state/wireplumber.pid"
    stop_one "$state/pipewire.pid"
    rm -rf "$state"
    rm -f "$dir/pipewire-0" "$dir/pipewire-0.lock"
}

case "${1:-}" in
    start)
        [ $# -eq 2 ] || die "usage: $0 start DIR"
        start_session "$2"
        watch_owner "$2" "$PPID"
        ;;
    stop)
        [ $# -eq 2 ] || die "usage: $0 stop DIR"
        stop_session "$2"
        ;;
    run)
        shift
        [ "${1:-}" = "--" ] && shift
        [ $# -ge 1 ] || die "usage: $0 run [--] COMMAND [ARG...]"
        dir=$(mktemp -d /tmp/pipewire-session.XXXXXX)
        trap 'stop_session "$dir"; rm -rf "$dir"' EXIT
        trap 'exit 130' INT
        trap 'exit 143' TERM
        start_session "$dir"
        session_env "$dir"
        status=0
        "$@" || status=$?
        exit $status
        ;;
    *)
        die "usage: $0 run [--] COMMAND [ARG...] | start DIR | stop DIR"
        ;;
esac
