# Shared by the desktop tests. Each test gets a private X server (Xvfb, 1440x900) and, when it
# asks for one, a private PulseAudio server with null sinks; both are started and stopped here
# by process id, together with everything else the test starts in the background.
set -euo pipefail

: "${MAVU_CAPTURE:?the path of mavu-capture}"
: "${MEDIAPROBE:?the path of mediaprobe}"
: "${TESTWIN:?the path of testwin}"

# Nothing here may start a session bus: D-Bus would launch a daemon through X that outlives
# the test.
export DBUS_SESSION_BUS_ADDRESS=disabled:

WORK=$(mktemp -d "${TMPDIR:-/tmp}/mavu-capture-test.XXXXXX")
PIDS=()

cleanup() {
    local status=$?
    local i
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        kill -TERM "${PIDS[i]}" 2>/dev/null || true
    done
    for i in "${PIDS[@]}"; do
        wait "$i" 2>/dev/null || true
    done
    if [[ $status -ne 0 ]]; then
        for log in "$WORK"/*.err "$WORK"/*.out; do
            [[ -s $log ]] && { echo "--- $(basename "$log")"; tail -n 20 "$log"; } >&2
        done
    fi
    # MAVU_TEST_KEEP=1 keeps the recordings and logs for a look after a failure.
    if [[ ${MAVU_TEST_KEEP:-0} == 1 ]]; then
        echo "kept $WORK" >&2
    else
        rm -rf "$WORK"
    fi
    exit "$status"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Stops a background process of the test when it is done with it.
track() { PIDS+=("$1"); }

# wait_for SECONDS WHAT COMMAND...: polls COMMAND until it succeeds.
wait_for() {
    local timeout=$1 what=$2
    shift 2
    local deadline=$((SECONDS + timeout))
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || fail "timed out waiting for $what"
        sleep 0.05
    done
}

# start_x [WIDTHxHEIGHT]: 1440x900 unless told otherwise.
start_x() {
    Xvfb -displayfd 3 -noreset -br -nolisten tcp -screen 0 "${1:-1440x900}x24" \
        3>"$WORK/display" 2>"$WORK/xvfb.log" &
    track $!
    wait_for 60 "the X server" test -s "$WORK/display"
    export DISPLAY=":$(head -n 1 "$WORK/display")"
}

# The sound comes from sine generators inside the server, clocked by its null sinks: a starved
# feeder process on a busy machine would leave gaps that are no fault of the helper's. The
# microphone is a plain source (not a monitor) that hears whatever plays on "micfeed".
start_pulse() {
    local dir="$WORK/pulse"
    mkdir -p "$dir"
    cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=speakers rate=48000
load-module module-null-sink sink_name=micfeed rate=48000
load-module module-remap-source source_name=testmic master=micfeed.monitor source_properties='device.description="Test Microphone"'
set-default-sink speakers
set-default-source testmic
PA
    echo "autospawn = no" >"$dir/client.conf"
    export PULSE_SERVER="unix:$dir/native" PULSE_CLIENTCONFIG="$dir/client.conf"
    HOME="$dir" XDG_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir" PULSE_STATE_PATH="$dir" \
        DISPLAY= pulseaudio --system=false -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
        --realtime=yes --high-priority=yes -F "$dir/server.pa" >"$dir/log" 2>&1 &
    PULSE_PID=$!
    track "$PULSE_PID"
    wait_for 60 "the PulseAudio server" pactl info
    # A null sink runs with the longest latency its clients allow (two seconds for the sine
    # generator) and changes it only at the end of such a period. A low-latency listener on
    # each keeps them as responsive as a sound card.
    local sink
    for sink in speakers micfeed; do
        parecord --device="$sink.monitor" --latency-msec=10 --raw >/dev/null 2>&1 &
        track $!
    done
}

sink_running() { pactl list short sinks | grep -q "^[0-9]*[[:space:]]$1[[:space:]].*RUNNING"; }

# The sink runs with a latency of at most 50 ms.
sink_responsive() {
    pactl list sinks | awk -v name="$1" '
        $1 == "Name:" { current = $2 }
        current == name && $1 == "Latency:" { found = ($2 + 0 <= 50000 && $(NF - 1) + 0 <= 50000) }
        END { exit !found }'
}

# play_sine SINK HZ: a sine of amplitude 0.5 on a sink: "speakers" for the system sound,
# "micfeed" for the microphone.
play_sine() {
    pactl load-module module-sine sink="$1" frequency="$2" >/dev/null
    wait_for 60 "the sine on $1" sink_running "$1"
    wait_for 60 "$1 to respond quickly" sink_responsive "$1"
}

set_mic_volume() { pactl set-source-volume testmic "$1"; }

# show_window NAME TESTWIN-ARGS...: puts a window up; its id ends up in $WORK/NAME.id and the
# process id of its program in $WORK/NAME.pid.
show_window() {
    local name=$1
    shift
    "$TESTWIN" "$@" >"$WORK/$name.id" &
    track $!
    echo $! >"$WORK/$name.pid"
    wait_for 60 "window $name" test -s "$WORK/$name.id"
}
window_id() { head -n 1 "$WORK/$1.id"; }

# start_helper NAME ARGS...: mavu-capture in the background, output in $WORK/NAME.out and
# $WORK/NAME.err, its process id in HELPER_PID.
start_helper() {
    local name=$1
    shift
    "$MAVU_CAPTURE" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
    HELPER_PID=$!
    track "$HELPER_PID"
}

has_exited() { [[ ! -e /proc/$1 ]] || [[ $(awk '{print $3}' "/proc/$1/stat") == Z ]]; }

# expect_exit PID STATUS: waits for the process to end with that exit status.
expect_exit() {
    wait_for 60 "process $1 to exit" has_exited "$1"
    local status=0
    wait "$1" || status=$?
    assert_eq "$status" "$2" "exit status of process $1"
}

first_frame_or_exit() { grep -qx FIRST_FRAME "$WORK/$1.out" || has_exited "$HELPER_PID"; }

# wait_first_frame NAME: the helper started last reports its first frame.
wait_first_frame() {
    wait_for 60 "FIRST_FRAME from $1" first_frame_or_exit "$1"
    grep -qx FIRST_FRAME "$WORK/$1.out" || fail "$1 ended without a frame: $(cat "$WORK/$1.err")"
}

# fact FILE KEY: one line of `mediaprobe info`.
fact() { "$MEDIAPROBE" info "$1" | sed -n "s/^$2=//p"; }

assert_eq() {
    [[ "$1" == "$2" ]] || fail "$3: expected '$2', got '$1'"
}

# assert_near VALUE EXPECTED TOLERANCE WHAT
assert_near() {
    awk -v v="$1" -v e="$2" -v t="$3" 'BEGIN { d = v - e; if (d < 0) d = -d; exit !(v != "" && d <= t) }' ||
        fail "$4: expected $2 ± $3, got '$1'"
}

# assert_at_least VALUE MINIMUM WHAT
assert_at_least() {
    awk -v v="$1" -v m="$2" 'BEGIN { exit !(v != "" && v + 0 >= m + 0) }' ||
        fail "$3: expected at least $2, got '$1'"
}

# assert_color FILE SECONDS X Y R G B: the pixel is within 40 of the colour in every channel.
assert_color() {
    local rgb
    rgb=$("$MEDIAPROBE" pixel "$1" "$2" "$3" "$4") || fail "no pixel at $3,$4 of $1"
    read -r r g b <<<"$rgb"
    assert_near "$r" "$5" 40 "red at $3,$4"
    assert_near "$g" "$6" 40 "green at $3,$4"
    assert_near "$b" "$7" 40 "blue at $3,$4"
}

# Nothing but the named files may be left in a folder (no half-written recordings).
assert_only_files() {
    local folder=$1
    shift
    local found expected
    found=$(cd "$folder" && ls -A | sort | tr '\n' ' ')
    expected=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
    assert_eq "$found" "$expected" "files in $folder"
}
