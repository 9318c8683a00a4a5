#!/usr/bin/env bash
# Recordings that go wrong: the helper says why in plain words, ends at once and keeps what it
# recorded in a playable file at its path. Folders that fill up or cannot be written are
# mounted in a mount namespace of the test's own (run as root, as CI does: root ignores file
# modes, so a read-only folder is a read-only bind mount).
if [[ -z ${MAVU_FAULTS_NAMESPACE:-} ]]; then
    MAVU_FAULTS_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"
before_cleanup() { umount -R "$WORK/mnt" 2>/dev/null || true; }

start_x
start_pulse
play_sine speakers 440
play_sine micfeed 1000

now() { date +%s.%N; }
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ffprobe_duration() {
    ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 "$1"
}
has_line() { grep -q "$2" "$WORK/$1.out"; }

# A filling disk, on each file system the machine can mount here: the helper reports it when
# the room it keeps reserved can no longer grow, stops at once, and keeps a playable file whose
# length is what was recorded until then, give or take a second.
mount_small() { # KIND FOLDER
    mkdir -p "$2"
    case $1 in
    tmpfs) mount -t tmpfs -o size=24m,mode=0700 tmpfs "$2" ;;
    ext4)
        truncate -s 32M "$WORK/ext4.img"
        mkfs.ext4 -q -F "$WORK/ext4.img" && mount -o loop "$WORK/ext4.img" "$2" 2>/dev/null
        ;;
    esac
}
# Pictures of noise, so the recording grows by a few megabytes a second.
show_window moving --geometry 480x360+200+100 --noise
for kind in tmpfs ext4; do
    small="$WORK/mnt/$kind"
    if ! mount_small "$kind" "$small"; then
        echo "note: $kind cannot be mounted here; not tried"
        continue
    fi
    name="full-$kind"
    output="$small/mavu-recording-$kind.mp4"
    start_helper "$name" --output "$output" --mode screen --fps 30
    wait_first_frame "$name"
    first=$(now)
    sleep 2
    # Another program fills the disk.
    dd if=/dev/zero of="$small/filler" bs=1M status=none 2>/dev/null || true
    wait_for 120 "the full disk to be reported" has_line "$name" '^ERROR:'
    fault=$(now)
    expect_exit "$HELPER_PID" 1
    assert_eq "$(grep '^ERROR:' "$WORK/$name.out")" "ERROR:The disk is full" "$kind: the fault"
    grep -qx FINISHING "$WORK/$name.out" || fail "$kind: no FINISHING line"
    (($(grep -n '^ERROR:' "$WORK/$name.out" | cut -d: -f1) < $(grep -nx FINISHING "$WORK/$name.out" | cut -d: -f1))) ||
        fail "$kind: the fault came after FINISHING"
    recorded=$(seconds_between "$first" "$fault")
    kept=$(ffprobe_duration "$output") || fail "$kind: the kept recording does not play"
    echo "$kind: recorded ${recorded} s before the disk was full; kept ${kept} s ($(stat -c %s "$output") bytes)"
    assert_near "$kept" "$recorded" 1 "$kind: length of the kept recording"
    assert_eq "$(fact "$output" video_codec)" h264 "$kind: video of the kept recording"
    assert_eq "$(fact "$output" audio_codec)" aac "$kind: sound of the kept recording"
    # What was reserved past the end has been given back.
    (($(stat -c '%b * %B' "$output") <= $(stat -c %s "$output") + 65536)) ||
        fail "$kind: the reservation was not given back"
    assert_only_files "$small" "mavu-recording-$kind.mp4" filler $([[ $kind == ext4 ]] && echo lost+found)
    umount "$small"
done
kill -TERM "$(cat "$WORK/moving.pid")"

# A folder that cannot be written, or a path too long for the system: the helper says so at
# once, before any picture, and leaves nothing.
mkdir -p "$WORK/mnt/ro"
mount --bind "$WORK/mnt/ro" "$WORK/mnt/ro"
mount -o remount,bind,ro "$WORK/mnt/ro"
long="$WORK/$(printf 'a%.0s' {1..300}).mp4"
while IFS='|' read -r name output words; do
    started=$SECONDS
    start_helper "$name" --output "$output" --mode screen
    expect_exit "$HELPER_PID" 1
    ((SECONDS - started <= 10)) || fail "$name: the helper took $((SECONDS - started)) s to give up"
    assert_eq "$(grep '^ERROR:' "$WORK/$name.out")" "ERROR:$words" "$name: the fault"
    ! grep -qx FIRST_FRAME "$WORK/$name.out" || fail "$name: a frame was announced"
