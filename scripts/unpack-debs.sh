#!/usr/bin/env bash
# Unpacks Debian packages, with whatever libraries they need that this machine lacks, into a
# folder, to run them from there without installing them (they may exclude packages the machine
# has: pipewire-pulse excludes pulseaudio, jackd2's library excludes the one the build links).
#   scripts/unpack-debs.sh <folder> <package>...
# Once a folder is complete (it holds .complete) nothing is fetched again. Several runs at once
# share the work through a lock. Needs apt's package lists (apt-get update) and apt-get download.
set -euo pipefail

if (($# < 2)); then
  echo "usage: $0 <folder> <package>..." >&2
  exit 2
fi
root=$1
shift

mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9
[ -e "$root/.complete" ] && exit 0

echo "unpacking $* into $root" >&2
debs=$(mktemp -d /tmp/larkspin-debs.XXXXXX)
trap 'rm -rf "$debs"' EXIT
chmod 755 "$debs"
# What installing these would bring onto this machine (libraries it lacks included), whatever it
# would remove: exactly what must be unpacked to run them.
packages=$(apt-get -s -q install --no-install-recommends "$@" 2>/dev/null | awk '/^Inst /{print $2}')
if [ -z "$packages" ]; then
  echo "apt-get names no package to fetch for $* (are the package lists there? apt-get update)" >&2
  exit 1
fi
# shellcheck disable=SC2086
if ! (cd "$debs" && apt-get download -q $packages >"$debs/download.log" 2>&1); then
  echo "apt-get download failed:" >&2
  cat "$debs/download.log" >&2
  exit 1
fi
rm -rf "$root.tmp" "$root"
mkdir -p "$root.tmp"
for deb in "$debs"/*.deb; do dpkg -x "$deb" "$root.tmp"; done
mv "$root.tmp" "$root"
touch "$root/.complete"
