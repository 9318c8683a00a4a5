# Shared by the desktop tests. Each test gets a private X server (Xvfb, 1440x900) and, when it
# asks for one, a private PulseAudio server with null sinks; both are started and stopped here
# by process id, together with everything else the test starts in the background.
set -euo pipefail

: "${MAVU_CAPTURE:?the path of mavu-capture}"
: "${MEDIAPROBE:?the path of mediaprobe}"
: "${TESTWIN:?the path of testwin}"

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

start_x() {
    Xvfb -displayfd 3 -noreset -br -nolisten tcp -screen 0 1440x900x24 \
        3>"$WORK/display" 2>"$WORK/xvfb.log" &
    track $!
    wait_for 60 "the X server" test -s "$WORK/display"
    export DISPLAY=":$(head -n 1 "$WORK/display")"
}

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
        pulseaudio --system=false -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
        --realtime=yes --high-priority=yes -F "$dir/server.pa" >"$dir/log" 2>&1 &
    track $!
    wait_for 60 "the PulseAudio server" pactl info
}

sink_running() { pactl list short sinks | grep -q "^[0-9]*[[:space:]]$1[[:space:]].*RUNNING"; }

# Feeders that run short of time leave gaps in the sound that are not the helper's; on a busy
# machine they get a better priority where the test may give one.
FEEDER_NICE=()
if nice -n -10 true 2>/dev/null; then
    FEEDER_NICE=(nice -n -10)
fi

# play_tone SINK HZ AMPLITUDE: a sine into a sink through a low-latency stream.
play_tone() {
    local fifo="$WORK/tone-$1.fifo"
    mkfifo "$fifo"
    # The sine source's own amplitude is 1/8.
    "${FEEDER_NICE[@]}" ffmpeg -nostdin -hide_banner -loglevel error -f lavfi \
        -i "sine=frequency=$2:sample_rate=48000,volume=$(awk "BEGIN { print $3 * 8 }"),pan=stereo|c0=c0|c1=c0" \
        -f s16le - >"$fifo" &
    track $!
    "${FEEDER_NICE[@]}" pacat --playback --device="$1" --latency-msec=30 --format=s16le --rate=48000 \
        --channels=2 --raw <"$fifo" &
    track $!
    wait_for 60 "the tone on $1" sink_running "$1"
}

# show_window NAME TESTWIN-ARGS...: puts a window up; its id ends up in $WORK/NAME.id.
show_window() {
    local name=$1
    shift
    "$TESTWIN" "$@" >"$WORK/$name.id" &
    track $!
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

wait_first_frame() { wait_for 60 "FIRST_FRAME from $1" grep -qx FIRST_FRAME "$WORK/$1.out"; }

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
