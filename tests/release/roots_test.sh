#!/usr/bin/env bash
# roots_test.sh [SUITE...] (default: bookworm trixie): checks the roots that make_root.sh makes and
# what in_root.sh gives a program started in them. Makes the roots first where this machine has none
# yet (about a minute each). Exit 77, with make_root.sh's reason, where no root can be made here.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(bookworm trixie)

# Without spaces, for MSCAN_ROOT_BINDS's space-separated form; the folders made in it have spaces.
scratch=$(mktemp -d /tmp/roots-test.XXXXXX)
trap 'rm -rf -- "$scratch"' EXIT

passed=0
failed=0
# check NAME FUNCTION [ARGS...]: one case; its output is shown when it fails.
check() {
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then
    passed=$((passed + 1))
    echo "ok    $name"
  else
    failed=$((failed + 1))
    echo "FAIL  $name"
    printf '%s\n' "$out" | sed 's/^/      /'
  fi
}
# Ends the case (each runs in a subshell of its own) with the reason.
fail() {
  echo "$*"
  exit 1
}

# The release, SANE's test backend and the openssl tool are there, apt's downloads are not, and a
# second make_root.sh returns the same root instead of making it again.
root_is_made() {
  local suite=$1 root=$2 version again
  version=$("$here/in_root.sh" "$root" cat /etc/debian_version)
  case "$suite:$version" in
    bookworm:12.* | trixie:13.*) ;;
    *) fail "$suite root has Debian $version" ;;
  esac
  "$here/in_root.sh" "$root" /bin/sh -c \
    'test -f /usr/lib/x86_64-linux-gnu/sane/libsane-test.so.1 && openssl version' ||
    fail "no SANE test backend or no openssl in $root"
  if compgen -G "$root/var/cache/apt/archives/*.deb" >/dev/null; then
    fail "apt's downloads were left in $root"
  fi
  local inode_before inode_after
  inode_before=$(stat -c %i "$root")
  again=$("$here/make_root.sh" "$suite" 2>/dev/null | tail -n 1)
  inode_after=$(stat -c %i "$root")
  if [ "$again" != "$root" ] || [ "$inode_before" != "$inode_after" ]; then
    fail "a second make_root.sh $suite gave $again (inode $inode_after, was $inode_before)"
  fi
}

# A file the caller makes under /tmp or /dev/shm is read inside, one written inside is seen outside,
# and /dev/pts is there.
shares_tmp_and_devices() {
  local root=$1 dir shm
  dir=$(mktemp -d "$scratch/tmp XXXXXX")
  shm=$(mktemp /dev/shm/roots-test.XXXXXX)
  echo outside >"$dir/from caller"
  echo outside >"$shm"
  "$here/in_root.sh" "$root" /bin/sh -c '
    [ "$(cat "$1/from caller")" = outside ] && [ "$(cat "$2")" = outside ] &&
      echo inside >"$1/from root" && echo inside >"$2" && test -c /dev/pts/ptmx' sh "$dir" "$shm" ||
    { rm -f "$shm"; fail "the caller's /tmp, /dev/shm or /dev/pts is not the root's"; }
  if [ "$(cat "$dir/from root")" != inside ] || [ "$(cat "$shm")" != inside ]; then
    rm -f "$shm"
    fail "what the root wrote under /tmp or /dev/shm is not seen outside"
  fi
  rm -f "$shm"
}

# The command sees exactly the caller's environment (not a variable more or less, values with spaces,
# newlines or nothing), starts in the caller's folder where the root has it and in / where not, and
# its exit status is in_root.sh's.
passes_environment_folder_and_status() {
  local root=$1 dir outside status=0
  local -a environment=(PATH=/usr/bin:/bin "SPACED=a  b" $'LINES=one\ntwo' EMPTY= HOME=/tmp/home DISPLAY=:99)
  cmp <(env -i "${environment[@]}" "$here/in_root.sh" "$root" /usr/bin/env -0 | sort -z) \
    <(printf '%s\0' "${environment[@]}" | sort -z) || fail "the environment inside differs"
  dir=$(mktemp -d "$scratch/work XXXXXX")
  [ "$(cd "$dir" && "$here/in_root.sh" "$root" pwd)" = "$dir" ] || fail "not started in $dir"
  # A folder of this machine that the root lacks: one outside /tmp, which the root shares (as it
  # shares a source tree under /tmp, as in CI).
  outside=$(mktemp -d /var/tmp/roots-test.XXXXXX)
  [ "$(cd "$outside" && "$here/in_root.sh" "$root" pwd)" = / ] || status=1
  rmdir "$outside"
  [ "$status" -eq 0 ] || fail "not started in / for $outside"
  "$here/in_root.sh" "$root" /bin/sh -c 'exit 7' || status=$?
  [ "$status" = 7 ] || fail "exit status $status for 7"
}

