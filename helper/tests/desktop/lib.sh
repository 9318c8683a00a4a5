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
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

cleanup() {
    local status=$?
    stop_tracked
    # A test may have more to undo before its folder goes (what it mounted there).
    if declare -F before_cleanup >/dev/null; then
        before_cleanup || true
    fi
    if [[ $status -ne 0 ]]; then
        for log in "$WORK"/*.err "$WORK"/*.out; do
            [[ -s $log ]] && { echo "--- $(basename "$log")"; tail -n 20 "$log"; } >&2
        done
    fi
    remove_work
    exit "$status"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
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
