#!/usr/bin/env bash
# Benchmark of hzn_recaptchad against nginx on loopback, inside the sandbox: both serve the same
# consent page with the same certificate, TLS 1.2 suites and curves (nginx with one worker), and
# wrk measures
#   keep-alive GET / requests/s      (a returning browser: it sends its session cookie)
#   new-connection GET / requests/s  (Connection: close on every request: handshake-bound)
# and, for the daemon, keep-alive without the cookie (every request makes a new session).
# Prints the numbers and the daemon/nginx ratios. Bounded: each run lasts DURATION seconds.
#   tests/hzn_recaptchad/bench.sh [path/to/hzn_recaptchad]   (default: build/release/bin/…)
# Needs wrk and nginx (apt-get install wrk nginx). Use a release build for meaningful numbers.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-50}

if [ "${1:-}" != --inside ]; then
  bin=${1:-$root/build/release/bin/hzn_recaptchad}
  bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
  [ -x "$bin" ] || { echo "bench: no program at $bin" >&2; exit 2; }
  for p in wrk nginx; do
    command -v "$p" >/dev/null || { echo "bench: $p is missing (apt-get install $p)" >&2; exit 2; }
  done
  exec "$root/tests/sandbox/run.sh" --bind "$(dirname "$bin")" bash "$0" --inside "$bin"
fi
bin=$2
work=/tmp/bench
mkdir -p $work/www /var/hzn/{data,etc/.session,log,www,bin}

# The product tree as the daemon expects it.
cp "$here/testdata/config.json" /var/hzn/etc/config.json
printf 'HZNWEB_CERTIFICATE="hznweb"\nFW_AR_RECAPTCHA_LIMIT="3"\n' >/var/hzn/etc/config
echo 1 >/var/hzn/data/hznd.pid
cp -r "$root/hznrecaptchad/www/." /var/hzn/www/
id venlow >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin venlow

# One processor each for the daemon and nginx, the rest for wrk, when there are enough.
cpus=$(nproc)
if [ "$cpus" -ge 4 ]; then
  daemon_cpu=1 nginx_mask=0100 wrk_cpus=3-$((cpus - 1))
else
  daemon_cpu=0-$((cpus - 1)) nginx_mask="" wrk_cpus=0-$((cpus - 1))
fi

taskset -c "$daemon_cpu" "$bin" >$work/daemon.out 2>&1 &
daemon=$!
for _ in $(seq 1 100); do
  grep -q "listening for connections" /var/hzn/log/recaptcha_error.log 2>/dev/null && break
  sleep 0.1
done
sleep 0.3
curl -sk -o $work/www/index.html -D $work/head.txt https://127.0.0.1:29999/
cookie=$(sed -n 's/^Set-Cookie: \(recaptcha_session_id=[^;]*\).*/\1/p' $work/head.txt | tr -d '\r')

cat >$work/nginx.conf <<EOF
user root;
worker_processes 1;
${nginx_mask:+worker_cpu_affinity $nginx_mask;}
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log $work/nginx-access.log;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:29998 ssl;
    ssl_certificate /var/hzn/etc/.ssl/hznweb.crt;
    ssl_certificate_key /var/hzn/etc/.ssl/hznweb.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:AES256-SHA;
    ssl_prefer_server_ciphers on;
    ssl_ecdh_curve secp521r1:secp384r1:prime256v1;
    ssl_session_cache off;
    ssl_session_tickets off;
    root $work/www;
    location = / {
      try_files /index.html =404;
      add_header X-Frame-Options DENY;
      add_header X-XSS-Protection "1; mode=block";
      add_header X-Content-Type-Options nosniff;
      add_header Strict-Transport-Security "max-age=31536000; includeSubDomains";
      add_header Cache-Control "no-cache, no-store, must-revalidate";
      add_header Pragma no-cache;
      add_header Expires 0;
    }
  }
}
EOF
nginx -p $work -c $work/nginx.conf -g 'daemon off;' >$work/nginx.out 2>&1 &
nginx=$!
# Should anything below fail, nginx's own words say why.
trap 'cat $work/nginx.out $work/nginx-error.log >&2 2>/dev/null || true' ERR
for _ in $(seq 1 50); do curl -sk -o /dev/null https://127.0.0.1:29998/ && break; sleep 0.1; done

# The same TLS on both sides, as a client sees it.
for port in 29999 29998; do
  echo | openssl s_client -connect 127.0.0.1:$port -tls1_2 2>/dev/null |
    sed -n "s/^New, \(.*\), Cipher is \(.*\)/  port $port: \1 \2/p"
  echo | openssl s_client -connect 127.0.0.1:$port 2>/dev/null |
    sed -n "s/^Server Temp Key: \(.*\)/  port $port: TLS 1.3 key exchange \1/p"
done

run() {  # run <port> [wrk header args...] → requests/s
  local port=$1
  shift
  taskset -c "$wrk_cpus" wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" "$@" "https://127.0.0.1:$port/" |
    awk '/^Requests\/sec:/ {print $2} /Socket errors|Non-2xx/ {print $0 > "/dev/stderr"}'
}

echo "wrk: ${DURATION}s, $CONNECTIONS connections, 2 threads"
d_keep=$(run 29999 -H "Cookie: $cookie")
n_keep=$(run 29998 -H "Cookie: $cookie")
d_new=$(run 29999 -H "Cookie: $cookie" -H "Connection: close")
n_new=$(run 29998 -H "Cookie: $cookie" -H "Connection: close")
d_fresh=$(run 29999)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
printf '%-38s %12s %12s %8s\n' "" hzn_recaptchad nginx ratio
printf '%-38s %12s %12s %8s\n' "keep-alive GET / (req/s)" "$d_keep" "$n_keep" "$(ratio "$d_keep" "$n_keep")"
printf '%-38s %12s %12s %8s\n' "new connection GET / (req/s)" "$d_new" "$n_new" "$(ratio "$d_new" "$n_new")"
printf '%-38s %12s %12s %8s\n' "keep-alive GET /, no cookie (req/s)" "$d_fresh" "-" "$(ratio "$d_fresh" "$n_keep")"

kill "$nginx" "$daemon" 2>/dev/null || true
wait 2>/dev/null || true
