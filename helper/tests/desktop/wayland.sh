#!/usr/bin/env bash
# A Wayland session: weston on its headless backend with XWayland for X11 programs. The screen
# of such a session cannot be read through XWayland, so a screen or area recording and the area
# picker are refused with plain words, while a window of an X11 program is recorded as on X11.
#
# weston picks its X display itself (it has no -displayfd) and keeps the socket and lock file in
# /tmp: it runs in namespaces of the test's own (as root, as CI does), with a /tmp of its own and
# its own network namespace for the abstract sockets, so it never meets another X server. Every
# process started in the PID namespace ends with the test.
if [[ -z ${MAVU_WAYLAND_NAMESPACE:-} ]]; then
    MAVU_WAYLAND_NAMESPACE=1 exec unshare --mount --net --pid --fork --kill-child --mount-proc \
        --propagation private bash "$0" "$@"
fi
# The test's folder stays outside the private /tmp, so MAVU_TEST_KEEP=1 can keep it.
case ${TMPDIR:-/tmp} in /tmp | /tmp/*) export TMPDIR=/var/tmp ;; esac
mount -t tmpfs -o mode=1777 tmpfs /tmp
source "$(dirname "$0")/lib.sh"

# Never an X11 display or Wayland compositor of the caller's.
unset DISPLAY WAYLAND_DISPLAY
export XDG_RUNTIME_DIR="$WORK/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -m 1777 /tmp/.X11-unix

# weston's log (on stderr) names the display its XWayland listens on.
x_display() { sed -n 's/.*xserver listening on display \(:[0-9][0-9]*\).*/\1/p' "$WORK/weston.err"; }
has_x_display() { [[ -n $(x_display) ]]; }
weston --backend=headless-backend.so --width=1280 --height=720 --xwayland --idle-time=0 \
    --socket=mavu-test 2>"$WORK/weston.err" &
track $!
wait_for 60 "weston's X display" has_x_display
DISPLAY=$(x_display)
export DISPLAY
# XWayland starts with its first client.
wait_for 60 "XWayland" xdpyinfo

refused="Recording the screen or an area needs an X11 session; windows of X11 programs can still be recorded"

# refused NAME ARGS...: the helper ends at once with status 1, says why and records nothing.
refused() {
    local name=$1
    shift
    start_helper "$name" "$@"
    expect_exit "$HELPER_PID" 1
    assert_eq "$(grep -v '^FINISHING' "$WORK/$name.out")" "ERROR:$refused" "output of $name"
}
mkdir "$WORK/out"
refused screen --output "$WORK/out/screen.mp4" --mode screen --no-mic --no-system-audio
refused area --output "$WORK/out/area.mp4" --mode area --crop 10,10,200,100 --no-mic \
    --no-system-audio
refused picker --pick-area
[[ -z $(ls -A "$WORK/out") ]] || fail "files left by refused recordings: $(ls -A "$WORK/out")"

# The screen is not called authorized; access is still granted, for the windows.
assert_eq "$("$MAVU_CAPTURE" --check-permissions | grep '^PERM_SCREEN:')" "PERM_SCREEN:denied" \
    "screen permission"
assert_eq "$("$MAVU_CAPTURE" --request-screen-access)" "SCREEN_ACCESS:granted" "screen request"

# A window of an X11 program is listed and recorded with its own picture.
show_window blue --geometry 320x240+100+100 --title "Blue" --class "mavu-test,Mavu-test" \
    --color 2060e0
"$MAVU_CAPTURE" --list-windows | grep -q "^WINDOW:$(window_id blue):mavu-test:Blue:320x240$" ||
    fail "the window is not listed: $("$MAVU_CAPTURE" --list-windows)"
start_helper window --output "$WORK/out/window.mp4" --mode window --window "$(window_id blue)" \
    --fps 30 --no-mic --no-system-audio
wait_first_frame window
sleep 2
kill -TERM "$HELPER_PID"
expect_exit "$HELPER_PID" 0
file="$WORK/out/window.mp4"
assert_eq "$(fact "$file" width)x$(fact "$file" height)" 320x240 "size of the window's video"
assert_at_least "$(fact "$file" video_duration)" 1.5 "length of the window's video"
for point in "20 20" "160 120" "300 220"; do
    # shellcheck disable=SC2086 # two coordinates
    assert_color "$file" 1.0 $point 32 96 224
done
echo "wayland: ok"
