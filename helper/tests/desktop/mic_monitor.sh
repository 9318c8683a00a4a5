#!/usr/bin/env bash
# The level meter: MIC_LEVEL lines with the RMS of what the microphone hears, until SIGTERM.
source "$(dirname "$0")/lib.sh"

start_pulse
# A sine of amplitude 0.5 has an RMS of 0.354.
play_sine micfeed 440

level_lines() { grep -c '^MIC_LEVEL:' "$WORK/$1.out" || true; }
has_levels() { (($(level_lines "$1") >= $2)); }

# monitor NAME ARGS...: levels keep coming, they are right, and one SIGTERM ends the meter.
monitor() {
    local name=$1
    shift
    start_helper "$name" --mic-monitor "$@"
    wait_for 60 "levels from $name" has_levels "$name" 30
    kill -TERM "$HELPER_PID"
    expect_exit "$HELPER_PID" 0
    grep -qvE '^MIC_LEVEL:[01]\.[0-9]{4}$' "$WORK/$name.out" &&
        fail "a malformed line from $name: $(grep -vE '^MIC_LEVEL:' "$WORK/$name.out" | head -n 1)"
    # The first levels may still cover the start of the stream.
    local median
    median=$(sed -n 's/^MIC_LEVEL://p' "$WORK/$name.out" | tail -n 20 | sort -n | sed -n 10p)
    assert_near "$median" 0.354 0.03 "level from $name"
}

monitor chosen testmic
monitor default

# A reader that goes away (the program has ended): the meter ends too instead of listening on.
mkfifo "$WORK/levels"
"$MAVU_CAPTURE" --mic-monitor testmic >"$WORK/levels" 2>"$WORK/gone.err" &
HELPER_PID=$!
track "$HELPER_PID"
head -n 3 "$WORK/levels" >/dev/null
expect_exit "$HELPER_PID" 0

# A microphone that does not exist: a reason and a failed exit, not a wait.
start_helper missing --mic-monitor no-such-microphone
expect_exit "$HELPER_PID" 1
[[ -s "$WORK/missing.err" ]] || fail "no reason for a missing microphone"
echo "mic_monitor: ok"
