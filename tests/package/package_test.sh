#!/usr/bin/env bash
# Builds the Debian package from the build tree, checks what it depends on and holds, extracts
# it into a temporary root and starts the extracted program on a private X server with a
# session bus and a PulseAudio server: the program's log must show that it ran the capture
# helper extracted beside it (a device query, then the microphone level meter, whose process is
# looked at too), and nothing of the build tree.
set -euo pipefail
: "${BUILD_DIR:?the build tree}" "${CPACK:?the path of cpack}"
source "$(dirname "$0")/../../helper/tests/desktop/lib.sh"

# --- the package
"$CPACK" -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$WORK/pkg" >"$WORK/cpack.out" 2>&1 ||
    fail "cpack failed: $(tail -n 20 "$WORK/cpack.out")"
debs=("$WORK"/pkg/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one package, found: ${debs[*]}"
deb=${debs[0]}

assert_eq "$(dpkg-deb -f "$deb" Package)" mavu-recorder "package name"
assert_eq "$(dpkg-deb -f "$deb" Architecture)" "$(dpkg --print-architecture)" "architecture"

# Depends: what the binaries link (found by dpkg-shlibdeps), and what they need without linking.
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libgtk-3-0 libwebkit2gtk-4.1-0 libayatana-appindicator3-1 libcurl4 'libavcodec[0-9]' \
    libpulse0 libxcb-damage0 libgl1-mesa-dri gstreamer1.0-plugins-base gstreamer1.0-plugins-good \
    gstreamer1.0-libav gstreamer1.0-gl zenity xdg-utils libavdevice; do
    grep -Eq "(^|, )$needed" <<<"$depends" || fail "Depends lacks $needed: $depends"
done

# The files, with their modes and owners, and nothing else.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$WORK/files"
sort >"$WORK/files.expected" <<FILES
-rwxr-xr-x root/root ./usr/bin/mavu-recorder
-rwxr-xr-x root/root ./usr/libexec/mavu-recorder/mavu-capture
-rwxr-xr-x root/root ./usr/libexec/mavu-recorder/mavu-capture-recorder
-rwxr-xr-x root/root ./usr/libexec/mavu-recorder/mavu-capture-tools
-rw-r--r-- root/root ./usr/share/applications/mavu-recorder.desktop
-rw-r--r-- root/root ./usr/share/icons/hicolor/512x512/apps/mavu-recorder.png
-rw-r--r-- root/root ./usr/share/mavu-recorder/icons/tray-icon.png
FILES
diff -u "$WORK/files.expected" "$WORK/files" >&2 || fail "the package's files differ"

# --- extracted into a root of its own
root="$WORK/root"
dpkg-deb -x "$deb" "$root"
helper="$root/usr/libexec/mavu-recorder/mavu-capture"
entry="$root/usr/share/applications/mavu-recorder.desktop"
desktop-file-validate "$entry" || fail "the desktop entry is not valid"
# The full path: mavu: links reach the program whatever the desktop's PATH.
assert_eq "$(sed -n 's/^Exec=//p' "$entry")" "/usr/bin/mavu-recorder %u" "the entry's Exec"
grep -qx 'MimeType=x-scheme-handler/mavu;' "$entry" || fail "the entry does not take mavu: links"

# --- the extracted program on a desktop of its own
start_x
start_pulse
mkdir -p "$WORK/home" "$WORK/runtime"
chmod 700 "$WORK/runtime"
export HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/runtime" XDG_DATA_HOME="$WORK/home/data" \
    XDG_CONFIG_HOME="$WORK/home/config" XDG_CACHE_HOME="$WORK/home/cache"
export NO_AT_BRIDGE=1 MESA_SHADER_CACHE_DISABLE=true
# The program inside its own session bus; its process id comes from inside, so it is stopped
# before the bus.
(cd "$WORK/home" && exec dbus-run-session -- bash -c 'echo $$ >"$0"; exec "$1"' \
    "$WORK/program.pid" "$root/usr/bin/mavu-recorder" >"$WORK/program.out" 2>"$WORK/program.err") &
track $!
wait_for 60 "the program to start" test -s "$WORK/program.pid"
program_pid=$(cat "$WORK/program.pid")
track "$program_pid"

log_has() { grep -qF -- "$1" "$WORK/program.out"; }
# A one-shot query: only a helper that could be run and opened the X display answers it.
wait_for 120 "the screen access query" log_has "[JS] screen access granted: true"
# The level meter of the default microphone runs until it is stopped.
wait_for 120 "the microphone level meter" log_has "[Mavu] Mic monitor pid="
log_has "[Mavu] Starting mic monitor: $helper --mic-monitor " ||
    fail "the level meter was not the extracted helper: $(grep 'mic monitor' "$WORK/program.out")"
monitor_pid=$(sed -n 's/^\[Mavu\] Mic monitor pid=//p' "$WORK/program.out" | head -n 1)
# mavu-capture becomes its tools part in the same process.
assert_eq "$(readlink "/proc/$monitor_pid/exe")" "$(dirname "$helper")/mavu-capture-tools" \
    "the level meter's executable"
if grep -F -- "$BUILD_DIR" "$WORK/program.out" "$WORK/program.err"; then
    fail "the extracted program used the build tree"
fi
kill -0 "$program_pid" || fail "the program ended: $(tail -n 20 "$WORK/program.err")"
echo "package test passed: $(basename "$deb")"
