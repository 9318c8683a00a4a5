#!/usr/bin/env bash
# File server benchmark: random 1 MiB ranges of a 2 GiB file over loopback, one connection per
# request, from the local file server and from nginx serving the same file with a private
# configuration on a loopback port. Three request shapes (see range_load.cpp): a plain head, a
# head of about 20,000 bytes, and a head sent in two pieces. The two servers run side by side and
# take turns, round after round, so both see the same machine load; the summary gives each
# server's median requests per second, their ratio, and every reply that came back cut short.
# Installs Debian's nginx-light (or nginx) when no nginx is present; never starts the system's
# nginx service (run it once with network access for that, before running it inside a private
# network namespace). The file lives in a temp folder that is removed at the end.
#   bench/file_server/run.sh [requests per run] [rounds] [split-head gap in microseconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/bench"
requests="${1:-2000}"
rounds="${2:-3}"
gap_us="${3:-1000}"
range=$((1 << 20))
size=$((2 << 30))
shapes=(plain long-head split-head)
concurrency=(1 8)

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

coproc SERVER { exec "$server_bin" "$dir/recording.mp4"; }
mavu_pid=$SERVER_PID
pids+=("$mavu_pid")
read -r mavu_port mavu_path <&"${SERVER[0]}"

nginx_port="$(free_port)"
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
    listen 127.0.0.1:$nginx_port;
    root $dir;
  }
}
CONF
"$nginx_bin" -p "$dir/nginx" -c "$dir/nginx/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $nginx_port), 0.1)" \
    2>/dev/null && break
  sleep 0.05
done

run() { # server shape concurrency
  local port path pid
  if [ "$1" = mavu ]; then port=$mavu_port path=$mavu_path pid=$mavu_pid
  else port=$nginx_port path=/recording.mp4 pid=$nginx_pid; fi
  echo "$1 $2 $3 $("$load_bin" "$port" "$path" "$size" "$requests" "$3" "$range" "$2" \
    "$gap_us" "$pid")" >>"$dir/results"
}

echo "local file server vs nginx ($("$nginx_bin" -v 2>&1 | sed 's/.*: //'), one process," \
  "sendfile on): $rounds rounds of $requests random 1 MiB ranges per shape and concurrency," \
  "split-head gap ${gap_us} us"
for round in $(seq "$rounds"); do
  for shape in "${shapes[@]}"; do
    for c in "${concurrency[@]}"; do
      if [ $((round % 2)) -eq 1 ]; then run mavu "$shape" "$c"; run nginx "$shape" "$c"
      else run nginx "$shape" "$c"; run mavu "$shape" "$c"; fi
    done
  done
  echo "  round $round done"
done

python3 - "$dir/results" <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(list)
failed = collections.Counter()
peak = {}
for line in open(sys.argv[1]):
    server, shape, conc, rps, mibs, bad, hwm = line.split()
    runs[server, shape, int(conc)].append(float(rps))
    failed[server, shape, int(conc)] += int(bad)
    peak[server] = max(peak.get(server, 0), int(hwm))
print(f"{'shape':<11} {'clients':>7} {'mavu req/s':>11} {'nginx req/s':>12} {'ratio':>6}"
      f" {'mavu cut':>9} {'nginx cut':>10}")
for shape, conc in sorted({(s, c) for _, s, c in runs}, key=lambda k: (k[0] != "plain", k)):
    m = statistics.median(runs["mavu", shape, conc])
    n = statistics.median(runs["nginx", shape, conc])
    print(f"{shape:<11} {conc:>7} {m:>11.0f} {n:>12.0f} {m / n:>6.2f}"
          f" {failed['mavu', shape, conc]:>9} {failed['nginx', shape, conc]:>10}")
print(f"peak memory (VmHWM): mavu {peak['mavu']} KiB, nginx {peak['nginx']} KiB")
PY
