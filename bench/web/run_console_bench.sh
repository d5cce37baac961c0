#!/usr/bin/env bash
# Static page over TLS with keep-alive, 32 concurrent clients on 127.0.0.1 (wrk from Debian):
# the console's server against a peer serving the same file in the same run: nginx from Debian
# (apt-get install nginx-light), with 4 worker processes. Reports requests per second and errors.
#
#   bench/web/run_console_bench.sh <build dir with bench/web/console_bench_server> [seconds]
set -euo pipefail
build="${1:?build directory}"
seconds="${2:-10}"
server="$build/bench/web/console_bench_server"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj /CN=127.0.0.1 >/dev/null 2>&1
head -c 2048 /dev/zero | tr '\0' 'x' | sed 's/^/<html><body><p>/; s/$/<\/p><\/body><\/html>/' > "$work/static.html"

run_wrk() {  # name url
  local out
  out="$(wrk -t4 -c32 -d"${seconds}s" --latency "$2" 2>&1)"
  local rps errors
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  errors="$(awk '/Socket errors|Non-2xx/ {print}' <<<"$out" | tr '\n' ' ')"
  printf '%-28s %12s req/s  %s\n' "$1" "$rps" "${errors:-no errors}"
}

port="$(free_port)"
mkfifo "$work/in"
"$server" "$port" "$work/cert.pem" "$work/key.pem" "$work/static.html" <"$work/in" >"$work/server.out" &
pids+=($!)
exec 3>"$work/in"
for _ in $(seq 100); do grep -q ready "$work/server.out" 2>/dev/null && break; sleep 0.1; done
run_wrk "console (keep-alive)" "https://127.0.0.1:$port/static.html"

if command -v nginx >/dev/null; then
  nport="$(free_port)"
  mkdir -p "$work/nginx/logs" "$work/www"
  cp "$work/static.html" "$work/www/"
  cat >"$work/nginx/nginx.conf" <<CONF
user root;
worker_processes 4;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nport ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
  }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>/dev/null &
  pids+=($!)
  sleep 1
  run_wrk "nginx, 4 workers (keep-alive)" "https://127.0.0.1:$nport/static.html"
else
  echo "nginx is not installed (apt-get install nginx-light): no peer measured"
fi
