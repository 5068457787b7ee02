# shellcheck shell=bash
# Sourced by the bench scripts that time the agent beside other servers on its own certificate
# chain (bench/tls_connect.sh, bench/large_page.sh). The caller sets bench_name (for its messages)
# and home, data (the agent's data folder) and ca (its CA file) as agent_in_namespace.sh does, and
# defines serving PORT PID: whether the server started as PID answers on PORT, waiting a little for it.

nginx_port=18443 s_server_port=18444
# The agent's TLS 1.2 suites, for the servers beside it.
suites=ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384
suites+=:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305

# median: of the numbers on stdin, one a line.
median() {
  sort -n | awk '{ v[NR] = $1 }
                 END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# ratio A B: A ÷ B, or "-" when either is no figure.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { n = "^[0-9]+(\\.[0-9]*)?$"
                                   if (a !~ n || b !~ n || b == 0) print "-"; else printf "%.2f", a / b }'
}

# stop PID: SIGTERM, and waits for it.
stop() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# presented PORT: the certificates the server on PORT presents, as PEM.
presented() {
  openssl s_client -connect "127.0.0.1:$1" -servername localhost -showcerts </dev/null 2>/dev/null |
    sed -n '/-----BEGIN CERTIFICATE-----/,/-----END CERTIFICATE-----/p'
}

# beside NAME PORT PID LOG: ends the script unless the server started as PID answers on PORT with
# the agent's own chain; LOG is what it wrote, shown when it did not start.
beside() {
  if ! serving "$2" "$3"; then
    echo "$bench_name: $1 did not start:" >&2
    tail -n 5 "$4" >&2
    exit 1
  fi
  presented "$2" | cmp -s - "$home/pem/chain.pem" ||
    { echo "$bench_name: $1 presents another chain than the agent" >&2; exit 1; }
}

# agent_pems: the agent's chain and key as PEM files in $home/pem, for nginx and s_server (its key is
# kept only in the PKCS#12 bundle, whose password lies beside it); makes $home/www and $home/nginx.
agent_pems() {
  tls=$data/tls
  mkdir -p "$home/pem" "$home/www" "$home/nginx"
  openssl pkcs12 -in "$tls/localhost.p12" -passin "file:$tls/localhost.p12.pw" -nocerts -nodes \
    -out "$home/pem/key.pem" 2>/dev/null
  cat "$tls/localhost.pem" "$ca" >"$home/pem/chain.pem"
}

# start_nginx LOCATION: nginx beside the agent on $nginx_port, serving LOCATION (a location block):
# one worker, no keep-alive, the agent's suites and chain, every file in the home ("user root" is
# the user running it, as seen inside the namespace). Sets nginx_pid, empty when nginx is missing.
start_nginx() {
  nginx_pid=
  command -v nginx >/dev/null || return 0
  cat >"$home/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
user root root;
pid $home/nginx/nginx.pid;
error_log $home/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log $home/nginx/access.log;
  client_body_temp_path $home/nginx/body;
  proxy_temp_path $home/nginx/proxy;
  fastcgi_temp_path $home/nginx/fastcgi;
  uwsgi_temp_path $home/nginx/uwsgi;
  scgi_temp_path $home/nginx/scgi;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    server_name localhost;
    ssl_certificate $home/pem/chain.pem;
    ssl_certificate_key $home/pem/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers $suites;
    ssl_prefer_server_ciphers on;
$1
  }
}
EOF
  nginx -p "$home/nginx" -c "$home/nginx/nginx.conf" -e "$home/nginx/error.log" &
  nginx_pid=$!
  beside nginx "$nginx_port" "$nginx_pid" "$home/nginx/error.log"
}

# start_s_server: openssl s_server -WWW beside the agent on $s_server_port, serving the files of
# $home/www with the agent's suites and chain and the server's preference. Sets s_server_pid.
start_s_server() {
  cd "$home/www"
  openssl s_server -quiet -accept "127.0.0.1:$s_server_port" -cert "$tls/localhost.pem" -cert_chain "$ca" \
    -key "$home/pem/key.pem" -cipher "$suites" -serverpref -WWW >"$home/s_server.out" 2>&1 &
  s_server_pid=$!
  cd "$home"
  beside s_server "$s_server_port" "$s_server_pid" "$home/s_server.out"
}
