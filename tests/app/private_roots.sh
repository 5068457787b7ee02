#!/bin/sh
# Runs a test program in a mount namespace of its own in which the machine's store of roots
# (/etc/ssl/certs and /usr/local/share/ca-certificates) is a private copy: a trust step whose
# administrator's prompt is granted (pkexec run by root on a machine with polkit) writes the
# copy, never this machine's store. Exit 77 (skipped) where no private mount namespace is allowed.
if ! unshare -m true 2>/dev/null; then
  echo "skipped: no private mount namespace here (unshare -m not permitted)"
  exit 77
fi
exec unshare -m --propagation private -- sh -c '
  set -e
  copy=$(mktemp -d)
  trap "rm -rf \"$copy\"" EXIT
  for folder in /etc/ssl/certs /usr/local/share/ca-certificates; do
    mkdir -p "$folder" "$copy$folder"
    cp -a "$folder/." "$copy$folder/"
    mount --bind "$copy$folder" "$folder"
  done
  set +e
  "$@"
' sh "$@"
