#!/usr/bin/env bash
# Benchmark of mavu-capture on a private 1280x800 X server and PulseAudio server:
#  - CPU (share of one core) and memory (peak RSS, PSS) while recording a moving picture at 30
#    and 60 fps, beside the ffmpeg program with the same encoder settings, without and with
#    sound (microphone and system sound mixed into AAC);
#  - time from starting the helper to its FIRST_FRAME line;
#  - audio/video offset in the recording: beeps and screen flashes that happen together.
# Prints a Markdown report. RUN_SECONDS sets how long each CPU run records (default 20).
: "${AVSYNC:?the path of avsync}"
source "$(dirname "$0")/../../helper/tests/desktop/lib.sh"

RUN_SECONDS=${RUN_SECONDS:-20}
WARMUP_SECONDS=2
TICKS=$(getconf CLK_TCK)

start_x 1280x800
start_pulse
play_sine speakers 440
play_sine micfeed 1000
mkdir "$WORK/out"

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
status_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
pss_kb() { awk '$1 == "Pss:" { print $2 }' "/proc/$1/smaps_rollup"; }

# measure LABEL FILE COMMAND...: records for RUN_SECONDS after a warm-up and prints a table row.
measure() {
    local label=$1 file=$2
    shift 2
    "$@" >"$WORK/run.out" 2>"$WORK/run.err" &
    local pid=$!
    track "$pid"
    sleep "$WARMUP_SECONDS"
    local ticks0 start
    ticks0=$(cpu_ticks "$pid")
    start=$(date +%s%N)
    sleep "$RUN_SECONDS"
    local ticks1 end hwm pss
    ticks1=$(cpu_ticks "$pid")
    end=$(date +%s%N)
    hwm=$(status_kb "$pid" VmHWM)
    pss=$(pss_kb "$pid")
    kill -TERM "$pid"
    # ffmpeg ends with status 255 on SIGTERM; the file shows whether the run was good.
    wait_for 60 "the recorder to exit" has_exited "$pid"
    wait "$pid" || true
    local frames duration
    frames=$(fact "$file" video_frames)
    duration=$(fact "$file" video_duration)
    awk -v label="$label" -v dt=$((ticks1 - ticks0)) -v tck="$TICKS" -v ns=$((end - start)) \
        -v hwm="$hwm" -v pss="$pss" -v frames="$frames" -v duration="$duration" 'BEGIN {
            printf "| %s | %.0f %% | %.0f MiB | %.0f MiB | %.1f |\n", label,
                100 * dt / tck / (ns / 1e9), hwm / 1024, pss / 1024, frames / duration }'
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

show_window scene --geometry 1280x800+0+0 --animate

echo "## mavu-capture benchmark"
echo
echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start; 1280x800 moving"
echo "picture, libx264 veryfast CRF 23 yuv420p, ${RUN_SECONDS} s per run after ${WARMUP_SECONDS} s of warm-up."
echo
echo "| recorder | CPU (one core = 100 %) | peak RSS | PSS | frames per second in the file |"
echo "|---|---|---|---|---|"
for fps in 30 60; do
    measure "mavu-capture, $fps fps, no sound" "$WORK/out/h$fps.mp4" \
        helper_run "$fps" "$WORK/out/h$fps.mp4" --no-mic --no-system-audio
    measure "ffmpeg, $fps fps, no sound" "$WORK/out/f$fps.mp4" ffmpeg_run "$fps" "$WORK/out/f$fps.mp4"
    measure "mavu-capture, $fps fps, mic + system sound" "$WORK/out/hs$fps.mp4" \
        helper_run "$fps" "$WORK/out/hs$fps.mp4"
    measure "ffmpeg, $fps fps, mic + system sound" "$WORK/out/fs$fps.mp4" \
        ffmpeg_run "$fps" "$WORK/out/fs$fps.mp4" with-sound
done
echo

# Start to FIRST_FRAME, with sound as the program records.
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

# Offset: beeps and flashes at the same moment, recorded; positive means the sound is late.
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
