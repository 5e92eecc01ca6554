#!/usr/bin/env bash
# Fuzzes the file readers: any bytes as a sample file, through LoadWaveIntoSlot into a slot of an
# engine on a silent device, then played for a block; built with clang's libFuzzer and the address
# and undefined-behaviour sanitizers, seeded with small files of every layout that the project
# writes itself (fuzz/FuzzSeeds.cpp).
#
#   scripts/fuzz.sh [SECONDS]    fuzz for SECONDS (default 60); fails on a crash, a sanitizer
#                                report, a hang (an input that takes over 10 s) or a runaway
#                                allocation, and leaves the input that did it in the build folder
#   scripts/fuzz.sh --build-only build the harness only
#
# The build goes to build-fuzz/ (LARKSPIN_FUZZ_BUILD_DIR changes it); its corpus grows from run
# to run in build-fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build_dir=${LARKSPIN_FUZZ_BUILD_DIR:-build-fuzz}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
flags+=" -fno-omit-frame-pointer"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
  -DLARKSPIN_FUZZ=ON -DLARKSPIN_BUILD_TESTS=OFF -DLARKSPIN_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target larkspin_fuzz_load larkspin_fuzz_seeds
if [ "$seconds" = "--build-only" ]; then exit 0; fi

seeds="$build_dir/seeds"
corpus="$build_dir/corpus"
findings="$build_dir/findings"
rm -rf "$seeds"
mkdir -p "$seeds" "$corpus" "$findings"
"$build_dir/fuzz/larkspin_fuzz_seeds" "$seeds"

log="$build_dir/fuzz.log"
# Counts the entries of a folder (file names may hold any character).
entries() { find "$1" -mindepth 1 -maxdepth 1 | wc -l; }
echo "Fuzzing LoadWaveIntoSlot for $seconds s ($(entries "$seeds") seed files; log: $log)"
status=0
# Leaks are checked (suppressed only inside the system's codec libraries: fuzz/lsan.supp). An
# allocation over 64 MiB fails as an allocation beyond the memory there is would: the load must
# then be refused cleanly (the unit tests load the really large sizes). Resident memory may not
# pass 2 GiB.
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:max_allocation_size_mb=64 \
LSAN_OPTIONS=suppressions=fuzz/lsan.supp \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build_dir/fuzz/larkspin_fuzz_load" -max_total_time="$seconds" -timeout=10 \
  -rss_limit_mb=2048 -malloc_limit_mb=128 -max_len=16384 -print_final_stats=1 \
  -artifact_prefix="$findings/" "$corpus" "$seeds" >"$log" 2>&1 || status=$?

grep -E "^stat::(number_of_executed_units|average_exec_per_sec|slowest_unit_time_sec|peak_rss_mb)" "$log" || true
runs=$(grep -oE "^stat::number_of_executed_units: [0-9]+" "$log" | grep -oE "[0-9]+$" || echo 0)
echo "executions: $runs in $seconds s; findings: $(entries "$findings")"
if [ "$status" -ne 0 ] || [ "$(entries "$findings")" -ne 0 ]; then
  echo "FUZZING FOUND A CRASH, HANG OR LEAK (exit status $status). The report:" >&2
  grep -E "ERROR|SUMMARY|timeout|out-of-memory|==[0-9]+==" "$log" | head -40 >&2 || true
  echo "The input that did it: $(find "$findings" -mindepth 1 -maxdepth 1 | head -5)" >&2
  exit 1
fi
echo "No crash, hang or leak."
