#!/usr/bin/env bash
# Benchmark of mavu-capture on a private 1280x800 X server and PulseAudio server:
#  - CPU (share of one core) and memory (peak RSS, PSS) beside the ffmpeg program with the same
#    encoder settings, run turn about (A B B A ...) ROUNDS times each, on two screens:
#      a moving picture (a full-screen animation) at 30 and 60 fps, without and with sound
#      (microphone and system sound mixed into AAC);
#      a demo screen, mostly still: a terminal where commands are typed and run, a pointer that
#      glides and rests, and a window drag every ten seconds (openbox as window manager);
#  - time from starting the helper to its FIRST_FRAME line;
#  - audio/video offset in the recording: beeps and screen flashes that happen together.
# Prints a Markdown report. RUN_SECONDS sets how long each CPU run records (default 20), ROUNDS
# how many runs each recorder gets per row (default 3), SECTIONS which parts run (default all of
# "moving demo first-frame sync").
: "${AVSYNC:?the path of avsync}"
: "${DEMO_DRIVER:?the path of demo_driver}"
source "$(dirname "$0")/../../helper/tests/desktop/lib.sh"
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)

RUN_SECONDS=${RUN_SECONDS:-20}
ROUNDS=${ROUNDS:-3}
SECTIONS=${SECTIONS:-moving demo first-frame sync}
wants() { [[ " $SECTIONS " == *" $1 "* ]]; }
WARMUP_SECONDS=2
TICKS=$(getconf CLK_TCK)

start_x 1280x800
XVFB_PID=${PIDS[-1]}
start_pulse
play_sine speakers 440
play_sine micfeed 1000
mkdir "$WORK/out"

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
status_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
pss_kb() { awk '$1 == "Pss:" { print $2 }' "/proc/$1/smaps_rollup"; }

# measure FILE COMMAND...: records for RUN_SECONDS after a warm-up; sets M_CPU and M_XCPU (the
# recorder's and the X server's CPU, % of one core), M_HWM and M_PSS (MiB), M_FPS (frames per
# second in the file) and M_MSPF (the recorder's CPU milliseconds per frame in the file, which
# stays fair when a recorder on a busy machine keeps fewer frames).
measure() {
    local file=$1
    shift
    "$@" >"$WORK/run.out" 2>"$WORK/run.err" &
    local pid=$!
    track "$pid"
    sleep "$WARMUP_SECONDS"
    local ticks0 xticks0 start
    ticks0=$(cpu_ticks "$pid")
    xticks0=$(cpu_ticks "$XVFB_PID")
    start=$(date +%s%N)
    sleep "$RUN_SECONDS"
    local ticks1 xticks1 end
    ticks1=$(cpu_ticks "$pid")
    xticks1=$(cpu_ticks "$XVFB_PID")
    end=$(date +%s%N)
    M_HWM=$(($(status_kb "$pid" VmHWM) / 1024))
    M_PSS=$(($(pss_kb "$pid") / 1024))
    kill -TERM "$pid"
    # ffmpeg ends with status 255 on SIGTERM; the file shows whether the run was good.
    wait_for 60 "the recorder to exit" has_exited "$pid"
    wait "$pid" || true
    local seconds
    seconds=$(awk -v ns=$((end - start)) 'BEGIN { print ns / 1e9 }')
    M_CPU=$(awk -v t=$((ticks1 - ticks0)) -v tck="$TICKS" -v s="$seconds" 'BEGIN { print 100 * t / tck / s }')
    M_XCPU=$(awk -v t=$((xticks1 - xticks0)) -v tck="$TICKS" -v s="$seconds" 'BEGIN { print 100 * t / tck / s }')
    M_FPS=$(awk -v f="$(fact "$file" video_frames)" -v d="$(fact "$file" video_duration)" \
        'BEGIN { if (d > 0) printf "%.1f", f / d; else print "no video" }')
    M_MSPF=$(awk -v c="$M_CPU" -v f="$M_FPS" 'BEGIN { if (f > 0) print 10 * c / f; else print 0 }')
    rm -f "$file"
}