done <<EOF
readonly|$WORK/mnt/ro/mavu-recording-ro.mp4|The folder for recordings cannot be written
toolong|$long|The path of the recording is too long
EOF
[[ -z $(ls -A "$WORK/mnt/ro") ]] || fail "the read-only folder is not empty"
umount "$WORK/mnt/ro"

# A microphone pulled out mid-recording: the user is told at once, the recording goes on with
# the system sound, and its summary says until when the microphone was heard.
mkdir "$WORK/out"
start_helper unplugged --output "$WORK/out/unplugged.mp4" --mode screen
wait_first_frame unplugged
sleep 1
pactl unload-module "$(pactl list short modules | awk '$2 == "module-remap-source" { print $1 }')"
wait_for 30 "the microphone's loss to be reported" has_line unplugged '^WARNING:'
sleep 1
kill -TERM "$HELPER_PID"
expect_exit "$HELPER_PID" 0
assert_eq "$(grep '^WARNING:' "$WORK/unplugged.out")" \
    "WARNING:The microphone was disconnected; recording goes on without it" "the microphone's loss"
grep -Eq '^Sound: microphone testmic \(until [0-9.]+ s\): .*; system audio: ' "$WORK/unplugged.out" ||
    fail "the summary does not say until when the microphone was heard: $(grep '^Sound:' "$WORK/unplugged.out")"
assert_eq "$(fact "$WORK/out/unplugged.mp4" audio_codec)" aac "sound after the microphone went"

# A thread of a recorder that fails (asked to, here) ends the recording as a fault, and what was
# recorded until then is finished into a playable file, picture and sound.
for thread in screen-capture screen-encoding sound-mixing; do
    name="failed-$thread"
    export MAVU_CAPTURE_TEST_FAIL=$thread
    start_helper "$name" --output "$WORK/out/$name.mp4" --mode screen
    unset MAVU_CAPTURE_TEST_FAIL
    wait_for 30 "the $thread thread to fail" has_line "$name" '^ERROR:'
    expect_exit "$HELPER_PID" 1
    assert_eq "$(grep '^ERROR:' "$WORK/$name.out")" \
        "ERROR:The recorder failed: the $thread thread failed on request" "$thread: the fault"
    grep -q "^Saved $WORK/out/$name.mp4 " "$WORK/$name.out" || fail "$thread: nothing was saved"
    assert_at_least "$(ffprobe_duration "$WORK/out/$name.mp4")" 0.5 "$thread: the kept recording"
    assert_eq "$(fact "$WORK/out/$name.mp4" video_codec)" h264 "$thread: video of the kept recording"
    assert_eq "$(fact "$WORK/out/$name.mp4" audio_codec)" aac "$thread: sound of the kept recording"
done

# A finish that takes long (here the X server stops answering the last grab, as a server grab
# of another program does): the helper tells it is finishing at least once a second until it
# is done.
start_helper held --output "$WORK/out/held.mp4" --mode screen --no-mic --no-system-audio
wait_first_frame held
sleep 1
kill -STOP "${PIDS[0]}" # the X server, the test's first process
sleep 0.5                # the next grab waits for it
kill -TERM "$HELPER_PID"
sleep 3.2
kill -CONT "${PIDS[0]}"
expect_exit "$HELPER_PID" 0
grep -qx FINISHING "$WORK/held.out" || fail "no FINISHING line"
(($(grep -c '^FINISHING .' "$WORK/held.out") >= 3)) ||
    fail "too few FINISHING lines in 3 s: $(grep -c '^FINISHING .' "$WORK/held.out")"
assert_eq "$(fact "$WORK/out/held.mp4" video_codec)" h264 "the recording after a held finish"

# The X server goes away (the session ends): the recording ends with what it has.
start_helper screenless --output "$WORK/out/screenless.mp4" --mode screen --no-mic --no-system-audio
wait_first_frame screenless
sleep 1
kill -KILL "${PIDS[0]}" # the X server, the test's first process
expect_exit "$HELPER_PID" 1
assert_eq "$(grep '^ERROR:' "$WORK/screenless.out")" "ERROR:The screen can no longer be read" \
    "the fault"
assert_at_least "$(ffprobe_duration "$WORK/out/screenless.mp4")" 0.8 "the recording before the X server went"

assert_only_files "$WORK/out" unplugged.mp4 failed-screen-capture.mp4 failed-screen-encoding.mp4 \
    failed-sound-mixing.mp4 held.mp4 screenless.mp4
echo "record_faults: ok"