# The pid that in_root.sh was started as is the command, inside the root: SIGTERM to it ends the
# command, and while it runs no mount of it shows in this machine's namespace.
signal_reaches_command() {
  local root=$1 pid status=0
  mkfifo "$scratch/ready"
  exec 3<>"$scratch/ready"
  # In a session of its own (setsid execs, so $! is in_root.sh's pid), so that a failing case can
  # end whatever in_root.sh started; nothing of it holds this case's output open.
  setsid "$here/in_root.sh" "$root" /bin/sh -c 'echo up >"$1"; exec sleep 600' sh "$scratch/ready" \
    >/dev/null 2>"$scratch/in_root.err" &
  pid=$!
  read -r -t 60 -u 3 _ || { kill -KILL -- "-$pid"; cat "$scratch/in_root.err"; fail "the command did not start"; }
  exec 3<&-
  rm -f "$scratch/ready"
  [ "$(readlink "/proc/$pid/root")" = "$root" ] ||
    { kill -KILL -- "-$pid"; fail "pid $pid runs in $(readlink "/proc/$pid/root"), not in $root"; }
  if awk -v root="$root" '$5 == root || index($5, root "/") == 1' /proc/self/mountinfo | grep -q .; then
    kill -KILL -- "-$pid"
    fail "the root's mounts show outside its namespace"
  fi
  kill -TERM "$pid"
  wait "$pid" || status=$?
  [ "$status" = 143 ] || fail "exit status $status after SIGTERM, not 143"
}

# The root cannot be written from inside; MSCAN_ROOT_BINDS puts the caller's files at its paths
# (spaces between entries, or newlines with spaces in paths), and a bind onto a path the root lacks
# stops in_root.sh before the command runs.
keeps_root_and_binds() {
  local root=$1 dir status=0
  # What was written is removed again, so that a failure here does not spoil the cached root.
  "$here/in_root.sh" "$root" /bin/sh -c 'for f in /etc/written /root/written /var/written; do
      if touch "$f" 2>/dev/null; then rm -f "$f"; exit 1; fi; done' ||
    fail "the root could be written from inside"
  for f in /etc/written /root/written /var/written; do
    [ ! -e "$root$f" ] || fail "$root$f was written"
  done
  dir=$(mktemp -d "$scratch/binds XXXXXX")
  echo "test CA" >"$dir/ca file.pem"
  echo "test host" >"$scratch/hostname"
  echo "test CA" >"$scratch/ca.pem"
  MSCAN_ROOT_BINDS="$scratch/hostname:/etc/hostname  $scratch/ca.pem:/etc/ssl/certs/ca-certificates.crt" \
    "$here/in_root.sh" "$root" /bin/sh -c \
    'grep -qx "test CA" /etc/ssl/certs/ca-certificates.crt && grep -qx "test host" /etc/hostname' ||
    fail "space-separated binds not seen inside"
  MSCAN_ROOT_BINDS="$dir/ca file.pem:/etc/ssl/certs/ca-certificates.crt
$scratch/hostname:/etc/hostname" "$here/in_root.sh" "$root" /bin/sh -c \
    'grep -qx "test CA" /etc/ssl/certs/ca-certificates.crt && grep -qx "test host" /etc/hostname' ||
    fail "newline-separated binds not seen inside"
  grep -q "BEGIN CERTIFICATE" "$root/etc/ssl/certs/ca-certificates.crt" ||
    fail "the root's own CA file changed"
  MSCAN_ROOT_BINDS="$scratch/hostname:/etc/no-such-file" "$here/in_root.sh" "$root" \
    touch "$scratch/ran" 2>/dev/null || status=$?
  if [ "$status" != 125 ] || [ -e "$scratch/ran" ]; then
    fail "a bind onto a missing path gave status $status"
  fi
}

for suite in "${suites[@]}"; do
  status=0
  root=$("$here/make_root.sh" "$suite" | tail -n 1) || status=$?
  if [ "$status" = 77 ]; then
    echo "skipped: no root can be made here (see above)"
    exit 77
  fi
  [ "$status" = 0 ] || { echo "make_root.sh $suite failed ($status)"; exit 1; }
  check "$suite: the root is made once, with the release, SANE's test backend and openssl" \
    root_is_made "$suite" "$root"
  check "$suite: /tmp, /dev/shm and /dev/pts are the caller's" shares_tmp_and_devices "$root"
  check "$suite: environment, folder and exit status pass through" \
    passes_environment_folder_and_status "$root"
  check "$suite: SIGTERM to in_root.sh's pid ends the command in the root" signal_reaches_command "$root"
  check "$suite: the root stays as made; MSCAN_ROOT_BINDS binds files into it" keeps_root_and_binds "$root"
done

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
