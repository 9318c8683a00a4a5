#!/usr/bin/env bash
# The road of a user: the real program (built with the stand-in's addresses as its service
# bases) on a private desktop, driven with clicks and keys where its windows and pages draw
# their controls, against the stand-in service. Each step checks what the user sees, what the
# program prints and what the stand-in received.
#
#   road.sh    start, sign in, record, publish, a small file, a failed upload, an area, a
#              discard, a sound server lost while recording, the dashboard, then a quit and a
#              kill during a recording
#
# MAVU_TEST_KEEP=1 keeps the work folder: logs, screenshots, the stand-in's requests and uploads.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

STORAGE_500_TEXT="HTTP status server error (500 Internal Server Error)"
API_ENDPOINTS='["create","presign","storage","confirm","update","cursor-presign","probe"]'

# ---- steps

# 1. The tray item is registered and the toolbar page has loaded.
step_start() {
    start_program
    wait_for 60 "a tray item" grep -q '^ITEM ' "$WORK/watcher.out"
    local bus path props layout_text
    read -r bus path <<<"$(tray_item)"
    props=$(gdbus call --session --dest "$bus" --object-path "$path" \
        --method org.freedesktop.DBus.Properties.GetAll org.kde.StatusNotifierItem)
    grep -q "'Id': <'mavu-recorder'>" <<<"$props" || fail "tray item: $props"
    grep -q "'Status': <'Active'>" <<<"$props" || fail "tray item not active: $props"
    layout_text=$(gdbus call --session --dest "$bus" --object-path \
        "$(grep -o "'Menu': <objectpath '[^']*'" <<<"$props" | grep -o "/[^']*")" \
        --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label"]' |
        grep -o "'label': <'[^']*'>" | sed "s/'label': <'\(.*\)'>/\1/" | tail -n +2 | tr '\n' '|')
    assert_eq "$layout_text" "Restart to Update|Show Recorder|Open Dashboard|Show Logs|Quit Mavu|" \
        "tray menu"

    # The page's start-up has run (it asks for screen access and logs the answer) and the bar
    # has been drawn at its own width.
    wait_for 60 "the toolbar page" said "[JS] screen access granted: true"
    wait_layout
    wait_for 30 "the toolbar at the bar's width" toolbar_drawn toolbarSignedOut
    toolbar_point toolbarSignedOut signIn
    SIGN_IN_COLOUR=$(pixel "$(printf '%.0f' "$TX")" "$(printf '%.0f' "$TY")")
    screenshot 1-start
    note "1 start: tray item $path, toolbar page loaded"
}

# The toolbar is on screen at the width its page sets for the bar (within a few pixels: the
# layout comes from another engine's fonts) and no longer at its configured 580.
toolbar_drawn() {
    local w panel
    w=$(window "$TOOLBAR")
    [[ -n $w ]] && geometry "$w" || return 1
    local bar="L_$1_bar_width"
    panel=$(awk -v bw="${!bar}" 'BEGIN { print int(bw) + (bw > int(bw)) + 2 }')
    ((GW != 580 && GW - panel < 16 && panel - GW < 16))
}