# The recorders replace the shell they run in, so the measured process id is theirs.
helper_run() { # FPS FILE [ARGS...]
    local fps=$1 file=$2
    shift 2
    exec "$MAVU_CAPTURE" --output "$file" --mode screen --fps "$fps" "$@"
}

ffmpeg_run() { # FPS FILE [with-sound]
    local fps=$1 file=$2
    local video=(-f x11grab -framerate "$fps" -video_size 1280x800 -draw_mouse 0 -i "$DISPLAY")
    local encode=(-c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p -g $((2 * fps)))
    if [[ ${3:-} == with-sound ]]; then
        exec ffmpeg -nostdin -hide_banner -loglevel error "${video[@]}" \
            -f pulse -i testmic -f pulse -i speakers.monitor \
            -filter_complex "[1:a][2:a]amix=inputs=2:normalize=0[a]" -map 0:v -map "[a]" \
            "${encode[@]}" -c:a aac -b:a 160k -y "$file"
    else
        exec ffmpeg -nostdin -hide_banner -loglevel error "${video[@]}" "${encode[@]}" -y "$file"
    fi
}

# stats VALUES...: "median (min–max)".
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.1f %% (%.1f–%.1f)", m, v[1], v[NR] }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# compare LABEL FPS [with-sound]: ROUNDS runs of each recorder, turn about; one table row.
compare() {
    local label=$1 fps=$2 sound=${3:-}
    local helper_args=(--no-mic --no-system-audio)
    [[ $sound == with-sound ]] && helper_args=()
    local -a f_cpu=() h_cpu=() f_x=() h_x=() f_pss=() h_pss=() f_fps=() h_fps=() f_ms=() h_ms=()
    local round side
    for ((round = 0; round < ROUNDS; round++)); do
        local order=(ffmpeg helper)
        ((round % 2)) && order=(helper ffmpeg)
        for side in "${order[@]}"; do
            if [[ $side == helper ]]; then
                measure "$WORK/out/h.mp4" helper_run "$fps" "$WORK/out/h.mp4" "${helper_args[@]}"
                h_cpu+=("$M_CPU") h_x+=("$M_XCPU") h_pss+=("$M_PSS") h_fps+=("$M_FPS") h_ms+=("$M_MSPF")
            else
                measure "$WORK/out/f.mp4" ffmpeg_run "$fps" "$WORK/out/f.mp4" "$sound"
                f_cpu+=("$M_CPU") f_x+=("$M_XCPU") f_pss+=("$M_PSS") f_fps+=("$M_FPS") f_ms+=("$M_MSPF")
            fi
        done
    done
    local ratio per_frame
    ratio=$(awk -v h="$(median "${h_cpu[@]}")" -v f="$(median "${f_cpu[@]}")" \
        'BEGIN { printf "%.2f", h / f }')
    per_frame=$(awk -v h="$(median "${h_ms[@]}")" -v f="$(median "${f_ms[@]}")" \
        'BEGIN { printf "%.2f / %.2f ms = %.2f", f, h, h / f }')
    echo "| $label | $(stats "${f_cpu[@]}") | $(stats "${h_cpu[@]}") | **${ratio}×** | ${per_frame}×" \
        "| $(printf '%.1f / %.1f' "$(median "${f_x[@]}")" "$(median "${h_x[@]}")") %" \
        "| $(median "${f_pss[@]}") / $(median "${h_pss[@]}") MiB" \
        "| ${f_fps[*]} / ${h_fps[*]} |"
}

echo "## mavu-capture benchmark"
echo
echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start; $(date -u +%F)."
echo "1280x800 screen, libx264 veryfast CRF 23 yuv420p; ${ROUNDS} runs per recorder and row,"
echo "turn about, ${RUN_SECONDS} s each after ${WARMUP_SECONDS} s of warm-up. CPU: one core = 100 %, median (min–max)."
echo
echo "| screen | ffmpeg CPU | mavu-capture CPU | ratio | CPU per frame ffmpeg / mavu | X server CPU ffmpeg / mavu | PSS ffmpeg / mavu | fps in the files ffmpeg / mavu |"
echo "|---|---|---|---|---|---|---|---|"
if wants moving; then
    show_window scene --geometry 1280x800+0+0 --animate
    for fps in 30 60; do
        compare "moving picture, $fps fps, no sound" "$fps"
        compare "moving picture, $fps fps, mic + system sound" "$fps" with-sound
    done
    kill -TERM "$(cat "$WORK/scene.pid")"
