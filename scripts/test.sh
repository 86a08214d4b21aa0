#!/usr/bin/env bash
# The one test command: installs what is needed, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-test/ (warnings are errors there), starts the
# servers the tests need, runs the tests, and stops what it started.
#
# Arguments go to ctest, to run a part of the suite: scripts/test.sh -R Sockets
# With arguments the fuzz stage is skipped; without, every test runs and then every fuzz
# target (see below).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh"
"$here/scripts/check-layers.sh"

build="$here/build-test"
jobs="$(nproc)"
# The benchmarks measure speed: a sanitizer build would only measure the sanitizers. The
# folders' sources are compiled a few to a unit here (QW_UNITY_SOURCES): on a small machine
# that halves the build.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQW_SANITIZE=ON \
  -DQW_BUILD_BENCH=OFF -DQW_WERROR=ON -DQW_UNITY_SOURCES=ON >/dev/null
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

# Fuzz targets: built with clang and libFuzzer in build-fuzz/, each run for a bounded time
# (QW_FUZZ_SECONDS, default 25) once the suite has passed. A target's whole output is kept
# in build-fuzz/logs/; a crash keeps its input in build-fuzz/artifacts/, prints both paths
# and fails the run. Their build runs at the lowest priority while the suite runs: most
# tests wait on servers, namespaces and peers, and the build takes only what they leave.
fuzz="$here/build-fuzz"
fuzz_build_pid=""
if [ "$#" -eq 0 ] && command -v clang++ >/dev/null 2>&1; then
  mkdir -p "$fuzz"
  # A session of its own, so that a failed suite stops the whole build with it.
  setsid --wait nice -n 19 env CC=clang CXX=clang++ bash -c '
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQW_FUZZ=ON -DQW_UNITY_SOURCES=ON \
      -DQW_BUILD_TESTS=OFF -DQW_BUILD_BENCH=OFF >/dev/null &&
    cmake --build "$2" -j "$3" --target fuzz_all' fuzz-build "$here" "$fuzz" "$jobs" \
    >"$fuzz/build.log" 2>&1 &
  fuzz_build_pid=$!
  trap '[ -n "$fuzz_build_pid" ] && { kill -- "-$fuzz_build_pid" 2>/dev/null || true; }
    "$here/scripts/mariadb-test.sh" stop "$mariadb_dir"; rm -rf "$mariadb_dir"' EXIT
fi

# Most tests spend their time waiting for a server, a namespace or a peer: on a small
# machine twice as many run side by side as there are cores.
ctest_jobs=$((jobs <= 4 ? jobs * 2 : jobs + 2))
(cd "$build" && ctest --output-on-failure -j "$ctest_jobs" --timeout 600 "$@")

if [ "$#" -gt 0 ]; then
  echo "fuzz: skipped (a part of the suite was asked for)"
  exit 0
fi
if [ -z "$fuzz_build_pid" ]; then
  echo "fuzz: clang++ not installed, fuzz targets skipped"
  exit 0
fi
if ! wait "$fuzz_build_pid"; then
  fuzz_build_pid=""
  cat "$fuzz/build.log"
  echo "fuzz: the build of the fuzz targets failed"
  exit 1
fi
fuzz_build_pid=""
mkdir -p "$fuzz/logs" "$fuzz/artifacts"
# One target: its whole output in logs/<name>.log, its exit status in logs/<name>.status.
run_target() {
  local target="$1" name corpus log status=0
  name="$(basename "$target")"
  corpus="$fuzz/corpus/$name"
  log="$fuzz/logs/$name.log"
  mkdir -p "$corpus"
  local dict=()
  [ -f "$here/fuzz/$name.dict" ] && dict=(-dict="$here/fuzz/$name.dict")
  (cd "$fuzz" && "$target" "${dict[@]}" -max_total_time="${QW_FUZZ_SECONDS:-25}" \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$fuzz/artifacts/$name-" \
    "$corpus") >"$log" 2>&1 || status=$?
  echo "$status" >"$fuzz/logs/$name.status"
}
# The targets run side by side, all at once (each runs for a time, not for a number of
# inputs: on a small machine they share its cores for that time).
targets=()
for target in "$fuzz"/fuzz/fuzz_*; do
  [ -x "$target" ] && targets+=("$target")
done
for target in "${targets[@]}"; do
  echo "fuzz: $(basename "$target") for ${QW_FUZZ_SECONDS:-25} s"
  rm -f "$fuzz/logs/$(basename "$target").status"
  run_target "$target" &
done
wait || true
failed=()
for target in "${targets[@]}"; do
  name="$(basename "$target")"
  log="$fuzz/logs/$name.log"
  status="$(cat "$fuzz/logs/$name.status" 2>/dev/null || echo missing)"
  echo "fuzz: $name"
  tail -n 8 "$log" || true
  if [ "$status" != 0 ]; then
    echo "fuzz: $name FAILED (exit $status); its whole output: $log"
    grep -h "Test unit written to" "$log" || true
    failed+=("$name")
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
