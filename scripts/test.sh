#!/usr/bin/env bash
# The one test command: installs what is needed, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-test/, starts the servers the tests need, runs
# every test, and stops what it started.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh"
"$here/scripts/check-layers.sh"

build="$here/build-test"
jobs="$(nproc)"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQW_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# A private MariaDB server for the database tests, in memory when /dev/shm allows it.
tmpbase=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && tmpbase=/dev/shm
mariadb_dir="$(mktemp -d "$tmpbase/qw-mariadb.XXXXXX")"
trap '"$here/scripts/mariadb-test.sh" stop "$mariadb_dir"; rm -rf "$mariadb_dir"' EXIT
"$here/scripts/mariadb-test.sh" start "$mariadb_dir" >/dev/null
# shellcheck disable=SC1091
. "$mariadb_dir/env"
export QW_REQUIRE_MYSQL=1  # the MariaDB tests fail rather than skip when it is missing

cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600

# Fuzz targets: built with clang and libFuzzer in build-fuzz/, each run for a bounded time
# (QW_FUZZ_SECONDS, default 60). A crash fails the run and leaves its input beside it.
if command -v clang++ >/dev/null 2>&1; then
  fuzz="$here/build-fuzz"
  CC=clang CXX=clang++ cmake -S "$here" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DQW_FUZZ=ON -DQW_BUILD_TESTS=OFF -DQW_BUILD_BENCH=OFF >/dev/null
  cmake --build "$fuzz" -j "$jobs" --target fuzz_all
  for target in "$fuzz"/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name="$(basename "$target")"
    corpus="$fuzz/corpus/$name"
    mkdir -p "$corpus"
    dict=()
    [ -f "$here/fuzz/$name.dict" ] && dict=(-dict="$here/fuzz/$name.dict")
    echo "fuzz: $name for ${QW_FUZZ_SECONDS:-60} s"
    (cd "$fuzz" && "$target" "${dict[@]}" -max_total_time="${QW_FUZZ_SECONDS:-60}" \
      -rss_limit_mb=4096 -print_final_stats=1 "$corpus" 2>&1 | tail -n 8)
  done
else
  echo "fuzz: clang++ not installed, fuzz targets skipped"
fi
