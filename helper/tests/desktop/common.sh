# What the desktop test scripts share: background processes kept by id, waits, checks, and the
# private X and PulseAudio servers. Sourced by this folder's lib.sh and by the program's road
# (tests/road/lib.sh); the script that sources it has made WORK, its own folder, and defines
# fail.
PIDS=()

# Ends every tracked process, the last started first, and waits for each.
stop_tracked() {
    local i
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        kill -TERM "${PIDS[i]}" 2>/dev/null || true
    done
    for i in "${PIDS[@]}"; do
        wait "$i" 2>/dev/null || true
    done
}

# Removes the work folder; MAVU_TEST_KEEP=1 keeps it (recordings, logs, screenshots) for a look
# after a run.
remove_work() {
    if [[ ${MAVU_TEST_KEEP:-0} == 1 ]]; then
        echo "kept $WORK" >&2
    else
        rm -rf "$WORK"
    fi
}

# Stops a background process of the test when it is done with it.
track() { PIDS+=("$1"); }

# wait_for SECONDS WHAT COMMAND...: polls COMMAND until it succeeds.
wait_for() {
    local timeout=$1 what=$2
    shift 2
    local deadline=$((SECONDS + timeout))
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || fail "timed out after ${timeout}s waiting for $what"
        sleep 0.05
    done
}

# start_x [WIDTHxHEIGHT]: 1440x900 unless told otherwise, on a display no other X server uses.
start_x() {
    "$(dirname "${BASH_SOURCE[0]}")/x-server" 3 -noreset -br -nolisten tcp -screen 0 "${1:-1440x900}x24" \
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
        DISPLAY= DBUS_SESSION_BUS_ADDRESS=disabled: pulseaudio --system=false -n --daemonize=no \
        --exit-idle-time=-1 --use-pid-file=no --realtime=yes --high-priority=yes \
        -F "$dir/server.pa" >"$dir/log" 2>&1 &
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

assert_eq() {
    [[ "$1" == "$2" ]] || fail "$3: expected '$2', got '$1'"
}

# assert_near VALUE EXPECTED TOLERANCE WHAT
assert_near() {
    awk -v v="$1" -v e="$2" -v t="$3" 'BEGIN { d = v - e; if (d < 0) d = -d; exit !(v != "" && d <= t) }' ||
        fail "$4: expected $2 ± $3, got '$1'"
}
