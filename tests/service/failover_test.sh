#!/usr/bin/env bash
# Two service instances behind nginx, configured with the README's own block: a stream of
# recognitions goes through nginx, one instance is killed while some of its requests are still
# queued or running, and every request must still come back with its own text.
#
#   failover_test.sh SERVICE_BINARY README
#
# Loopback only. Exits 77 (skipped) with a line saying why when nginx cannot run here.
set -euo pipefail

service_binary=$1
readme=$2
requests=16

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

command -v nginx >/dev/null || skip "nginx is not installed (Debian's nginx-light)"

work=$(mktemp -d)
# nginx's workers run as an unprivileged user when the test runs as root; they keep request bodies
# in temporary files below this folder.
chmod 755 "$work"
pids=()
# stop PID: asks the process to end and waits for it; forces it only when it has not ended within
# five seconds. A zombie counts as ended (wait reaps it).
stop() {
  local state
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    state=$(ps -o stat= -p "$1" 2>/dev/null || true)
    [ -z "$state" ] || [ "${state:0:1}" = Z ] && break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  local pid
  for pid in "${pids[@]}"; do stop "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

make_certificates() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj "/CN=ocrdesk fail-over test authority" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$work/server.ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 1 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null
  chmod 600 "$work/server.key"
}

# start_instance NAME: starts the service on a free port; sets instance_pid and instance_port.
start_instance() {
  local name=$1 line=""
  "$service_binary" --listen 127.0.0.1:0 --cert "$work/server.pem" --key "$work/server.key" \
    --engine tesseract --workers 2 --time-limit 60000 >"$work/$name.out" 2>"$work/$name.log" &
  instance_pid=$!
  pids+=("$instance_pid")
  for _ in $(seq 1 300); do
    line=$(grep -o 'listening on https://127.0.0.1:[0-9]*' "$work/$name.out" || true)
    [ -n "$line" ] && break
    kill -0 "$instance_pid" 2>/dev/null || fail "instance $name did not start: $(cat "$work/$name.log")"
    sleep 0.1
  done
  [ -n "$line" ] || fail "instance $name did not say where it listens"
  instance_port=${line##*:}
}

# The README's block, from "upstream ocrdesk" to the server block's closing brace, with the test's
# ports and files in place of the example's. A line that is not there to replace is a failure:
# the test must not quietly check some other configuration.
readme_block() {
  local block
  block=$(awk '/^    upstream ocrdesk /{on=1} on{print} on && /^    }$/{exit}' "$readme")
  [ -n "$block" ] || fail "the README holds no nginx block starting with 'upstream ocrdesk'"
  local pattern
  for pattern in '127.0.0.1:8441' '127.0.0.1:8442' 'listen 443 ssl' '/etc/ssl/ocr.pem' '/etc/ssl/ocr.key' \
    '/etc/ocrdesk-service/ca.pem'; do
    grep -qF "$pattern" <<<"$block" || fail "the README's nginx block no longer names $pattern"
  done
  sed -e "s|127.0.0.1:8441|127.0.0.1:$1|" -e "s|127.0.0.1:8442|127.0.0.1:$2|" \
    -e "s|listen 443 ssl|listen 127.0.0.1:$3 ssl|" -e "s|/etc/ssl/ocr.pem|$work/server.pem|" \
    -e "s|/etc/ssl/ocr.key|$work/server.key|" -e "s|/etc/ocrdesk-service/ca.pem|$work/ca.pem|g" <<<"$block"
}

# nginx_config BODY: a whole configuration around BODY, everything kept inside the work folder.
nginx_config() {
  cat <<EOF
daemon off;
# One process, so that stopping it stops all of nginx: a master killed with its workers still
# running would leave them behind, holding the test's output open.
master_process off;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 256; }
http {
  access_log $work/nginx-access.log;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
$1
}
EOF
}

# Can nginx run here at all? A configuration without the README's block tells.
nginx_config "" >"$work/probe.conf"
nginx -t -p "$work" -e "$work/probe-error.log" -c "$work/probe.conf" >"$work/probe.out" 2>&1 ||
  skip "nginx cannot run here: $(tail -n 2 "$work/probe.out" | tr '\n' ' ')"

make_certificates
start_instance a
pid_a=$instance_pid port_a=$instance_port
start_instance b
port_b=$instance_port
port_nginx=$(free_port)
nginx_config "$(readme_block "$port_a" "$port_b" "$port_nginx")" >"$work/nginx.conf"
nginx -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" >"$work/nginx.out" 2>&1 &
pids+=("$!")

base=https://127.0.0.1:$port_nginx
ready=0
for _ in $(seq 1 100); do
  if curl -sf --cacert "$work/ca.pem" --max-time 2 "$base/healthz" >/dev/null 2>&1; then ready=1; break; fi
  sleep 0.1
done
[ "$ready" = 1 ] || fail "nginx with the README's block never answered /healthz: $(cat "$work/nginx-error.log" "$work/nginx.out")"

# One picture per request: its own number above a page of text that keeps the instance busy for a
# while, so that the kill finds requests queued or under way. Then its form body.
render() { convert -background white -fill black -font DejaVu-Sans -density 72 -pointsize 20 "$@"; }
render label:"$(for n in $(seq 1 8); do echo "Line $n of the page that keeps the engine busy"; done)" \
  "png:$work/page.png"
for i in $(seq 1 "$requests"); do
  render label:"Request $i" "$work/page.png" -append +repage -bordercolor white -border 16 \
    "png:$work/picture$i.png"
  python3 - "$work/picture$i.png" "$work/body$i" <<'EOF'
import base64, sys, urllib.parse
picture = open(sys.argv[1], "rb").read()
url = "data:image/png;base64," + base64.b64encode(picture).decode()
open(sys.argv[2], "w").write("type=webimage&image=" + urllib.parse.quote(url, safe=""))
EOF
done

send() {
  curl -s --cacert "$work/ca.pem" --max-time 60 -o "$work/reply$1" -w '%{http_code}' \
    -H 'Content-Type: application/x-www-form-urlencoded' --data-binary "@$work/body$1" \
    "$base/aidemo" >"$work/status$1" || true
}

# The first half is sent at once, so instance a holds some of it queued or running when it is
# killed; the second half follows while nginx still counts a as up.
half=$((requests / 2))
senders=()
for i in $(seq 1 "$half"); do send "$i" & senders+=("$!"); done
sleep 0.3
kill -KILL "$pid_a"
wait "$pid_a" 2>/dev/null || true
for i in $(seq $((half + 1)) "$requests"); do send "$i" & senders+=("$!"); done
wait "${senders[@]}"

failures=0
for i in $(seq 1 "$requests"); do
  status=$(cat "$work/status$i")
  if [ "$status" != 200 ] || ! grep -q "\"words\":\"Request $i\"" "$work/reply$i"; then
    echo "request $i: status $status, reply: $(head -c 300 "$work/reply$i" 2>/dev/null)"
    failures=$((failures + 1))
  fi
done
# The kill must have cut off requests under way on a, which nginx then passed on to b.
grep -E "while (sending request to|reading response header from) upstream" "$work/nginx-error.log" |
  grep -q "127.0.0.1:$port_a" ||
  fail "no request was under way on instance a when it was killed; the test did not test fail-over"
[ "$failures" = 0 ] || fail "$failures of $requests requests were not answered with their text"
echo "all $requests requests answered with their own text; instance a was killed after $half"
