# shellcheck shell=bash
# Sourced by the bench scripts that time the agent beside other servers on its own certificate
# chain (bench/tls_connect.sh, bench/large_page.sh). The caller sets bench_name (for its messages)
# and home (its pem/chain.pem is the agent's chain), and defines serving PORT PID: whether the
# server started as PID answers on PORT, waiting a little for it.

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
