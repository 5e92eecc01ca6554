#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks it:
#   scripts/package-check.sh [build-dir]
# cpack -G DEB into a scratch folder; dpkg -c must list the program, desktop entry, icon and
# metainfo; dpkg-shlibdeps must have given it library dependencies; desktop-file-validate and
# appstreamcli validate --no-net check the files as packed, and the desktop entry must start the
# program with its files and name it to session managers; dpkg -x unpacks it and the unpacked
# program is started on a private X server (Xvfb) until its master window shows.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(realpath "${1:-${LARKSPIN_BUILD_DIR:-build}}")

for tool in cpack dpkg dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

scratch=$(mktemp -d)
xvfb=
program=
cleanup() {
  [ -n "$program" ] && kill "$program" 2>/dev/null && wait "$program" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$scratch"
  return 0
}
trap cleanup EXIT

(cd "$build_dir" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || {
  cat "$scratch/cpack.log" >&2; echo "cpack failed" >&2; exit 1; }
deb=$(ls "$scratch"/out/larkspin_*.deb)
echo "package: $(basename "$deb")"

echo "--- dpkg -c"
dpkg -c "$deb" | tee "$scratch/contents"
for file in ./usr/bin/larkspin ./usr/share/applications/larkspin.desktop \
            ./usr/share/icons/hicolor/scalable/apps/larkspin.svg \
            ./usr/share/metainfo/org.larkspin.Larkspin.metainfo.xml \
            ./usr/share/mime/packages/larkspin-set.xml; do
  grep -q " $file\$" "$scratch/contents" || { echo "the package lacks $file" >&2; exit 1; }
done

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libqt6widgets6 liblo7 librtaudio6 libasound2 libsndfile1; do
  grep -q "$library" <<<"$depends" || { echo "Depends does not name $library" >&2; exit 1; }
done

dpkg -x "$deb" "$scratch/root"
echo "--- desktop-file-validate"
desktop-file-validate "$scratch/root/usr/share/applications/larkspin.desktop"
desktop="$scratch/root/usr/share/applications/larkspin.desktop"
for line in 'Exec=larkspin %F' 'X-NSM-Capable=true' 'X-NSM-Exec=larkspin'; do
  grep -qxF "$line" "$desktop" || { echo "the desktop entry lacks the line: $line" >&2; exit 1; }
done
for type in application/x-larkspin-set audio/x-wav audio/flac audio/x-aiff audio/ogg audio/mpeg; do
  grep -q "^MimeType=.*$type;" "$desktop" || { echo "the desktop entry lacks the type $type" >&2; exit 1; }
done
echo "--- appstreamcli validate --no-net"
appstreamcli validate --no-net "$scratch/root/usr/share/metainfo/org.larkspin.Larkspin.metainfo.xml"

echo "--- the unpacked program"
"$scratch/root/usr/bin/larkspin" --version
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$scratch/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 1 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
[ -s "$scratch/display" ] || { echo "Xvfb, the private X server, did not start" >&2; exit 1; }
DISPLAY=:$(head -n1 "$scratch/display")
export DISPLAY
QT_QPA_PLATFORM=xcb "$scratch/root/usr/bin/larkspin" >"$scratch/program.log" 2>&1 &
program=$!
shown=
for _ in $(seq 1 100); do
  for window in $(xdotool search --onlyvisible --name '^Larkspin$' 2>/dev/null); do
    [ "$(xdotool getwindowname "$window")" = Larkspin ] && shown=$window
  done
  [ -n "$shown" ] && break
  kill -0 "$program" 2>/dev/null || break
  sleep 0.2
done
if [ -z "$shown" ]; then
  echo "the unpacked program showed no master window; its output:" >&2
  cat "$scratch/program.log" >&2
  exit 1
fi
echo "the unpacked program shows its master window (X window $shown)"
