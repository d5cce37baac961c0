#!/usr/bin/env bash
# Static page over TLS, a new connection for every request ("Connection: close", as the console
# carries one request per connection), 16 concurrent clients on 127.0.0.1 (wrk from Debian): the
# console's server against a peer serving the same file the same way in the same run: nginx from
# Debian (apt-get install nginx-light), with 4 worker processes, the same protocol versions,
# cipher suites and key-exchange group. Reports requests per second and errors.
#
#   bench/web/run_console_bench.sh <build dir with bench/web/console_bench_server> [seconds]
set -euo pipefail
build="${1:?build directory}"
seconds="${2:-20}"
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

tls_of() {  # port: what a client is given (protocol, suite, key exchange)
  echo | openssl s_client -connect "127.0.0.1:$1" -brief 2>&1 |
    awk -F': ' '/^Protocol version|^Ciphersuite|^Negotiated TLS1.3 group|Temp Key/ {printf "%s  ", $2}'
}

run_wrk() {  # name url
  local out
  out="$(wrk -t4 -c16 -d"${seconds}s" --latency -H "Connection: close" "$2" 2>&1)"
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
echo "console TLS: $(tls_of "$port")"
run_wrk "console" "https://127.0.0.1:$port/static.html"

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
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ecdh_curve prime256v1;
    ssl_prefer_server_ciphers on;
    ssl_ciphers ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256;
    ssl_conf_command Ciphersuites TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256;
    root $work/www;
  }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>/dev/null &
  pids+=($!)
  sleep 1
  echo "nginx TLS:   $(tls_of "$nport")"
  run_wrk "nginx, 4 workers" "https://127.0.0.1:$nport/static.html"
else
  echo "nginx is not installed (apt-get install nginx-light): no peer measured"
fi
