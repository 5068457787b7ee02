#!/usr/bin/env bash
# make_root.sh SUITE (bookworm or trixie): makes, once per machine, a minimal root of that Debian
# release in which a release bundle can be started as on a user's machine that never built it:
# debootstrap's minbase plus the libraries a desktop provides, nothing that the build brought.
#
# The root is cached in $MSCAN_ROOTS/SUITE (default /var/cache/merivantis-scan/roots/SUITE). It is
# built in a temporary folder beside it and renamed into place only when complete, so a folder at
# that path is always a whole root; a later call returns at once. The root's path is the last line of
# standard output; progress goes to standard error. Exit 77, with a one-line reason on standard
# error, where this machine cannot make a root: a test that needs one is skipped then.
set -euo pipefail

# The packages installed into the root: the libraries that a release leaves to the system (a desktop
# has them; the bundle carries every other library) plus SANE with its test backend. One list per
# suite, with the names that the suite's real packages have: trixie's 64-bit time transition renamed
# some (the t64 packages carry the same library files: libssl.so.3, libglib-2.0.so.0, ...).
common_packages=(
  libgl1 libegl1 libopengl0 libgbm1
  libx11-6 libx11-xcb1 libxcb1 libxcb-glx0 libxcb-icccm4 libxcb-image0 libxcb-keysyms1 libxcb-randr0
  libxcb-render-util0 libxcb-render0 libxcb-shape0 libxcb-shm0 libxcb-sync1 libxcb-xfixes0 libxcb-xkb1
  libxcb-util1 libxcb-xinerama0 libxcb-xinput0 libxcb-cursor0 libxkbcommon0 libxkbcommon-x11-0
  libsm6 libice6 libwayland-client0 libwayland-cursor0 libwayland-egl1
  libfontconfig1 libfreetype6 libharfbuzz0b fonts-dejavu-core
  libdbus-1-3 openssl ca-certificates libxml2 libudev1
  libzstd1 liblzma5 libbz2-1.0 liblz4-1 libexpat1 libffi8 libpcre2-8-0 libbrotli1
  libsane1
)
bookworm_packages=(libglib2.0-0 libgtk-3-0 libssl3 libusb-1.0-0 libpng16-16)
trixie_packages=(libglib2.0-0t64 libgtk-3-0t64 libssl3t64 libusb-1.0-0 libpng16-16t64)

say() { echo "make_root: $*" >&2; }
skip() {
  echo "make_root: cannot make a root here: $*" >&2
  exit 77
}

suite=${1:-}
case "$suite" in
  bookworm) packages=("${common_packages[@]}" "${bookworm_packages[@]}") ;;
  trixie) packages=("${common_packages[@]}" "${trixie_packages[@]}") ;;
  *)
    echo "usage: make_root.sh bookworm|trixie" >&2
    exit 2
    ;;
esac

roots=${MSCAN_ROOTS:-/var/cache/merivantis-scan/roots}
root="$roots/$suite"
# Written into the root last: the list it was made with. A root made from another list is made anew.
stamp_name=.mscan-root-packages
wanted_stamp=$(printf '%s\n' "${packages[@]}")

is_current() { [ -f "$root/$stamp_name" ] && [ "$(cat "$root/$stamp_name")" = "$wanted_stamp" ]; }

if is_current; then
  echo "$root"
  exit 0
fi

[ "$(id -u)" -eq 0 ] || skip "debootstrap and chroot need root, and this is uid $(id -u)"

if ! command -v debootstrap >/dev/null; then
  say "installing debootstrap"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends debootstrap >&2 ||
    { apt-get update >&2 && apt-get install -y --no-install-recommends debootstrap >&2; } ||
    true
  command -v debootstrap >/dev/null || skip "debootstrap is missing and apt-get could not install it"
fi

chroot / /bin/true 2>/dev/null || skip "chroot is not permitted"
mkdir -p "$roots"
unshare -m --propagation private mount --bind "$roots" "$roots" 2>/dev/null ||
  skip "no private mount namespace with bind mounts (unshare -m, mount --bind)"

