#!/usr/bin/env bash
# The queries the program runs to completion: windows, microphones, cameras, permissions, and
# bad command lines.
source "$(dirname "$0")/lib.sh"

start_x
start_pulse

# first_window: the first WINDOW line, the one the program takes as the frontmost window.
first_window() { "$MAVU_CAPTURE" --list-windows | head -n 1; }
window_line() { "$MAVU_CAPTURE" --list-windows | grep "^WINDOW:$1:" || true; }

# Without a window manager the server's stacking order is used.
title=$'Résumé: naïve 日本語\nsecond line'
show_window doc --geometry 333x222+10+10 --title "$title" --class "mavu-test,Mavu-test"
show_window browser --geometry 300x200+400+10 --title "Browser" --class "Navigator,firefox"
show_window odd --geometry 100x100+800+10 --title "Odd" --class "tool:kit,Tool:Kit"
show_window own --geometry 120x80+1000+10 --title "Mavu" --class "mavu-recorder,Mavu-recorder"
assert_eq "$(window_line "$(window_id doc)")" \
    "WINDOW:$(window_id doc):mavu-test:Résumé: naïve 日本語 second line:333x222" \
    "a title with a colon, other scripts and a line break"
assert_eq "$(window_line "$(window_id browser)")" "WINDOW:$(window_id browser):firefox:Browser:300x200" \
    "the application is the window class"
assert_eq "$(window_line "$(window_id odd)")" "WINDOW:$(window_id odd):toolkit:Odd:100x100" \
    "colons leave application names"
assert_eq "$(window_line "$(window_id own)")" "WINDOW:$(window_id own):mavu-recorder:Mavu:120x80" \
    "the program's own windows carry its name"
assert_eq "$(first_window)" "WINDOW:$(window_id own):mavu-recorder:Mavu:120x80" \
    "the last window mapped is on top"

# With a window manager its stacking list decides: a raised window comes first.
openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
track $!
wait_for 60 "the window manager" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
wait_for 60 "the window manager's stacking list" \
    sh -c 'xprop -root _NET_CLIENT_LIST_STACKING | grep -q "window id"'
for name in browser doc; do
    xdotool windowraise "$(window_id "$name")"
    wait_for 60 "$name on top" sh -c "'$MAVU_CAPTURE' --list-windows | head -n 1 | grep -q '^WINDOW:$(window_id "$name"):'"
done
[[ $("$MAVU_CAPTURE" --list-windows | grep -c .) == 4 ]] || fail "windows under the window manager"

# Microphones: monitors of outputs are not microphones.
assert_eq "$("$MAVU_CAPTURE" --list-audio-inputs)" "AUDIO_INPUT|testmic|Test Microphone|1" \
    "audio inputs"

# Cameras: there may be none here; whatever is listed is well formed.
"$MAVU_CAPTURE" --list-cameras >"$WORK/cameras.out"
grep -qvE '^CAMERA\|/dev/video[0-9]+\|[^|]*\|[01]$' "$WORK/cameras.out" &&
    fail "malformed camera line: $(cat "$WORK/cameras.out")"

# Permissions: granted on Linux, the screen while the X display can be opened.
assert_eq "$("$MAVU_CAPTURE" --check-permissions | tr '\n' ' ')" \
    "PERM_CAMERA:authorized PERM_MIC:authorized PERM_SCREEN:authorized " "permissions"
assert_eq "$("$MAVU_CAPTURE" --request-mic)" "MIC_ACCESS:granted" "microphone request"
assert_eq "$("$MAVU_CAPTURE" --request-camera)" "CAMERA_ACCESS:granted" "camera request"
assert_eq "$("$MAVU_CAPTURE" --request-screen-access)" "SCREEN_ACCESS:granted" "screen request"
assert_eq "$(DISPLAY=:999 "$MAVU_CAPTURE" --check-permissions | tail -n 1)" "PERM_SCREEN:denied" \
    "screen permission without a display"
assert_eq "$(DISPLAY=:999 "$MAVU_CAPTURE" --request-screen-access || true)" \
    "SCREEN_ACCESS:denied" "screen request without a display"

# No sound server: the query ends with a reason instead of waiting.
status=0
PULSE_SERVER="unix:$WORK/no-such-socket" "$MAVU_CAPTURE" --list-audio-inputs \
    >"$WORK/nopulse.out" 2>"$WORK/nopulse.err" || status=$?
assert_eq "$status" 1 "exit status without a sound server"
assert_eq "$(cat "$WORK/nopulse.out")" "" "output without a sound server"
grep -q "PulseAudio" "$WORK/nopulse.err" || fail "no reason given: $(cat "$WORK/nopulse.err")"

# Bad command lines: exit status 2, a reason on stderr, nothing on stdout.
bad_lines=(
    "--frobnicate"
    "--list-windows --list-displays"
    "--output"
    "--output x.mp4"
    "--output x.mp4 --mode sideways"
    "--output x.mp4 --mode area --crop 1,2,3"
    "--output x.mp4 --mode screen --fps -5"
    "--pick-area main"
)
for line in "${bad_lines[@]}"; do
    status=0
    # shellcheck disable=SC2086 # each line is a list of words
    "$MAVU_CAPTURE" $line >"$WORK/bad.out" 2>"$WORK/bad.err" || status=$?
    assert_eq "$status" 2 "exit status of '$line'"
    assert_eq "$(cat "$WORK/bad.out")" "" "output of '$line'"
    grep -q "^mavu-capture: " "$WORK/bad.err" || fail "no reason for '$line'"
done
echo "queries: ok"