fi

# The demo screen: a window manager, a terminal with a typed session, a presenter's hand.
if wants demo; then
    HOME="$WORK" openbox >"$WORK/openbox.log" 2>&1 &
    track $!
    demo_pids=($!)
    wait_for 60 "the window manager" xprop -root _NET_SUPPORTING_WM_CHECK
    xterm -geometry 100x30+120+80 -bg '#1e1e1e' -fg '#d0d0d0' -fa 'DejaVu Sans Mono' -fs 11 \
        -e bash "$BENCH_DIR/demo_session.sh" >"$WORK/xterm.log" 2>&1 &
    track $!
    demo_pids+=($!)
    wait_for 60 "the terminal" xdotool search --class XTerm
    "$DEMO_DRIVER" --class XTerm >"$WORK/driver.log" 2>&1 &
    track $!
    demo_pids+=($!)
    for fps in 30 60; do
        compare "demo screen, $fps fps, no sound" "$fps"
    done
    compare "demo screen, 60 fps, mic + system sound" 60 with-sound
    echo
    kill -TERM "${demo_pids[@]}"
    for pid in "${demo_pids[@]}"; do wait_for 60 "the demo to end" has_exited "$pid"; done
fi

# Start to FIRST_FRAME, with sound as the program records.
if wants first-frame; then
    mkfifo "$WORK/first.fifo"
    times=()
    for run in $(seq 10); do
        start=$(date +%s%N)
        "$MAVU_CAPTURE" --output "$WORK/out/first$run.mp4" --mode screen --fps 60 \
            >"$WORK/first.fifo" 2>/dev/null &
        pid=$!
        track "$pid"
        while read -r line; do
            if [[ $line == FIRST_FRAME ]]; then
                times+=($((($(date +%s%N) - start) / 1000000)))
                break
            fi
        done <"$WORK/first.fifo"
        kill -TERM "$pid"
        expect_exit "$pid" 0
    done
    sorted=($(printf '%s\n' "${times[@]}" | sort -n))
    echo "Start to FIRST_FRAME over ${#sorted[@]} runs: median ${sorted[4]} ms," \
        "min ${sorted[0]} ms, max ${sorted[9]} ms."
    echo
fi

# Offset: beeps and flashes at the same moment, recorded; positive means the sound is late.
if wants sync; then
    # A flash shows in the first frame grabbed after it, on average half a frame interval later,
    # which the last column takes out.
    # The flashing window covers the moving picture, and the steady tones make way for the beeps.
    pactl unload-module module-sine
    echo "| sound | fps | pairs | offset median | mean | min | max | mean less half a frame |"
    echo "|---|---|---|---|---|---|---|---|"
    for setup in "system sound:speakers:--no-mic" "microphone:micfeed:--no-system-audio"; do
        IFS=: read -r label sink flag <<<"$setup"
        for fps in 30 60; do
            "$AVSYNC" --sink "$sink" --count 15 >/dev/null 2>"$WORK/avsync.err" &
            sync_pid=$!
            track "$sync_pid"
            start_helper sync --output "$WORK/out/sync.mp4" --mode screen --fps "$fps" "$flag"
            wait_first_frame sync
            wait_for 60 "the beeps to end" has_exited "$sync_pid"
            kill -TERM "$HELPER_PID"
            expect_exit "$HELPER_PID" 0
            "$MEDIAPROBE" sync "$WORK/out/sync.mp4" >"$WORK/sync.txt"
            value() { sed -n "s/^$1=//p" "$WORK/sync.txt"; }
            echo "| $label | $fps | $(value pairs) | $(value offset_median_ms) ms" \
                "| $(value offset_mean_ms) ms | $(value offset_min_ms) ms | $(value offset_max_ms) ms" \
                "| $(awk -v m="$(value offset_mean_ms)" -v f="$fps" 'BEGIN { printf "%.1f", m + 500 / f }') ms |"
            rm -f "$WORK/out/sync.mp4"
        done
    done
fi
