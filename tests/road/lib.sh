# The road's desktop and its tools: a private X server (1440x900) with a window manager, a
# session bus with a tray watcher, a private PulseAudio server with a test microphone, a window
# that keeps moving, private HOME and XDG folders, the stand-in service and the program. All of
# it is started here and stopped by process id when the script ends.
set -euo pipefail

: "${ROAD_PROGRAM:?the road build of mavu-recorder}"
: "${ROAD_SERVICE:?the fake_service program}"
: "${ROAD_PORT:?the stand-in service port of the road build}"
: "${ROAD_WATCHER:?the road_tray_watcher program}"
: "${ROAD_TESTWIN:?the testwin program}"
ROAD_NODE=${ROAD_NODE:-node}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/mavu-road.XXXXXX")
source "$HERE/../../helper/tests/desktop/common.sh"
T0=$EPOCHREALTIME
# ROAD_TRACE=1 writes every command the road runs, with its time, to trace.log.
if [[ ${ROAD_TRACE:-0} == 1 ]]; then
    exec {trace_fd}>"$WORK/trace.log"
    BASH_XTRACEFD=$trace_fd
    PS4='+ $EPOCHREALTIME '
    set -x
fi

# The session the stand-in's sign-in page hands out.
TOKEN=mv_road_token
WORKSPACE=ws-road
USER_NAME="Road Tester"
MIC_NAME="Test Microphone" # the description of the test microphone (start_pulse)
SCREEN_W=1440
SCREEN_H=900

