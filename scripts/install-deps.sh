#!/usr/bin/env bash
# Installs what building, running and testing Larkspin needs on Debian 12.
# Only packages that are missing are installed, so a second run is quick.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  librtaudio-dev libasound2-dev libpulse-dev
  libsndfile1-dev
  fonts-ipafont-gothic
  libgtest-dev libgmock-dev
  libopenal-dev
  librtmidi-dev libjack-dev
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils
  dbus
  xvfb xdotool xclip imagemagick x11-utils libxcb1-dev
  clang libclang-rt-14-dev clang-format clang-tidy shellcheck
  sox libsox-fmt-base libsox-fmt-mp3 flac python3
  liblo-dev
  ableton-link-dev libasio-dev
  dpkg-dev file desktop-file-utils appstream
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Run this script as root, or install them with apt-get." >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# PipeWire and jackd2 are not installed (pipewire-pulse excludes pulseaudio; jackd2's library
# excludes the JACK library the build links): scripts/with-pipewire.sh and scripts/with-jack.sh
# fetch them with apt-get download and run them unpacked. That needs apt's package lists.
for p in pipewire-pulse jackd2; do
  policy=$(apt-cache policy "$p" 2>/dev/null || true)
  if ! grep -q 'Candidate: [0-9]' <<<"$policy"; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "apt's package lists do not name $p: run apt-get update as root" >&2
      exit 1
    fi
    apt-get update -q
    break
  fi
done
