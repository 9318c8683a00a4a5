#!/usr/bin/env bash
# A recording of a still screen converts only what changes: windows that appear, go away or
# are small must all show in the recording as the screen shows them, in an area whose rows
# start below the top of the screen.
source "$(dirname "$0")/lib.sh"

start_x
mkdir "$WORK/out"

start_helper changes --output "$WORK/out/changes.mp4" --mode area --crop 100,200,600,400 \
    --fps 30 --no-mic --no-system-audio
wait_first_frame changes
sleep 0.5
show_window red --geometry 40x20+300+300 --color ff0000
show_window green --geometry 600x30+100+570 --color 00c000
sleep 0.5
kill -TERM "$(cat "$WORK/red.pid")"
show_window blue --geometry 20x4+500+401 --color 0000ff
show_window white --geometry 2x2+137+263 --color ffffff
sleep 1
kill -TERM "$HELPER_PID"
expect_exit "$HELPER_PID" 0

file="$WORK/out/changes.mp4"
end=$(awk -v d="$(fact "$file" video_duration)" 'BEGIN { print d - 0.2 }')
assert_color "$file" "$end" 220 110 0 0 0       # where the red window was: the background again
assert_color "$file" "$end" 300 385 0 192 0     # the green bar along the area's bottom
assert_color "$file" "$end" 410 203 0 0 255     # the thin blue line
assert_color "$file" "$end" 38 64 255 255 255   # the white dot
echo "record_changes: ok"
