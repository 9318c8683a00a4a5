#!/usr/bin/env bash
# File server benchmark: random 1 MiB ranges of a 2 GiB file over loopback, from the local file
# server and from nginx serving the same file with a private configuration on a loopback port.
# Installs Debian's nginx-light (or nginx) when no nginx is present; never starts the system's
# nginx service. The file lives in a temp folder that is removed at the end.
#   bench/file_server/run.sh [requests per run]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/bench"
requests="${1:-4000}"
range=$((1 << 20))
size=$((2 << 30))

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAVU_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target mavu_bench_file_server mavu_bench_range_load
server_bin="$build/bench/file_server/mavu_bench_file_server"
load_bin="$build/bench/file_server/mavu_bench_range_load"

if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  # Keep the package's service from starting while it is installed.
  policy_added=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod +x /usr/sbin/policy-rc.d
    policy_added=1
  fi
  $sudo apt-get install -y --no-install-recommends nginx-light >/dev/null 2>&1 ||
    $sudo apt-get install -y --no-install-recommends nginx >/dev/null
  [ -n "$policy_added" ] && $sudo rm -f /usr/sbin/policy-rc.d
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

dir="$(mktemp -d "${TMPDIR:-/tmp}/mavu-bench-files-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
chmod 755 "$dir"

echo "writing a 2 GiB file..."
dd if=/dev/urandom of="$dir/recording.mp4" bs=4M count=512 status=none
chmod 644 "$dir/recording.mp4"
cat "$dir/recording.mp4" >/dev/null # both servers read from the page cache

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

echo "local file server: $requests random 1 MiB ranges per run"
coproc SERVER { exec "$server_bin" "$dir/recording.mp4"; }
pids+=("$SERVER_PID")
read -r port path <&"${SERVER[0]}"
for c in 1 8; do
  "$load_bin" "$port" "$path" "$size" "$requests" "$c" "$range" "$SERVER_PID"
done
kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true

echo "nginx ($("$nginx_bin" -v 2>&1 | sed 's/.*: //')), one process, sendfile on: same requests"
port="$(free_port)"
mkdir -p "$dir/nginx/tmp"
cat >"$dir/nginx/nginx.conf" <<CONF
worker_processes 1;
master_process off;
daemon off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $dir/nginx/tmp;
  server {
    listen 127.0.0.1:$port;
    root $dir;
  }
}
CONF
"$nginx_bin" -p "$dir/nginx" -c "$dir/nginx/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.1)" 2>/dev/null && break
  sleep 0.05
done
for c in 1 8; do
  "$load_bin" "$port" /recording.mp4 "$size" "$requests" "$c" "$range" "$nginx_pid"
done
