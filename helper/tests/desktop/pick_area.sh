#!/usr/bin/env bash
# The area picker driven like a user would: drags either way, Escape and a right click.
source "$(dirname "$0")/lib.sh"

start_x

# pick NAME STATUS EXPECTED-OUTPUT XDOTOOL-ARGS...
pick() {
    local name=$1 status=$2 expected=$3
    shift 3
    start_helper "$name" --pick-area
    wait_for 60 "the picker" grep -q "Drag to select" "$WORK/$name.err"
    xdotool "$@"
    expect_exit "$HELPER_PID" "$status"
    assert_eq "$(cat "$WORK/$name.out")" "$expected" "output of $name"
}

pick forward 0 "AREA:100,120,200,130" \
    mousemove 100 120 mousedown 1 mousemove 180 200 mousemove 300 250 mouseup 1
pick reverse 0 "AREA:100,120,200,130" \
    mousemove 300 250 mousedown 1 mousemove 200 200 mousemove 100 120 mouseup 1
# A click without a drag selects nothing; the picker waits for a real drag.
pick click_then_drag 0 "AREA:10,20,30,40" \
    mousemove 500 500 click 1 mousemove 10 20 mousedown 1 mousemove 40 60 mouseup 1
pick escape 1 "" mousemove 100 120 mousedown 1 mousemove 300 250 key Escape
pick right_click 1 "" mousemove 100 120 click 3

# SIGTERM cancels as well.
start_helper terminated --pick-area
wait_for 60 "the picker" grep -q "Drag to select" "$WORK/terminated.err"
kill -TERM "$HELPER_PID"
expect_exit "$HELPER_PID" 1
assert_eq "$(cat "$WORK/terminated.out")" "" "output after SIGTERM"
echo "pick_area: ok"
