#!/usr/bin/env bash
# Recording an area and a window: the output covers exactly what was asked for.
source "$(dirname "$0")/lib.sh"

start_x
mkdir "$WORK/out"

# record NAME ARGS...: a short recording without sound, into $WORK/out/NAME.mp4.
record() {
    local name=$1
    shift
    start_helper "$name" --output "$WORK/out/$name.mp4" --fps 30 --no-mic --no-system-audio "$@"
    wait_first_frame "$name"
    sleep 1 # a few frames
    kill -TERM "$HELPER_PID"
    expect_exit "$HELPER_PID" 0
}

# corners_are FILE WIDTH HEIGHT R G B: the pixels 3 in from each corner have the colour.
corners_are() {
    local file=$1 w=$2 h=$3
    assert_eq "$(fact "$file" width)x$(fact "$file" height)" "${w}x${h}" "size of $file"
    for xy in "3 3" "$((w - 4)) 3" "3 $((h - 4))" "$((w - 4)) $((h - 4))"; do
        assert_color "$file" 0.5 ${xy} "$4" "$5" "$6"
    done
}

# An odd-sized area with a red window exactly on it, on a black screen: every corner of the
# recording is red, and the size is rounded down to even numbers.
show_window area --geometry 301x201+211+151 --color ff0000
record area --mode area --crop 211,151,301,201
corners_are "$WORK/out/area.mp4" 300 200 255 0 0

# A window by id, odd-sized: its own content, whatever lies around it.
show_window target --geometry 401x301+700+400 --color 00c000
show_window over --geometry 200x200+600+300 --color 0000ff
record window --mode window --window "$(window_id target)"
assert_eq "$(fact "$WORK/out/window.mp4" width)x$(fact "$WORK/out/window.mp4" height)" \
    400x300 "size of the window recording"
assert_color "$WORK/out/window.mp4" 0.5 390 290 0 192 0
assert_color "$WORK/out/window.mp4" 0.5 200 150 0 192 0

# A window that reaches past the screen: the part on screen, where the window is.
show_window edge --geometry 301x201+1300+800 --color ffff00
record edge --mode window --window "$(window_id edge)"
corners_are "$WORK/out/edge.mp4" 140 100 255 255 0

# A window that goes away mid-recording: the recording goes on to the stop, holding the last
# picture, and says once on stderr what happened.
show_window leaving --geometry 200x100+100+600 --color ff00ff
start_helper leaving --output "$WORK/out/leaving.mp4" --mode window \
    --window "$(window_id leaving)" --no-mic --no-system-audio
wait_first_frame leaving
kill -TERM "$(cat "$WORK/leaving.pid")"
wait_for 60 "the capture to notice" grep -q "screen capture failed" "$WORK/leaving.err"
sleep 1 # recording on without the window
kill -TERM "$HELPER_PID"
expect_exit "$HELPER_PID" 0
assert_color "$WORK/out/leaving.mp4" 0 100 50 255 0 255
# One failed read may report the shared-memory grab and the plain one; a report per frame
# would be dozens.
(($(grep -c "screen capture failed" "$WORK/leaving.err") == 1)) || fail "repeated capture reports"
(($(grep -c "Cannot get the image" "$WORK/leaving.err") <= 2)) || fail "repeated capture errors"
awk -v d="$(fact "$WORK/out/leaving.mp4" video_duration)" 'BEGIN { exit !(d >= 1) }' ||
    fail "the recording stopped with the window"

# A window that does not exist is an error, and no file is left.
start_helper missing --output "$WORK/out/missing.mp4" --mode window --window 12345 --no-mic
expect_exit "$HELPER_PID" 1
grep -q "there is no window 12345" "$WORK/missing.err" || fail "no word about the missing window"

assert_only_files "$WORK/out" area.mp4 window.mp4 edge.mp4 leaving.mp4
echo "record_regions: ok"