# The package source this machine's apt uses: the first URIs: of the deb822 sources, else the first
# plain "deb" line of sources.list (past any [options]), else Debian's own.
mirror=
if [ -r /etc/apt/sources.list.d/debian.sources ]; then
  mirror=$(awk '$1 == "URIs:" { print $2; exit }' /etc/apt/sources.list.d/debian.sources)
fi
if [ -z "$mirror" ] && [ -r /etc/apt/sources.list ]; then
  mirror=$(awk '$1 == "deb" { i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ } print $i; exit }' \
    /etc/apt/sources.list)
fi
mirror=${mirror:-http://deb.debian.org/debian}
mirror=${mirror%/}

release_file="$mirror/dists/$suite/InRelease"
case "$mirror" in
  file://*) [ -r "${release_file#file://}" ] || skip "$release_file cannot be read" ;;
  *)
    if command -v curl >/dev/null; then
      curl -fsS -m 30 -o /dev/null "$release_file" 2>/dev/null || skip "no answer from $release_file"
    else
      wget -q -T 30 -t 1 -O /dev/null "$release_file" || skip "no answer from $release_file"
    fi
    ;;
esac

# One build at a time per suite: a second caller waits here and then finds the root made.
exec 9>"$roots/.lock-$suite"
flock 9
if is_current; then
  echo "$root"
  exit 0
fi

# Removes a folder that a build left, never crossing into a file system mounted inside it (each
# chroot below runs in a mount namespace of its own, so none should be).
remove_tree() { rm -rf --one-file-system -- "$1"; }

for left in "$roots/.build-$suite."* "$roots/.old-$suite."*; do
  [ -e "$left" ] || continue
  say "removing $left, left by an earlier build"
  remove_tree "$left"
done

[ ! -e "$root" ] || say "$root was made from another package list: making it anew"
build=$(mktemp -d "$roots/.build-$suite.XXXXXX")
trap 'remove_tree "$build"' EXIT
target="$build/root"
started=$SECONDS

say "debootstrap --variant=minbase $suite from $mirror"
unshare -m --propagation private \
  debootstrap --variant=minbase "$suite" "$target" "$mirror" >&2

# Runs a command chrooted into the new root with /proc, /sys and /dev for the maintainer scripts, in
# a private mount namespace that ends with it, and with a plain environment.
in_target() {
  unshare -m --propagation private /bin/sh -c '
    set -e
    target=$1
    shift
    mount -t proc proc "$target/proc"
    mount --rbind /sys "$target/sys"
    mount --rbind /dev "$target/dev"
    exec chroot "$target" "$@"' sh "$target" \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

say "installing ${#packages[@]} packages"
in_target apt-get update >&2
in_target apt-get install -y --no-install-recommends "${packages[@]}" >&2
# Neither the downloaded packages nor the package lists (80 MB) are of use in a root that tests only
# read; apt-get update brings the lists back.
in_target apt-get clean >&2
rm -rf "$target/var/lib/apt/lists/"*

# Each name must be a package of this suite, not a virtual one that apt replaced by its provider.
missing=()
for p in "${packages[@]}"; do
  in_target dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "not installed under their own names in $suite: ${missing[*]}"
  exit 1
fi

# What a desktop has besides its packages: the loopback names that the installer writes (without
# them "localhost" would be asked of a DNS server), and /run/user for in_root.sh to bind the
# session's runtime folders onto.
cat >"$target/etc/hosts" <<'EOF'
127.0.0.1	localhost
::1		localhost ip6-localhost ip6-loopback
ff02::1		ip6-allnodes
ff02::2		ip6-allrouters
EOF
mkdir -p "$target/run/user"
printf '%s\n' "$wanted_stamp" >"$target/$stamp_name"

# Into place: a root made from an older list is moved aside first and removed after.
if [ -e "$root" ]; then
  old=$(mktemp -d "$roots/.old-$suite.XXXXXX")
  mv -T "$root" "$old/root"
  mv -T "$target" "$root"
  remove_tree "$old"
else
  mv -T "$target" "$root"
fi
say "made $root in $((SECONDS - started)) s ($(du -sh "$root" | cut -f1))"
echo "$root"
