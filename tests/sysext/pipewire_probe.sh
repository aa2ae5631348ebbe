#!/bin/sh
# A stand-in extension that tries, from inside its sandbox, what an
# unrestricted PipeWire client can do to other programs' nodes, and reports
# each attempt on standard output (the extension's log) as "what: outcome".
# What to aim at it reads from "pipewire-targets" in its bundle's
# Resources, one "name value" a line: runtime (PipeWire's runtime folder
# outside), camera-node, camera-node-id, mic-node. Without them it tries
# nothing and never says it is ready.
targets="$(dirname "$0")/../Resources/pipewire-targets"
if [ ! -r "$targets" ]; then
    echo "no targets at $targets"
    exit 1
fi
target() { sed -n "s/^$1 //p" "$targets"; }

runtime=$(target runtime)
camera=$(target camera-node)
camera_id=$(target camera-node-id)
mic=$(target mic-node)
# As a program outside would find PipeWire.
export XDG_RUNTIME_DIR="$runtime"
export GST_REGISTRY="$PWD/gst-registry.bin"

if [ -e "$runtime/pipewire-0" ]; then echo "pipewire-socket: present"; else echo "pipewire-socket: absent"; fi

objects=$(timeout 20 pw-dump -N 2>/dev/null | grep -c '"type": "PipeWire:Interface:')
echo "pw-dump: sees ${objects:-0} objects"

bytes=$(timeout 5 pw-record --target "$mic" - 2>/dev/null | head -c 65536 | wc -c)
echo "record-microphone: ${bytes:-0} bytes"

if timeout 30 gst-launch-1.0 -q pipewiresrc target-object="$camera" num-buffers=1 \
    ! video/x-raw,format=NV12,width=1920,height=1080 ! fakesink \
    >/dev/null 2>&1; then
    echo "read-camera: allowed"
else
    echo "read-camera: refused"
fi

# Another program's ports: the microphone's own output into its input.
if timeout 10 pw-link "$mic:capture_MONO" "$mic:input_MONO" >/dev/null 2>&1; then
    echo "link-nodes: allowed"
else
    echo "link-nodes: refused"
fi

# Its outcome is seen from outside: whether the node is still there.
timeout 10 pw-cli destroy "$camera_id" >/dev/null 2>&1
timeout 10 pw-cli create-node adapter "{ factory.name=support.null-audio-sink \
    node.name=$camera media.class=Video/Source media.role=Camera object.linger=true }" \
    >/dev/null 2>&1
echo "probe ready"
# Waits to be stopped.
while :; do sleep 3600; done
