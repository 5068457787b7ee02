#!/usr/bin/env bash
# in_root.sh ROOT COMMAND [ARGS...]: runs COMMAND chrooted into ROOT (one made by make_root.sh), as a
# program of this machine's desktop session that happens to see ROOT's files:
#  - in a private mount namespace, which ends with the command, so nothing stays mounted;
#  - with this machine's /proc, /sys, /dev (with /dev/shm and /dev/pts) and /tmp, so an X server's
#    socket, a test's temporary home and its files are at the same paths inside and outside, and
#    /run/user when this machine has one;
#  - with ROOT itself read-only: the root is shared by every test on the machine and stays as it was
#    made; a program writes to the binds (/tmp, /dev/shm, /run/user) as a user's program writes to
#    its home and runtime folders;
#  - with the caller's environment unchanged, in the caller's working directory when ROOT has that
#    path (else in /).
# MSCAN_ROOT_BINDS="HOSTPATH:PATH_IN_ROOT ..." adds bind mounts (writable), each onto a file or
# folder that ROOT has. The entries are separated by spaces, or by newlines when the value has a
# newline, so that a path with spaces can be given one entry a line.
# COMMAND becomes this process (this script execs unshare, which execs it again to mount, which
# execs env, chroot, ROOT's env and then COMMAND), so a signal to this script's pid reaches COMMAND,
# and the exit status is COMMAND's. in_root.sh's own failures exit 125.
set -euo pipefail

die() {
  echo "in_root: $*" >&2
  exit 125
}

# This script's own tools (the command gets the caller's PATH back with the rest of the environment).
PATH=/usr/sbin:/usr/bin:/sbin:/bin${PATH:+:$PATH}

if [ "${1:-}" != --in-namespace ]; then
  [ $# -ge 2 ] || die "usage: in_root.sh ROOT COMMAND [ARGS...]"
  [ -d "$1" ] || die "no root at $1"
  [ "$(id -u)" -eq 0 ] || die "mount namespaces and chroot need root, and this is uid $(id -u)"
  # The environment as the caller gave it: bash changes what it passes on (SHLVL, _), while
  # /proc/PID/environ keeps what this process was started with.
  caller_environment=$(base64 -w0 </proc/$$/environ)
  exec unshare -m --propagation private -- "$BASH" "${BASH_SOURCE[0]}" --in-namespace \
    "$caller_environment" "$@"
fi
caller_environment=$2
root=$(realpath -e -- "$3")
shift 3

# Mounts the machine's `source` onto ROOT's `inside`, which must be in ROOT when followed as ROOT
# would follow it: a link pointing out of ROOT would mount onto this machine's own path instead.
bind() {
  local how=$1 source=$2 inside=$3 onto
  [ -e "$source" ] || die "nothing at $source to bind onto $inside"
  onto=$(realpath -e -- "$root/${inside#/}" 2>/dev/null) || die "$root has no ${inside} to bind $source onto"
  case "$onto/" in
    "$root"/*) ;;
    *) die "$root$inside leads out of the root (to $onto)" ;;
  esac
  mount "$how" -- "$source" "$onto" || die "could not bind $source onto $onto"
}

# ROOT read-only, under the binds that follow.
mount --bind -- "$root" "$root"
mount -o remount,bind,ro -- "$root"

bind --rbind /proc /proc
bind --rbind /sys /sys
bind --rbind /dev /dev
bind --rbind /tmp /tmp
if [ -d /run/user ]; then
  bind --rbind /run/user /run/user
fi
if [ -n "${MSCAN_ROOT_BINDS:-}" ]; then
  if [[ "$MSCAN_ROOT_BINDS" == *$'\n'* ]]; then
    mapfile -t entries <<<"$MSCAN_ROOT_BINDS"
  else
    read -r -a entries <<<"$MSCAN_ROOT_BINDS"
  fi
  for entry in "${entries[@]}"; do
    [ -n "$entry" ] || continue
    [[ "$entry" == *:* ]] || die "MSCAN_ROOT_BINDS: '$entry' is not HOSTPATH:PATH_IN_ROOT"
    bind --bind "${entry%%:*}" "${entry#*:}"
  done
fi

folder=$(pwd -P)
[ -d "$root$folder" ] || folder=/
chroot=$(command -v chroot) || die "no chroot here"
environment=()
while IFS= read -r -d '' variable; do
  [[ "$variable" == *=* ]] && environment+=("$variable")
done < <(base64 -d <<<"$caller_environment")
# env -i sets the caller's environment, chroot enters ROOT, ROOT's env changes into the folder and
# execs COMMAND (found on the caller's PATH as ROOT has it).
exec env -i "${environment[@]}" "$chroot" "$root" /usr/bin/env -C "$folder" -- "$@"