# 2. Sign-in through the stand-in's page.
step_sign_in() {
    local since
    since=$(($(request_count) + 1))
    click_toolbar toolbarSignedOut signIn
    wait_for 30 "the sign-in window" has_window "Sign in to Mavu"
    wait_for 30 "the sign-in page" page_reported "$since" '.page == "sign-in" and .event == "ready"'
    local ready bx by bw bh
    ready=$(jq -c 'select(.endpoint == "page-report") | .body | fromjson | select(.event == "ready")' \
        "$WORK/service/requests.jsonl" | tail -n 1)
    read -r bx by bw bh <<<"$(jq -r '.button | "\(.x) \(.y) \(.width) \(.height)"' <<<"$ready")"
    local auth
    auth=$(window "Sign in to Mavu")
    geometry "$auth"
    click "$auth" "$(awk -v a="$GX" -v b="$bx" -v c="$bw" 'BEGIN { print a + b + c / 2 }')" \
        "$(awk -v a="$GY" -v b="$by" -v c="$bh" 'BEGIN { print a + b + c / 2 }')"

    wait_for 30 "the sign-in to arrive" said "[Mavu] Auth received for workspace: $WORKSPACE (user: $USER_NAME)"
    local file="$XDG_DATA_HOME/mavu-recorder/credentials.json"
    wait_for 30 "the credentials file" test -s "$file"
    assert_eq "$(stat -c %a "$file")" 600 "credentials file mode"
    assert_eq "$(jq -c . "$file")" \
        "$(jq -cn --arg t "$TOKEN" --arg w "$WORKSPACE" --arg n "$USER_NAME" '{token: $t, workspace_id: $w, name: $n}')" \
        "credentials file"
    wait_for 30 "the sign-in window to close" no_window "Sign in to Mavu"
    # The toolbar is signed in: it asks the service who is signed in, with the new token, and its
    # Sign In button has gone.
    wait_for 30 "the toolbar to ask who is signed in" seen "$since" \
        ".endpoint == \"me\" and .headers[\"x-api-token\"] == \"$TOKEN\" and .status == 200"
    wait_for 30 "the Sign In button to go" sign_in_button_gone
    screenshot 2-signed-in
    note "2 sign-in: credentials saved owner-only, toolbar signed in"
}

sign_in_button_gone() {
    toolbar_point toolbarSignedOut signIn
    [[ $(pixel "$(printf '%.0f' "$TX")" "$(printf '%.0f' "$TY")") != "$SIGN_IN_COLOUR" ]]
}

# publish_recording SECONDS: Display, record that long, Stop; sets CONTENT (the new content's
# id), VIDEO (the local file), RECORDED_FOR (seconds from the first frame to the Stop click),
# STOP_LAG (seconds from the click until the helper had finished) and SINCE (the first request
# of this publish).
publish_recording() {
    SINCE=$(($(request_count) + 1))
    record_display
    stop_and_publish "$1"
}

# stop_and_publish SECONDS: once SECONDS have passed since the first frame, Stop.
stop_and_publish() {
    wait_seconds_since "$FIRST_FRAME_AT" "$1"
    local stopped_at exits
    exits=$(said_count "[mavu-capture] exited")
    click_toolbar recording stop
    stopped_at=$CLICKED_AT
    RECORDED_FOR=$(awk -v a="$FIRST_FRAME_AT" -v b="$stopped_at" 'BEGIN { print b - a }')
    wait_for 60 "the capture helper to finish" bash -c "(( \$(grep -cF '[mavu-capture] exited' '$WORK/program.out') > $exits ))"
    STOP_LAG=$(awk -v a="$stopped_at" -v b="$(grep -F '[mavu-capture] exited' "$WORK/program.out" | tail -n 1 | cut -d' ' -f1)" \
        'BEGIN { print b - a }')
    wait_for 60 "the studio window" has_window "Mavu Studio"
    wait_for 60 "the studio page" seen "$SINCE" '.endpoint == "studio-page"'
    CONTENT=$(requests_since "$SINCE" | jq -r 'select(.endpoint == "studio-page") | .path' |
        sed -n 1p | sed "s|^/dashboard/$WORKSPACE/content/||")
    [[ $CONTENT =~ ^[A-Za-z0-9_-]+$ ]] || fail "the studio opened at an unexpected address"
    VIDEO=$(grep -F "[Mavu] Recording stopped — file=" "$WORK/program.out" | tail -n 1 |
        sed 's/.*file=\([^,]*\),.*/\1/')
}

