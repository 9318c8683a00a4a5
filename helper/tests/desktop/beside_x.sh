#!/usr/bin/env bash
# Test desktops started beside other X servers leave those servers alone. In a mount, network
# and PID namespace of the test's own (its /tmp a fresh tmpfs), stand-ins take the first
# displays: a real server on :0 (socket and lock file), a lock file alone on :1 and a server
# without a lock file on :2. Every launcher then starts its desktop in a network namespace of
# its own, where the stand-ins' abstract sockets are out of sight (the case in which Xvfb's own
# choice of display took :0 and replaced its socket file). Each must get a display of its own,
# and the stand-ins' files must stay as they were, the servers still answering through them.
if [[ -z ${MAVU_BESIDE_NAMESPACE:-} ]]; then
    MAVU_BESIDE_NAMESPACE=1 exec unshare --mount --net --pid --fork --kill-child --mount-proc \
        --propagation private bash "$0" "$@"
fi
# The test's folder stays outside the private /tmp, so MAVU_TEST_KEEP=1 can keep it.
case ${TMPDIR:-/tmp} in /tmp | /tmp/*) export TMPDIR=/var/tmp ;; esac
mount -t tmpfs -o mode=1777 tmpfs /tmp
source "$(dirname "$0")/lib.sh"
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
unset DISPLAY
mkdir -m 1777 /tmp/.X11-unix

Xvfb :0 -nolisten tcp -screen 0 320x240x24 2>"$WORK/stand-in-0.log" &
track $!
sleep infinity &
track $!
printf '%10d\n' $! >/tmp/.X1-lock
Xvfb :2 -nolock -nolisten tcp -screen 0 320x240x24 2>"$WORK/stand-in-2.log" &
track $!
wait_for 60 "the stand-in on :0" test -S /tmp/.X11-unix/X0
wait_for 60 "the stand-in on :2" test -S /tmp/.X11-unix/X2
STAND_INS=(/tmp/.X11-unix/X0 /tmp/.X0-lock /tmp/.X1-lock /tmp/.X11-unix/X2)
before=$(stat -c '%n %i %Y.%y' "${STAND_INS[@]}") || fail "a stand-in file is missing"

# answers DISPLAY: a client in a network namespace of its own reaches the server through its
# socket file.
answers() { unshare --net xdpyinfo -display "$1" >/dev/null 2>&1; }
answers :0 || fail "the stand-in on :0 does not answer"

# The desktop's check, run by each launcher: a display other than the stand-ins', answering.
cat >"$WORK/check" <<'CHECK'
#!/usr/bin/env bash
case $DISPLAY in :0 | :1 | :2) echo "took $DISPLAY" >&2; exit 1 ;; esac
xdpyinfo >/dev/null || exit 1
echo "$DISPLAY" >>"$CHECKED"
CHECK
chmod +x "$WORK/check"
export CHECKED="$WORK/checked"

# launched NAME COMMAND...: runs a launcher in a network namespace of its own.
launched() {
    local name=$1
    shift
    : >"$CHECKED"
    unshare --net "$@" >"$WORK/$name.out" 2>&1 || fail "$name failed: $(tail -n 20 "$WORK/$name.out")"
    [[ -s $CHECKED ]] || fail "$name never ran its desktop's check"
    local after
    after=$(stat -c '%n %i %Y.%y' "${STAND_INS[@]}") || fail "$name removed a stand-in's file"
    assert_eq "$after" "$before" "the stand-ins' files after $name"
    answers :0 || fail "the stand-in on :0 no longer answers after $name"
    answers :2 || fail "the stand-in on :2 no longer answers after $name"
    [[ ! -e /tmp/.X11-unix/X$(tr -d : <"$CHECKED") ]] || fail "$name left its socket file behind"
}

launched start_x bash -c 'WORK=$(mktemp -d); source "$1/common.sh"
    fail() { echo "$*" >&2; exit 1; }
    start_x 320x240; "$2"; status=$?; stop_tracked; rm -rf "$WORK"; exit $status' \
    start_x "$HERE" "$WORK/check"
launched run-under-x "$ROOT/tests/gui/run-under-x" "$WORK/check"
launched x11-session "$ROOT/tests/desktop_x11/x11-session" "$WORK/check"
if [[ -n ${XVFB_SERVER_USER:-} ]]; then
    # XvfbServer (integration tests, fault table, cursor benchmark): a program of its tests.
    : >"$CHECKED"
    unshare --net "$XVFB_SERVER_USER" >"$WORK/xvfb_server.out" 2>&1 ||
        fail "XvfbServer's test failed: $(tail -n 20 "$WORK/xvfb_server.out")"
    after=$(stat -c '%n %i %Y.%y' "${STAND_INS[@]}") || fail "XvfbServer removed a stand-in's file"
    assert_eq "$after" "$before" "the stand-ins' files after XvfbServer"
    answers :0 || fail "the stand-in on :0 no longer answers after XvfbServer"
fi
echo "PASS"
