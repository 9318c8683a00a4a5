#!/usr/bin/env bash
# Two monitors on one screen: both are listed, each can be recorded and picked on by its id.
source "$(dirname "$0")/lib.sh"

start_x
xrandr --setmonitor left 720/190x900/240+0+0 screen
xrandr --setmonitor right 720/190x900/240+720+0 none
show_window left --geometry 720x900+0+0 --color ff0000
show_window right --geometry 720x900+720+0 --color 0000ff
mkdir "$WORK/out"

"$MAVU_CAPTURE" --list-displays >"$WORK/displays.out"
[[ $(grep -c . "$WORK/displays.out") == 2 ]] || fail "expected two displays: $(cat "$WORK/displays.out")"
grep -qvE '^DISPLAY:[0-9]+:720x900$' "$WORK/displays.out" && fail "malformed: $(cat "$WORK/displays.out")"
first=$(sed -n '1s/^DISPLAY:\([0-9]*\):.*/\1/p' "$WORK/displays.out")
second=$(sed -n '2s/^DISPLAY:\([0-9]*\):.*/\1/p' "$WORK/displays.out")
[[ $first != "$second" ]] || fail "both displays have id $first"

# record NAME ARGS...
record() {
    local name=$1
    shift
    start_helper "$name" --output "$WORK/out/$name.mp4" --no-mic --no-system-audio "$@"
    wait_first_frame "$name"
    kill -TERM "$HELPER_PID"
    expect_exit "$HELPER_PID" 0
}

# The listed order is the program's: the monitor at the origin comes first.
record second --mode screen --display "$second"
assert_eq "$(fact "$WORK/out/second.mp4" width)x$(fact "$WORK/out/second.mp4" height)" 720x900 \
    "size of the second display"
assert_color "$WORK/out/second.mp4" 0 360 450 0 0 255
record first --mode screen --display "$first"
assert_color "$WORK/out/first.mp4" 0 360 450 255 0 0
# An id that is not listed falls back to the first display, with a word on stderr.
record unknown --mode screen --display 4000000000
assert_color "$WORK/out/unknown.mp4" 0 360 450 255 0 0
grep -q "there is no display 4000000000" "$WORK/unknown.err" || fail "no word about the display"

# An area is given relative to its display.
record area --mode area --display "$second" --crop 600,0,300,100
assert_eq "$(fact "$WORK/out/area.mp4" width)x$(fact "$WORK/out/area.mp4" height)" 120x100 \
    "an area clipped to its display"
assert_color "$WORK/out/area.mp4" 0 60 50 0 0 255

# The picker covers only its display and reports positions inside it.
start_helper pick --pick-area "$second"
wait_for 60 "the picker" grep -q "Drag to select" "$WORK/pick.err"
xdotool mousemove 820 100 mousedown 1 mousemove 900 150 mousemove 1020 300 mouseup 1
expect_exit "$HELPER_PID" 0
assert_eq "$(cat "$WORK/pick.out")" "AREA:100,100,200,200" "area picked on the second display"
echo "displays: ok"
