#!/usr/bin/env bash
# Checks the tree as the project's own settings ask, and fails on any finding:
#   format  clang-format (.clang-format) on every tracked C++ file (*.cpp, *.h, *.inl);
#   tidy    clang-tidy (.clang-tidy) on the program's sources, from the build's compile database,
#           in parallel; headers of the tree are checked through the sources that include them;
#   shell   shellcheck on scripts/ (scripts/lib/ included) and .ci/run.
#
#   scripts/lint.sh                      every check on the whole tree
#   scripts/lint.sh format|tidy|shell [FILE...]
#                                        one check, on the files named (all of its files if none)
#   scripts/lint.sh --tidy-all [...]     clang-tidy on the tests and the benchmark program too
#   scripts/lint.sh --fix-format [FILE...]
#                                        rewrite the files (every tracked C++ file if none) in the
#                                        project's format
#
# clang-tidy reads the compile database of the build in build/ (LARKSPIN_BUILD_DIR changes it),
# which must have been configured and built (moc's output is included by some sources). Clang
# cannot parse some of GCC's options, so it reads a filtered copy, made in that build's lint/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${LARKSPIN_BUILD_DIR:-build}
jobs=${LARKSPIN_LINT_JOBS:-$(nproc)}

# Folders of the program itself (tidy's default), and of everything else built from C++.
program_dirs=(app card core engine midi mixer module setwindow sound sync widgets)
other_dirs=(bench tests)

cpp_files() {
  git ls-files -- '*.cpp' '*.h' '*.inl'
}

check_format() {
  local files=("$@")
  ((${#files[@]})) || mapfile -t files < <(cpp_files)
  echo "--- clang-format: ${#files[@]} files"
  # --dry-run reports every misformatted place; -Werror makes it fail on one. The first places
  # are shown, then every file that has one. One process at a time, so that the report's lines
  # stay whole (the whole tree takes under a second).
  local log status=0
  log=$(mktemp)
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 clang-format --dry-run -Werror 2>"$log" ||
    status=$?
  if [ "$status" -ne 0 ]; then
    head -n 30 "$log" >&2
    local misformatted
    misformatted=$(sed -nE 's/^([^ :]+):[0-9]+:[0-9]+: (error|warning): .*clang-format.*/\1/p' \
      "$log" | sort -u)
    echo "clang-format: $(grep -c . <<<"$misformatted") files are not in the project's format" \
      "(scripts/lint.sh --fix-format FILE... rewrites them):" >&2
    echo "$misformatted" >&2
  fi
  rm -f "$log"
  return "$status"
}

fix_format() {
  local files=("$@")
  ((${#files[@]})) || mapfile -t files < <(cpp_files)
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$jobs" clang-format -i
  echo "clang-format: ${#files[@]} files in the project's format"
}

# A copy of the compile database that clang reads: one entry per tracked source file (the
# sanitizer builds compile some files again), without GCC-only options and without -Werror (the
# compiler's own warnings are GCC's business; clang-tidy reports its checks).
filtered_database() {
  local out=$1
  mkdir -p "$out"
  python3 - "$build_dir/compile_commands.json" "$out/compile_commands.json" <<'EOF'
import json, os, shlex, subprocess, sys

source, target = sys.argv[1], sys.argv[2]
tracked = set(subprocess.run(["git", "ls-files", "*.cpp"], check=True, capture_output=True,
                             text=True).stdout.split())
gcc_only = {"-fvect-cost-model=dynamic", "-Wno-maybe-uninitialized"}
entries = {}
for entry in json.load(open(source)):
    path = os.path.relpath(entry["file"], os.getcwd())
    if path not in tracked or path in entries:
        continue
    args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    args = [a for a in args if a not in gcc_only and a != "-Werror"
            and not a.startswith("-fsanitize") and not a.startswith("-fno-sanitize")]
    entries[path] = {"directory": entry["directory"], "file": entry["file"], "arguments": args}
json.dump(list(entries.values()), open(target, "w"), indent=1)
EOF
}

check_tidy() {
  local files=("$@")
  if [ ! -f "$build_dir/compile_commands.json" ]; then
    echo "clang-tidy: no compile database in $build_dir/: configure and build first" >&2
    return 1
  fi
  local db="$build_dir/lint"
  filtered_database "$db"
  local dirs=("${program_dirs[@]}")
  if [ "${tidy_all:-0}" = 1 ]; then dirs+=("${other_dirs[@]}"); fi
  # run-clang-tidy takes regular expressions over the absolute paths.
  local patterns=()
  if ((${#files[@]})); then
    local f path
    for f in "${files[@]}"; do
      path=$(realpath "$f")
      # A file the build does not compile (a header, say) would pass unchecked.
      if ! grep -qF "\"file\": \"$path\"" "$db/compile_commands.json"; then
        echo "clang-tidy: $f is not compiled by the build in $build_dir/" >&2
        return 1
      fi
      patterns+=("^$path\$")
    done
  else
    patterns=("^$root/($(IFS='|'; echo "${dirs[*]}"))/")
  fi
  local all_dirs=("${program_dirs[@]}" "${other_dirs[@]}")
  local header_filter
  header_filter="^$root/($(IFS='|'; echo "${all_dirs[*]}"))/"
  echo "--- clang-tidy: ${patterns[*]}"
  local log="$db/clang-tidy.log" status=0
  run-clang-tidy -quiet -p "$db" -j "$jobs" -header-filter="$header_filter" "${patterns[@]}" \
    >"$log" 2>&1 || status=$?
  # run-clang-tidy fails only when clang-tidy could not run or parse; a warning is a finding too.
  local findings
  findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' |
    sort -u || true)
  if [ "$status" -ne 0 ] || [ -n "$findings" ]; then
    sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -vE '^(clang-tidy|[0-9]+ warnings? generated)' >&2 || true
    echo "clang-tidy: $(grep -c . <<<"$findings") findings (run-clang-tidy status $status)" >&2
    return 1
  fi
  echo "clang-tidy: no findings"
}

shell_files() {
  git ls-files -- 'scripts/*.sh' 'scripts/lib/*' '.ci/run'
}

check_shell() {
  local files=("$@")
  ((${#files[@]})) || mapfile -t files < <(shell_files)
  echo "--- shellcheck: ${#files[@]} files"
  # -x follows the files a script sources, found beside the script.
  shellcheck -x -P SCRIPTDIR "${files[@]}"
}

tidy_all=0
if [ "${1:-}" = --tidy-all ]; then
  tidy_all=1
  shift
fi
case "${1:-}" in
  --fix-format)
    shift
    fix_format "$@"
    ;;
  format)
    shift
    check_format "$@"
    ;;
  tidy)
    shift
    check_tidy "$@"
    ;;
  shell)
    shift
    check_shell "$@"
    ;;
  "")
    failed=()
    check_format || failed+=(clang-format)
    check_tidy || failed+=(clang-tidy)
    check_shell || failed+=(shellcheck)
    if ((${#failed[@]})); then
      echo "Lint failed: ${failed[*]}" >&2
      exit 1
    fi
    echo "Lint passed (clang-format, clang-tidy, shellcheck)."
    ;;
  *)
    echo "usage: scripts/lint.sh [--tidy-all] [format|tidy|shell [FILE...]]" >&2
    echo "       scripts/lint.sh --fix-format [FILE...]" >&2
    exit 2
    ;;
esac