# 3. Display, about 3 s, Stop: the studio opens at the content's address and plays the file.
step_record() {
    publish_recording 3
    local opened video cursor
    wait_for 60 "the studio page to open" has_report opened "$CONTENT"
    opened=$(report opened "$CONTENT")
    [[ $(jq -r .localVideo <<<"$opened") =~ ^http://127\.0\.0\.1:[0-9]+/[0-9a-f-]{36}$ ]] ||
        fail "studio query: $opened"
    [[ $(jq -r .localCursor <<<"$opened") =~ ^http://127\.0\.0\.1:[0-9]+/[0-9a-f-]{36}$ ]] ||
        fail "studio query without the cursor track: $opened"
    assert_eq "$(jq -r .localWebcam <<<"$opened")" null "studio query: no webcam"

    wait_for 60 "the studio page to load the video" has_report_of "$CONTENT" video video-error
    video=$(report video "$CONTENT")
    [[ -n $video ]] || fail "the studio could not play the local video: $(report video-error "$CONTENT")"
    (($(jq -r .readyState <<<"$video") >= 2)) || fail "video not ready: $video"
    assert_eq "$(jq -r '"\(.width)x\(.height)"' <<<"$video")" "${SCREEN_W}x${SCREEN_H}" "the video's size in the studio"

    CURSOR_FILE="$TMPDIR/mavu-cursor-$CONTENT.bin"
    wait_for 60 "the studio page to fetch the cursor track" has_report_of "$CONTENT" cursor cursor-error
    cursor=$(report cursor "$CONTENT")
    [[ -n $cursor ]] || fail "the studio could not fetch the cursor track: $(report cursor-error "$CONTENT")"
    assert_eq "$(jq -r '"\(.status) \(.bytes) \(.signature)"' <<<"$cursor")" \
        "200 $(stat -c %s "$CURSOR_FILE") 434c0200" "the cursor track in the studio"
    screenshot 3-studio
    note "3 record: studio at content $CONTENT plays ${SCREEN_W}x${SCREEN_H} and has the cursor track"
}

# has_report_of CONTENT EVENT...: the studio page of that content reported one of the events.
has_report_of() {
    local content=$1 event
    shift
    for event in "$@"; do has_report "$event" "$content" && return 0; done
    return 1
}

# 4. What the stand-in received for that recording.
step_upload() {
    wait_for 60 "the upload to finish" said "[Mavu] Background upload complete for content $CONTENT"
    local seq
    seq=$(requests_since "$SINCE" | jq -r --argjson api "$API_ENDPOINTS" \
        'select(.endpoint as $e | $api | index($e)) | .endpoint' | tr '\n' ' ')
    assert_eq "$seq" "create presign storage confirm update cursor-presign storage update probe " \
        "the service calls in order"
    api_request() {
        requests_since "$SINCE" | jq -c --arg e "$1" 'select(.endpoint == $e)' | sed -n "${2}p"
    }
    # Every service call carries the session's token and was answered; storage gets none.
    requests_since "$SINCE" | jq -e --argjson api "$API_ENDPOINTS" --arg t "$TOKEN" -s \
        'map(select(.endpoint as $e | $api | index($e))) | all(
            .status == 200 and ((.endpoint == "storage") == (.headers["x-api-token"] == null))
            and (.endpoint == "storage" or .headers["x-api-token"] == $t))' >/dev/null ||
        fail "a service call without its token, with a token to storage, or not answered 200"

    local size name video_path cursor_path
    size=$(stat -c %s "$VIDEO")
    video_path="uploads/$CONTENT/recording.mp4"
    cursor_path="uploads/$CONTENT/cursor.bin"
    name=$(api_request create 1 | jq -r .body)
    [[ $name =~ ^\{\"isRecorderApp\":true,\"name\":\"Recording\ [A-Z][a-z]{2}\ [0-9]{2},\ [0-9]{2}:[0-9]{2}\ [AP]M\"\}$ ]] ||
        fail "create body: $name"
    assert_eq "$(api_request create 1 | jq -r .path)" "/api/workspaces/$WORKSPACE/content" "create path"
    assert_eq "$(api_request presign 1 | jq -r .body)" \
        "{\"contentId\":\"$CONTENT\",\"contentType\":\"video/mp4\",\"fileName\":\"recording.mp4\",\"workspaceId\":\"$WORKSPACE\"}" \
        "presign body"
    assert_eq "$(api_request storage 1 | jq -r '"\(.method) \(.path) \(.headers["content-type"]) \(.headers["content-length"]) \(.bodySize)"')" \
        "PUT /storage/$video_path video/mp4 $size $size" "video upload"
    cmp -s "$VIDEO" "$WORK/service/storage/$video_path" || fail "the uploaded video differs from $VIDEO"
    assert_eq "$(api_request confirm 1 | jq -r .body)" \
        "{\"fileName\":\"recording.mp4\",\"mimeType\":\"video/mp4\",\"path\":\"$video_path\",\"size\":$size,\"workspaceId\":\"$WORKSPACE\"}" \
        "confirm body"
    assert_eq "$(api_request update 1 | jq -r '"\(.method) \(.path) \(.body)"')" \
        "PATCH /api/workspaces/$WORKSPACE/content/$CONTENT {\"uploadedVideo\":{\"filename\":\"recording.mp4\",\"mimeType\":\"video/mp4\",\"path\":\"$video_path\"}}" \
        "video recorded on the content"
    assert_eq "$(api_request cursor-presign 1 | jq -r .body)" \
        "{\"contentId\":\"$CONTENT\",\"workspaceId\":\"$WORKSPACE\"}" "cursor presign body"
    assert_eq "$(api_request storage 2 | jq -r '"\(.method) \(.path) \(.headers["content-type"]) \(.bodySize)"')" \
        "PUT /storage/$cursor_path application/octet-stream $(stat -c %s "$CURSOR_FILE")" "cursor upload"
    cmp -s "$CURSOR_FILE" "$WORK/service/storage/$cursor_path" ||
        fail "the uploaded cursor track differs from $CURSOR_FILE"
    assert_eq "$(api_request update 2 | jq -r .body)" "{\"cursorDataPath\":\"$cursor_path\"}" \
        "cursor track recorded on the content"
    assert_eq "$(api_request probe 1 | jq -r .body)" \
        "{\"contentId\":\"$CONTENT\",\"videoPath\":\"$video_path\"}" "probe body"

    # The file itself: H.264 with the microphone's AAC, as long as the recording ran.
    local streams duration
    streams=$(ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 \
        "$WORK/service/storage/$video_path" | sort | tr '\n' ' ')
    assert_eq "$streams" "aac,audio h264,video " "the uploaded video's streams"
    duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$WORK/service/storage/$video_path")
    # As long as the user recorded, from the first frame to the Stop click, give or take 0.5 s,
    # and what the stop itself took on this machine, from the click until the helper was done.
    awk -v d="$duration" -v r="$RECORDED_FOR" -v lag="$STOP_LAG" \
        'BEGIN { exit !(d != "" && d >= r - 0.5 && d <= r + lag + 0.5) }' ||
        fail "the video lasts ${duration}s; recorded for ${RECORDED_FOR}s, stopped within ${STOP_LAG}s of the click"

    # 5, for this recording: the studio page hears that the upload is done.
    wait_for 60 "the studio page to hear of the upload" has_report upload-complete "$CONTENT"
    assert_eq "$(report upload-complete "$CONTENT" | jq -r .id)" "$CONTENT" "upload result's content"
    note "4 upload: $size bytes byte-identical, ${duration}s of H.264 and AAC (recorded ${RECORDED_FOR}s, stop took ${STOP_LAG}s), calls in order with their bodies; studio told"
}

# The user closes the studio; the toolbar comes back.
close_studio() {
    close_window "Mavu Studio"
    wait_for 30 "the toolbar to come back" toolbar_drawn toolbarSignedIn
}

# pick_and_publish FILE: Upload, the file chooser, the file; sets CONTENT and SINCE.
pick_and_publish() {
    SINCE=$(($(request_count) + 1))
    click_toolbar toolbarSignedIn upload
    wait_for 30 "the file chooser to start" chooser_running
    choose_file "$1"
    wait_for 60 "the studio window" has_window "Mavu Studio"
    wait_for 60 "the upload to reach the service" seen "$SINCE" '.endpoint == "presign"'
    CONTENT=$(requests_since "$SINCE" | jq -r 'select(.endpoint == "presign") | .body | fromjson | .contentId' | sed -n 1p)
}

# The program's file chooser runs (CHOOSER_PID) as long as the user has not chosen; its window
# may come and go while it settles.
chooser_running() { CHOOSER_PID=$(pgrep -P "$PROGRAM_PID" -x zenity); }
chooser_window() {
    search_windows --onlyvisible --name '^Select a video to upload$' | sed -n 1p
}
chooser_shown_or_done() { is_gone "$CHOOSER_PID" || [[ -n $(chooser_window) ]]; }

# choose_file PATH: types the path of a file in the home folder into the file chooser and takes
# it. A tilde opens the chooser's location field at the home folder, and the short rest leaves
# its completion nothing to guess at. Should the keys go astray (the chooser then stays open),
# the user selects what the field holds and types the whole path.
CHOICES=0
choose_file() {
    local attempt
    CHOICES=$((CHOICES + 1))
    for attempt in 1 2 3; do
        wait_for 30 "the file chooser's window" chooser_shown_or_done
        is_gone "$CHOOSER_PID" && return 0
        xdotool windowactivate --sync "$(chooser_window)" 2>/dev/null || true
        if ((attempt == 1)); then
            xdotool key --clearmodifiers asciitilde
            xdotool type --delay 20 "/${1#"$HOME"/}"
        else
            xdotool key --clearmodifiers ctrl+l ctrl+a
            xdotool type --delay 20 "$1"
        fi
        screenshot "chooser-$CHOICES-$attempt"
        xdotool key --clearmodifiers Return
        local deadline=$((SECONDS + 20))
        while ((SECONDS < deadline)) && ! is_gone "$CHOOSER_PID"; do sleep 0.1; done
    done
    is_gone "$CHOOSER_PID" || fail "the file chooser did not take $1"
}

# 5. A small file uploads before the studio page has loaded: the page still hears of it.
step_small_file() {
    close_studio
    # The page takes 3 s to come; the upload of a small file takes a fraction of that.
    script_service studio-page '{"stallMs": 3000}'
    pick_and_publish "$TINY"
    wait_for 60 "the studio page to hear of the upload" has_report_of "$CONTENT" upload-complete upload-error
    assert_eq "$(report upload-complete "$CONTENT" | jq -r .id)" "$CONTENT" "upload result of the small file"
    local probed served
    probed=$(requests_since "$SINCE" | jq -r 'select(.endpoint == "probe") | .answeredAt')
    served=$(requests_since "$SINCE" | jq -r 'select(.endpoint == "studio-page") | .answeredAt')
    awk -v p="$probed" -v s="$served" 'BEGIN { exit !(p < s) }' ||
        fail "the upload did not end before the studio page loaded (probe $probed, page $served)"
    cmp -s "$TINY" "$WORK/service/storage/uploads/$CONTENT/recording.mp4" ||
        fail "the uploaded small file differs"
    note "5 small file: uploaded before its studio page loaded, and the page heard of it"
}

# 6. Storage answers 500: the studio page hears of the failure in the client's words.
step_failed_upload() {
    close_studio
    script_service storage '{"status": 500, "body": "storage is down", "contentType": "text/plain"}'
    pick_and_publish "$TINY"
    wait_for 60 "the studio page to hear of the failure" has_report_of "$CONTENT" upload-error upload-complete
    local failed
    failed=$(report upload-error "$CONTENT")
    [[ -n $failed ]] || fail "the studio page heard of a success"
    assert_eq "$(jq -r .id <<<"$failed")" "$CONTENT" "failed upload's content"
    assert_eq "$(jq -r .error <<<"$failed")" "$STORAGE_500_TEXT" "failed upload's text"
    assert_eq "$(requests_since "$SINCE" | jq -r --argjson api "$API_ENDPOINTS" \
        'select(.endpoint as $e | $api | index($e)) | .endpoint' | tr '\n' ' ')" \
        "create presign storage " "calls up to the failure"
    note "6 failed upload: the studio page heard \"$STORAGE_500_TEXT\""
}

# 7. Area mode records the dragged selection; Discard deletes the recording and sends nothing.
step_area_and_discard() {
    close_studio
    SINCE=$(($(request_count) + 1))
    local frames w
    frames=$(said_count "FIRST_FRAME")
    click_toolbar toolbarSignedIn area
    wait_for 30 "the area overlay" has_overlay
    w=$(overlay_window) || fail "the area overlay went away"
    geometry "$w"
    point_at "$w" $((GX + AREA_X0)) $((GY + AREA_Y0))
    xdotool mousedown 1
    local i
    for i in 1 2 3 4 5 6 7 8; do
        xdotool mousemove $((GX + AREA_X0 + (AREA_X1 - AREA_X0) * i / 8)) \
            $((GY + AREA_Y0 + (AREA_Y1 - AREA_Y0) * i / 8))
    done
    xdotool mouseup 1
    click_in "$w" area confirm
    wait_first_frame "$frames"
    stop_and_publish 2
    local size="$((AREA_X1 - AREA_X0))x$((AREA_Y1 - AREA_Y0))"
    wait_for 60 "the studio page to load the video" has_report_of "$CONTENT" video video-error
    assert_eq "$(report video "$CONTENT" | jq -r '"\(.width)x\(.height)"')" "$size" \
        "the area video's size in the studio"
    wait_for 60 "the area upload" has_report_of "$CONTENT" upload-complete upload-error
    assert_eq "$(ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0:s=x \
        "$WORK/service/storage/uploads/$CONTENT/recording.mp4")" "$size" "the uploaded area video's size"
    local published=("$VIDEO" "$PUBLISHED_VIDEO")

    close_studio
    SINCE=$(($(request_count) + 1))
    record_display
    wait_seconds_since "$FIRST_FRAME_AT" 1
    local discards
    discards=$(said_count "[Mavu] Discarded recording: ")
    click_toolbar recording discard
    wait_for 60 "the discard" bash -c "(( \$(grep -cF '[Mavu] Discarded recording: ' '$WORK/program.out') > $discards ))"
    local discarded
    discarded=$(grep -F "[Mavu] Discarded recording: " "$WORK/program.out" | tail -n 1 |
        sed 's/.*Discarded recording: //')
    [[ ! -e $discarded ]] || fail "the discarded recording is still there: $discarded"
    wait_for 30 "the toolbar's idle bar" toolbar_drawn toolbarSignedIn
    local sent
    sent=$(requests_since "$SINCE" | jq -r 'select(.endpoint != "update-feed") | .endpoint' | tr '\n' ' ')
    assert_eq "$sent" "" "requests after a discard"
    local file
    for file in "${published[@]}"; do
        [[ -e $file ]] || fail "a published recording was deleted: $file"
    done
    note "7 area and discard: $size recorded and published; the discarded recording deleted, nothing sent"
}

# The sound server goes away during a recording: the recording ends at once, the toolbar says
# why and offers what was recorded; × closes the bar and keeps the file. Then a new server.
step_sound_server_lost() {
    SINCE=$(($(request_count) + 1))
    record_display
    wait_seconds_since "$FIRST_FRAME_AT" 2
    local killed_at=$EPOCHREALTIME
    kill -KILL "$PULSE_PID"
    wait_for 30 "the toolbar to say why" said "[JS] Recording ended: The sound server stopped — kept at "
    screenshot 8-sound-server-lost
    local kept exited shown
    kept=$(grep -F "[JS] Recording ended: The sound server stopped — kept at " "$WORK/program.out" |
        tail -n 1 | sed 's/.* — kept at //')
    exited=$(grep -F "[mavu-capture] exited: " "$WORK/program.out" | tail -n 1 | cut -d' ' -f1)
    shown=$(grep -F "[JS] Recording ended: " "$WORK/program.out" | tail -n 1 | cut -d' ' -f1)
    awk -v a="$exited" -v b="$shown" 'BEGIN { exit !(b - a <= 1) }' ||
        fail "the toolbar was told $(awk -v a="$exited" -v b="$shown" 'BEGIN { print b - a }') s after the helper ended"
    grep -qF "[Mavu] Recording ended by itself: The sound server stopped — kept file=$kept" \
        "$WORK/program.err" || fail "the program's log does not say why the recording ended"
    local seconds recorded
    seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$kept")
    recorded=$(awk -v a="$FIRST_FRAME_AT" -v b="$killed_at" 'BEGIN { print b - a }')
    awk -v s="$seconds" -v r="$recorded" 'BEGIN { d = s - r; exit !(d <= 1 && d >= -1) }' ||
        fail "kept $seconds s of the $recorded s recorded before the sound server went"

    toolbar_size_is 260x56 || fail "the toolbar panel changed size"
    click_toolbar ended close
    wait_for 30 "the toolbar's idle bar" toolbar_drawn toolbarSignedIn
    wait_for 10 "the log to name the kept file" said "[JS] Bar closed; the recording is kept at $kept"
    [[ -e $kept ]] || fail "closing the bar deleted the recording: $kept"
    local sent
    sent=$(requests_since "$SINCE" | jq -r 'select(.endpoint != "update-feed") | .endpoint' | tr '\n' ' ')
    assert_eq "$sent" "" "requests after a recording that ended by itself"
    note "8 sound server lost: the toolbar said why $(awk -v a="$exited" -v b="$shown" 'BEGIN { print b - a }') s after the helper ended; ${seconds} s kept of ${recorded} s; × kept it"
    start_pulse
    play_sine micfeed 440
}

# The tray's dashboard item opens the stand-in's dashboard of the workspace.
step_dashboard() {
    local since
    since=$(($(request_count) + 1))
    tray_click "Open Dashboard"
    wait_for 30 "the dashboard page" page_reported "$since" \
        ".page == \"dashboard\" and .path == \"/dashboard/$WORKSPACE\""
    note "tray: Open Dashboard opened /dashboard/$WORKSPACE"
}

walk() {
    start_layout
    start_desktop
    start_service
    TINY="$HOME/small.mp4"
    ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 \
        -t 1 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$TINY"
    note "desktop, stand-in and program starting"
    step_start
    step_sign_in
    step_record
    PUBLISHED_VIDEO=$VIDEO
    step_upload
    step_small_file
    step_failed_upload
    step_area_and_discard
    step_sound_server_lost
    step_dashboard
    step_program_ends
    note "the road is walked"
}

# 8. Quit during a recording, and a killed program during a recording: no capture helper is
# left 5 s later. In between, the program starts again signed in from the stored session.
step_program_ends() {
    capture_outlives quit && fail "a capture helper was still recording 5 s after Quit Mavu"
    note "8 quit during a recording: the capture helper ended with the program"

    local since
    since=$(($(request_count) + 1))
    start_program
    wait_for 60 "the toolbar page" said_twice "[JS] screen access granted: true"
    wait_for 30 "the signed-in toolbar" toolbar_drawn toolbarSignedIn
    wait_for 30 "the toolbar to ask who is signed in" seen "$since" \
        ".endpoint == \"me\" and .headers[\"x-api-token\"] == \"$TOKEN\" and .status == 200"
    capture_outlives kill && fail "a capture helper was still recording 5 s after the program was killed"
    note "8 SIGKILL during a recording: the capture helper ended with the program"
}

# capture_outlives HOW: records, ends the program that way, and answers whether its capture
# helper still runs 5 s later (it is then stopped here).
capture_outlives() {
    local helper
    record_display
    helper=$(capture_child) || fail "no capture helper under the program"
    case $1 in
    quit) tray_click "Quit Mavu" ;;
    kill) kill -KILL "$PROGRAM_PID" ;;
    esac
    wait_for 30 "the program to end" is_gone "$PROGRAM_PID"
    local deadline=$((SECONDS + 5))
    while ((SECONDS < deadline)) && ! is_gone "$helper"; do sleep 0.1; done
    if is_gone "$helper"; then return 1; fi
    kill -TERM "$helper" 2>/dev/null || true
    track "$helper"
    return 0
}

said_twice() { (($(said_count "$1") >= 2)); }

walk
