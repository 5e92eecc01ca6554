#!/usr/bin/env bash
# Unpacks Debian packages, with whatever libraries they need that this machine lacks, into a
# folder, to run them from there without installing them (they may exclude packages the machine
# has: pipewire-pulse excludes pulseaudio, jackd2's library excludes the one the build links).
#   scripts/unpack-debs.sh <folder> <package>...
# A folder once unpacked keeps, in .complete, the packages asked for and every package it holds
# with its version. It is used again as it is while apt would still unpack the same; a package
# added to or dropped from the request, or a new version of any of them, unpacks it again from
# nothing. Several runs at once share the work through a lock. Needs apt's package lists
# (apt-get update) and apt-get download; without the lists, a complete folder is used as it is.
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

# What installing these would bring onto this machine (libraries it lacks included), whatever it
# would remove: exactly what must be unpacked to run them. One "NAME VERSION" line each, from
# apt-get's "Inst NAME [OLD] (VERSION ...)" lines.
fetched=$(apt-get -s -q install --no-install-recommends "$@" 2>/dev/null |
  awk '/^Inst /{for (i = 3; i <= NF; i++) if ($i ~ /^\(/) {print $2, substr($i, 2); break}}' |
  sort)
stamp=$(printf 'asked: %s\n%s\n' "$*" "$fetched")

if [ -e "$root/.complete" ]; then
  [ "$(cat "$root/.complete")" = "$stamp" ] && exit 0
  if [ -z "$fetched" ]; then
    echo "apt-get names no package for $* (are the package lists there? apt-get update);" \
      "using $root as it is" >&2
    exit 0
  fi
  echo "$root was unpacked for other packages or versions: unpacking it again" >&2
fi

if [ -z "$fetched" ]; then
  echo "apt-get names no package to fetch for $* (are the package lists there? apt-get update)" >&2
  exit 1
fi
echo "unpacking $* into $root" >&2
debs=$(mktemp -d /tmp/larkspin-debs.XXXXXX)
trap 'rm -rf "$debs"' EXIT
chmod 755 "$debs"
# The versions the stamp names, exactly.
mapfile -t wanted < <(awk '{print $1 "=" $2}' <<<"$fetched")
if ! (cd "$debs" && apt-get download -q "${wanted[@]}" >"$debs/download.log" 2>&1); then
  echo "apt-get download failed:" >&2
  cat "$debs/download.log" >&2
  exit 1
fi
rm -rf "$root.tmp" "$root.old"
mkdir -p "$root.tmp"
for deb in "$debs"/*.deb; do dpkg -x "$deb" "$root.tmp"; done
printf '%s\n' "$stamp" >"$root.tmp/.complete"
# A server of another run may still be running from the old folder, and may be started from it
# again: the new folder takes its place in two renames, and only then is the old one removed.
if [ -e "$root" ]; then mv "$root" "$root.old"; fi
mv "$root.tmp" "$root"
rm -rf "$root.old"
