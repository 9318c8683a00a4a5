#!/usr/bin/env bash
# Recording the screen with the microphone and the system sound, and how it ends on signals.
source "$(dirname "$0")/lib.sh"

# Recordings are the user's alone whatever the umask: the temp folder is shared.
umask 022
start_x
start_pulse
play_sine speakers 440
play_sine micfeed 1000
set_mic_volume -6dB # an amplitude of 0.25, so the sum of the two stays below full scale
mkdir "$WORK/out"

check_recording() { # NAME: the whole screen in H.264 with both tones, lined up
    local name=$1 file="$WORK/out/$1.mp4"
    assert_eq "$(fact "$file" video_codec)" h264 "video codec"
    assert_eq "$(fact "$file" width)x$(fact "$file" height)" 1440x900 "video size"
    assert_eq "$(fact "$file" pix_fmt)" yuv420p "pixel format"
    assert_eq "$(fact "$file" audio_codec)" aac "audio codec"
    assert_near "$(fact "$file" audio_duration)" "$(fact "$file" video_duration)" 0.2 \
        "audio duration against video duration"
    local tones
    tones=$("$MEDIAPROBE" tone "$file" 440 1000)
    # A source that falls behind (a starved machine) is padded with silence to keep the sound in
    # step with the picture, and the helper says so. The silence lowers the tones' levels; only
    # without padding must they be exact and without gaps.
    if grep -Eq '[1-9][0-9]* ms padded' "$WORK/$name.out"; then
        echo "note: $name was padded ($(grep '^Sound:' "$WORK/$name.out")); levels and gaps not checked"
        assert_at_least "$(sed -n 's/^tone_440=//p' <<<"$tones")" 0.05 "system sound tone"
        assert_at_least "$(sed -n 's/^tone_1000=//p' <<<"$tones")" 0.025 "microphone tone"
    else
        assert_near "$(sed -n 's/^tone_440=//p' <<<"$tones")" 0.5 0.08 "system sound tone"
        assert_near "$(sed -n 's/^tone_1000=//p' <<<"$tones")" 0.25 0.05 "microphone tone"
        assert_eq "$(sed -n 's/^quiet_windows=//p' <<<"$tones")" 0 "silent gaps in the sound"
    fi
}

# One SIGTERM after a few seconds: exit 0 and a complete file.
start_helper full --output "$WORK/out/full.mp4" --mode screen --fps 30
wait_first_frame full
assert_eq "$(stat -c %a "$WORK/out/.full.mp4.partial-$HELPER_PID")" 600 "mode of the hidden file"
sleep 3 # the length of the recording
kill -TERM "$HELPER_PID"
expect_exit "$HELPER_PID" 0
check_recording full
# The finish is announced; a recording that went well has neither faults nor losses to tell.
grep -qx FINISHING "$WORK/full.out" || fail "no FINISHING line"
! grep -Eq '^(ERROR|WARNING):' "$WORK/full.out" || fail "a fault or loss told: $(cat "$WORK/full.out")"
assert_eq "$(stat -c %a "$WORK/out/full.mp4")" 600 "mode of the recording"
# The picture runs from the first frame until the stop is handled: at least the three seconds
# waited, less what a starved machine drops at the edges.
assert_at_least "$(fact "$WORK/out/full.mp4" video_duration)" 2.5 "video duration"

# More signals while it finishes change nothing.
start_helper repeated --output "$WORK/out/repeated.mp4" --mode screen --fps 60
wait_first_frame repeated
sleep 2
kill -TERM "$HELPER_PID"
kill -TERM "$HELPER_PID"
kill -INT "$HELPER_PID" 2>/dev/null || true
kill -TERM "$HELPER_PID" 2>/dev/null || true
expect_exit "$HELPER_PID" 0
check_recording repeated

# A SIGTERM as soon as the helper holds stop signals back, while the recorder is still loading,
# before any frame is captured, still leaves a playable file.
# The shell's child holds SIGTERM back for a moment too, before it runs the helper: only the
# helper's own mask counts.
blocks_sigterm() {
    [[ $(cat "/proc/$1/comm") == mavu-capture* ]] &&
        (($(awk '$1 == "SigBlk:" { print "0x" $2 }' "/proc/$1/status") & 0x4000))
}
start_helper early --output "$WORK/out/early.mp4" --mode screen --fps 30
wait_for 60 "the helper to hold SIGTERM back" blocks_sigterm "$HELPER_PID"
kill -TERM "$HELPER_PID"
expect_exit "$HELPER_PID" 0
[[ $(fact "$WORK/out/early.mp4" video_codec) == h264 ]] || fail "early stop left no playable file"
"$MEDIAPROBE" pixel "$WORK/out/early.mp4" 0 0 0 >/dev/null || fail "early file has no picture"

# Without sound the file has no audio track. A camera that is not there (this machine has
# none) leaves no camera file and does not stop the recording.
start_helper silent --output "$WORK/out/silent.mp4" --mode screen --no-mic --no-system-audio \
    --webcam --webcam-device /dev/video99 --webcam-output "$WORK/out/camera.mp4"
wait_first_frame silent
kill -TERM "$HELPER_PID"
expect_exit "$HELPER_PID" 0
assert_eq "$(fact "$WORK/out/silent.mp4" audio_codec)" "" "audio track without sound"
grep -q "recording without the camera" "$WORK/silent.err" || fail "no word about the camera"
assert_eq "$(grep '^WARNING:' "$WORK/silent.out")" \
    "WARNING:The camera cannot be opened; recording without it" "the word to the user"

# An unreachable sound server does not stop the recording; it is made without sound.
PULSE_SERVER="unix:$WORK/no-such-socket" \
    start_helper nopulse --output "$WORK/out/nopulse.mp4" --mode screen
wait_first_frame nopulse
kill -TERM "$HELPER_PID"
expect_exit "$HELPER_PID" 0
assert_eq "$(fact "$WORK/out/nopulse.mp4" video_codec)" h264 "video without a sound server"
grep -q "without sound" "$WORK/nopulse.err" || fail "no word about the missing sound"
assert_eq "$(grep '^WARNING:' "$WORK/nopulse.out")" \
    "WARNING:No sound server is running; recording without sound" "the word to the user"

# The sound server goes away mid-recording (the session ends): the recording ends with what it
# has, sound included, and says why.
start_helper soundless --output "$WORK/out/soundless.mp4" --mode screen
wait_first_frame soundless
sleep 1
kill -KILL "$PULSE_PID"
expect_exit "$HELPER_PID" 1
grep -q "the sound server went away" "$WORK/soundless.err" || fail "no word about the sound server"
assert_eq "$(grep '^ERROR:' "$WORK/soundless.out")" "ERROR:The sound server stopped" \
    "the word to the user"
assert_eq "$(fact "$WORK/out/soundless.mp4" video_codec)" h264 "video after the sound server went"
assert_eq "$(fact "$WORK/out/soundless.mp4" audio_codec)" aac "sound before the sound server went"

assert_only_files "$WORK/out" full.mp4 repeated.mp4 early.mp4 silent.mp4 nopulse.mp4 soundless.mp4
echo "record_screen: ok"