cleanup() {
    local status=$?
    stop_tracked
    if [[ $status -ne 0 ]]; then
        for log in "$WORK"/*.out "$WORK"/*.err "$WORK"/*.log; do
            [[ -s $log ]] && { echo "--- $(basename "$log")"; tail -n 30 "$log"; } >&2
        done
        [[ -s $WORK/service/requests.jsonl ]] && {
            echo "--- requests"
            jq -c '{endpoint, method, target, status}' "$WORK/service/requests.jsonl" | tail -n 40
        } >&2
    fi
    remove_work
    exit "$status"
}
trap cleanup EXIT
# A command that fails where nothing expects it ends the road with its text, not silently.
set -o errtrace
trap 'fail "line $LINENO: \"$BASH_COMMAND\" failed"' ERR

fail() {
    trap - ERR
    echo "FAIL: $*" >&2
    screenshot failure
    exit 1
}

note() { printf '[road %6.1fs] %s\n' "$(elapsed)" "$*"; }
elapsed() { awk -v a="$T0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }

# Screenshots go into the work folder (kept with MAVU_TEST_KEEP=1).
screenshot() {
    [[ -n ${DISPLAY:-} ]] && import -window root "$WORK/screen-$1.png" 2>/dev/null || true
}

# Prefixes every line with the time it arrived, so the road can tell when the program said it.
stamp() {
    local line
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done
}

# ---- the desktop

# Where the road will click: the program's pages laid out in headless Chromium. Runs while the
# desktop starts; AREA_* is the selection the road drags in area mode.
AREA_X0=300 AREA_Y0=200 AREA_X1=940 AREA_Y1=680
start_layout() {
    "$ROAD_NODE" "$HERE/layout.js" "$MIC_NAME" "$AREA_X0" "$AREA_Y0" "$AREA_X1" "$AREA_Y1" \
        "$SCREEN_W" "$SCREEN_H" >"$WORK/layout.json" 2>"$WORK/layout.err" &
    LAYOUT_PID=$!
    track "$LAYOUT_PID"
}

# Each number of the layout becomes a variable: .toolbarSignedIn.display.x is
# L_toolbarSignedIn_display_x.
wait_layout() {
    wait "$LAYOUT_PID" || fail "the page layout could not be computed: $(cat "$WORK/layout.err")"
    eval "$(jq -r 'paths(numbers) as $p | "L_\($p | map(tostring) | join("_"))=\(getpath($p))"' \
        "$WORK/layout.json")"
}

# rect STATE ELEMENT: RX RY RW RH, the element's rectangle in its page.
rect() {
    local name="L_$1_$2"
    local x="${name}_x" y="${name}_y" w="${name}_width" h="${name}_height"
    [[ -n ${!x:-} ]] || fail "no $2 in the $1 layout"
    RX=${!x} RY=${!y} RW=${!w} RH=${!h}
}

# click_in WINDOW STATE ELEMENT: a click on the element's centre, in a page that fills the window.
click_in() {
    geometry "$1"
    rect "$2" "$3"
    click "$1" "$(awk -v a="$GX" -v b="$RX" -v c="$RW" 'BEGIN { print a + b + c / 2 }')" \
        "$(awk -v a="$GY" -v b="$RY" -v c="$RH" 'BEGIN { print a + b + c / 2 }')"
}

start_desktop() {
    mkdir -p "$WORK"/{home,data,cache,config,runtime,tmp,service,pulse}
    touch "$WORK/program.out" "$WORK/program.err"
    chmod 700 "$WORK/runtime"
    export HOME="$WORK/home" XDG_DATA_HOME="$WORK/data" XDG_CACHE_HOME="$WORK/cache" \
        XDG_CONFIG_HOME="$WORK/config" XDG_RUNTIME_DIR="$WORK/runtime" TMPDIR="$WORK/tmp"
    export GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory

    start_x "${SCREEN_W}x${SCREEN_H}"

    # A session bus that starts no services: nothing outlives the road, and the accessibility
    # bus some toolkits ask for is simply not there.
    cat >"$WORK/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$WORK/runtime</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    dbus-daemon --config-file="$WORK/bus.conf" --nofork --print-address=3 3>"$WORK/bus" \
        2>"$WORK/bus.log" &
    track $!
    wait_for 60 "the session bus" test -s "$WORK/bus"
    DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$WORK/bus")
    export DBUS_SESSION_BUS_ADDRESS

    openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
    track $!
    wait_for 60 "the window manager" sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"

    "$ROAD_WATCHER" >"$WORK/watcher.out" 2>"$WORK/watcher.err" &
    track $!
    wait_for 60 "the tray watcher" grep -qx READY "$WORK/watcher.out"

    start_pulse
    play_sine micfeed 440 # what the microphone hears
    "$ROAD_TESTWIN" --geometry 400x300+120+300 --title Mover --animate >"$WORK/mover.id" &
    track $!
    wait_for 60 "the moving window" test -s "$WORK/mover.id"
}

start_service() {
    "$ROAD_SERVICE" --port "$ROAD_PORT" --data "$WORK/service" --token "$TOKEN" \
        --workspace "$WORKSPACE" --name "$USER_NAME" >"$WORK/service.out" 2>"$WORK/service.err" &
    track $!
    wait_for 60 "the stand-in service" grep -q "^listening on" "$WORK/service.out"
}

# start_program: the program in the background; its output, each line stamped with its time,
# added to program.out and program.err; its process id in PROGRAM_PID.
start_program() {
    (cd "$WORK" && exec "$ROAD_PROGRAM") > >(stamp >>"$WORK/program.out") \
        2> >(stamp >>"$WORK/program.err") &
    PROGRAM_PID=$!
    track "$PROGRAM_PID"
}

# is_gone PID: the process has ended (a zombie has too). Its state is read in one go by the
# shell itself: a look in two steps, or through another process, can see the zombie first and
# then find it reaped, and take that for a process still running.
is_gone() {
    local stat
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
    stat=${stat##*) }
    [[ ${stat%% *} == Z ]]
}

# ---- what the program says

# said TEXT: the program has printed a line holding TEXT (a fixed string).
said() { grep -qF -- "$1" "$WORK/program.out"; }
said_count() { grep -cF -- "$1" "$WORK/program.out" || true; }

# ---- what the stand-in received

request_count() { jq -s 'length' "$WORK/service/requests.jsonl"; }
# The requests from the N-th on (counted from 1), as JSON lines.
requests_since() { tail -n "+$1" "$WORK/service/requests.jsonl"; }

# seen SINCE CONDITION: a request from the SINCE-th on meets the jq condition.
seen() { requests_since "$1" | jq -n -e "any(inputs; $2)" >/dev/null; }
# page_reported SINCE CONDITION: a page's report from the SINCE-th request on meets it.
page_reported() {
    seen "$1" ".endpoint == \"page-report\" and (.body | fromjson | $2)"
}

# report EVENT CONTENT: the first report of the studio page of that content with that event.
report() {
    jq -c --arg e "$1" --arg id "$2" 'select(.endpoint == "page-report") | .body | fromjson
        | select(.event == $e and (.contentId // "") == $id)' "$WORK/service/requests.jsonl" |
        sed -n 1p
}
has_report() { [[ -n $(report "$1" "$2") ]]; }

# script ENDPOINT REPLY...: the stand-in's next replies for that endpoint.
script_service() {
    local endpoint=$1
    shift
    local replies
    replies=$(printf '%s\n' "$@" | jq -s -c .)
    curl -sf -X POST --data "{\"endpoint\":\"$endpoint\",\"replies\":$replies}" \
        "http://127.0.0.1:$ROAD_PORT/_control/script" >/dev/null || fail "the stand-in took no script"
}

# ---- windows, as a user finds them

is_program_window() { xprop -id "$1" WM_CLASS 2>/dev/null | grep -q '"mavu-recorder"'; }

# search_windows XDOTOOL-SEARCH-ARGS...: the windows that match, one id a line. xdotool's search
# ends with an X error when a window it looks at goes away meanwhile (windows come and go all
# the time: popups, frames, the pages' own windows), having found nothing or only some; such a
# search is made again, a few times.
search_windows() {
    local out try
    for try in 1 2 3 4 5 6 7 8 9 10; do
        out=$(xdotool search "$@" 2>&1) || true
        [[ $out == *"X Error of failed request"* ]] && continue
        grep -E '^[0-9]+$' <<<"$out" || true
        return 0
    done
    return 1
}

# window NAME: the visible window of the program with that title; fails when the windows could
# not be looked through.
window() {
    local w ids
    ids=$(search_windows --onlyvisible --name "^$1\$") || return 1
    for w in $ids; do
        is_program_window "$w" && { echo "$w"; return 0; }
    done
    return 0
}
has_window() { [[ -n $(window "$1") ]]; }
no_window() {
    local w
    w=$(window "$1") && [[ -z $w ]]
}
# The overlay has no title; it is the program's window that covers the whole screen.
overlay_window() {
    local w
    for w in $(search_windows --onlyvisible --classname '^mavu-recorder$'); do
        geometry "$w" || continue
        [[ $GW == "$SCREEN_W" && $GH == "$SCREEN_H" ]] && { echo "$w"; return 0; }
    done
    return 1
}
has_overlay() { [[ -n $(overlay_window) ]]; }

# geometry WINDOW: GX GY (the inside's top-left corner on the screen), GW GH.
geometry() {
    local info
    info=$(xwininfo -id "$1" 2>/dev/null) || return 1
    GX=$(awk '/Absolute upper-left X/ { print $NF }' <<<"$info")
    GY=$(awk '/Absolute upper-left Y/ { print $NF }' <<<"$info")
    GW=$(awk '/^ *Width:/ { print $NF }' <<<"$info")
    GH=$(awk '/^ *Height:/ { print $NF }' <<<"$info")
}

# frame_of WINDOW: the window's ancestor just below the root (its window manager's frame), in
# decimal.
frame_of() {
    local w=$1 info root parent
    while :; do
        info=$(xwininfo -tree -id "$w" 2>/dev/null) || return 1
        root=$(awk '/Root window id:/ { print $4 }' <<<"$info")
        parent=$(awk '/Parent window id:/ { print $4 }' <<<"$info")
        [[ $parent == "$root" ]] && { printf '%d\n' "$w"; return 0; }
        w=$parent
    done
}

# pointer_over FRAME: the pointer is over that top-level window, as the X server sees it (a
# window cut to the shape of its page takes the pointer only where the page has drawn).
pointer_over() {
    local WINDOW=""
    eval "$(xdotool getmouselocation --shell 2>/dev/null | grep '^WINDOW=')"
    [[ $WINDOW == "$1" ]]
}

# point_at WINDOW X Y: the pointer to X Y (screen coordinates, rounded), once it lands on the
# window there.
point_at() {
    local frame x y
    frame=$(frame_of "$1") || fail "window $1 is gone"
    x=$(printf '%.0f' "$2")
    y=$(printf '%.0f' "$3")
    xdotool mousemove "$x" "$y"
    wait_for 30 "the pointer over window $1 at $x,$y" pointer_over "$frame"
}

# click WINDOW X Y: a left click there, on that window; CLICKED_AT is when it was sent.
click() {
    point_at "$@"
    CLICKED_AT=$EPOCHREALTIME
    xdotool click 1
}

# A user closes the window with the window manager's key (openbox: Alt+F4).
close_window() {
    local w
    w=$(window "$1")
    [[ -n $w ]] || fail "no window '$1' to close"
    xdotool windowactivate --sync "$w" key --clearmodifiers alt+F4
    wait_for 30 "the window '$1' to close" no_window "$1"
}

# pixel X Y: the screen's colour there as "R G B".
pixel() {
    import -window root -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null |
        sed -n 's/.*srgba\?(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p'
}

# ---- the toolbar

TOOLBAR="Mavu Recorder"

# The bar's controls left of the microphone group keep their place from the bar's left edge;
# those right of it from its right edge, as the microphone's name sets the width between.
# toolbar_point STATE ELEMENT: TX TY, the element's centre on the screen; TW, the toolbar.
toolbar_point() {
    local state=$1 element=$2
    TW=$(window "$TOOLBAR")
    [[ -n $TW ]] || fail "the toolbar is not on screen"
    geometry "$TW"
    rect "$state" "$element"
    TY=$(awk -v gy="$GY" -v y="$RY" -v h="$RH" 'BEGIN { print gy + y + h / 2 }')
    case $element in
    upload | signIn | record | settings)
        # The panel is the bar's width plus 2, rounded up (the page sizes it so).
        local bar="L_${state}_bar_width"
        TX=$(awk -v gx="$GX" -v gw="$GW" -v bw="${!bar}" -v x="$RX" -v w="$RW" \
            'BEGIN { panel = int(bw) + (bw > int(bw)) + 2; print gx + gw - (panel - (x + w / 2)) }')
        ;;
    *)
        TX=$(awk -v gx="$GX" -v x="$RX" -v w="$RW" 'BEGIN { print gx + x + w / 2 }') ;;
    esac
}

click_toolbar() {
    toolbar_point "$1" "$2"
    click "$TW" "$TX" "$TY"
}

toolbar_size_is() {
    local w
    w=$(window "$TOOLBAR")
    [[ -n $w ]] && geometry "$w" && [[ "${GW}x${GH}" == "$1" ]]
}

# ---- the tray, as a panel sees it on the session bus

tray_item() { grep '^ITEM ' "$WORK/watcher.out" | tail -n 1 | cut -d' ' -f2-; }

# tray_click LABEL: clicks the tray menu's item with that label.
tray_click() {
    local bus path menu id
    read -r bus path <<<"$(tray_item)"
    menu=$(gdbus call --session --dest "$bus" --object-path "$path" \
        --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu |
        grep -o "/[^']*")
    id=$(gdbus call --session --dest "$bus" --object-path "$menu" \
        --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label"]' |
        grep -o "([0-9]*, {'label': <'$1'>" | grep -o '^([0-9]*' | tr -d '(')
    [[ -n $id ]] || fail "no tray menu item '$1'"
    gdbus call --session --dest "$bus" --object-path "$menu" \
        --method com.canonical.dbusmenu.Event -- "$id" clicked '<0>' 0 >/dev/null
}

# ---- recording

# The recording's capture helper: the program's child that records to a file.
capture_child() {
    local pid
    for pid in $(pgrep -P "$PROGRAM_PID" 2>/dev/null); do
        tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- '--output ' && { echo "$pid"; return 0; }
    done
    return 1
}

# record_display: Display, then the overlay's start button; returns once the first frame is in.
record_display() {
    local frames
    frames=$(said_count "FIRST_FRAME")
    click_toolbar toolbarSignedIn display
    wait_for 30 "the display overlay" has_overlay
    click_in "$(overlay_window)" overlay start
    wait_first_frame "$frames"
}

# wait_first_frame N: the N+1-th "FIRST_FRAME" line; FIRST_FRAME_AT is when it came.
wait_first_frame() {
    wait_for 60 "the recording's first frame" bash -c "(( \$(grep -cF FIRST_FRAME '$WORK/program.out') > $1 ))"
    FIRST_FRAME_AT=$(grep -F FIRST_FRAME "$WORK/program.out" | sed -n "$(($1 + 1))p" | cut -d' ' -f1)
    wait_for 30 "the recording bar" toolbar_size_is 260x56
}

# wait_seconds_since EPOCH SECONDS: until that much time has passed since EPOCH. The length of a
# recording is what the road is about here, not a condition to wait for.
wait_seconds_since() {
    local left
    left=$(awk -v a="$1" -v s="$2" -v now="$EPOCHREALTIME" 'BEGIN { l = a + s - now; print (l > 0 ? l : 0) }')
    sleep "$left"
}
