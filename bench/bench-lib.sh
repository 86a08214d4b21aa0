# Shared by the load scripts of bench/ (sourced, not run): a namespace of their own, the
# packages they need (through scripts/deps.sh), a release server, and a work folder whose
# processes end with it. The caller sets `here` (the checkout) before sourcing.

# Re-executes the calling script in a network namespace of its own when root, so that
# its fixed ports collide with nothing; call it first, with the script's arguments.
bench_enter_netns() {
  if [ -z "${QW_BENCH_IN_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
    exec env QW_BENCH_IN_NETNS=1 unshare -n "$0" "$@"
  fi
  if [ -n "${QW_BENCH_IN_NETNS:-}" ]; then ip link set lo up; fi
}

# Installs what the build, the tests and the load scripts need and is missing
# (scripts/deps.sh holds the one list).
bench_install() {
  "$here/scripts/deps.sh" --bench
}

# Sets `build` to a release build of QuaywiseServer (QW_BENCH_BUILD, else build-bench/),
# building it when missing.
bench_build_server() {
  build="${QW_BENCH_BUILD:-$here/build-bench}"
  if [ ! -x "$build/QuaywiseServer" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQW_BUILD_TESTS=OFF \
      -DQW_BUILD_BENCH=OFF >/dev/null
    cmake --build "$build" -j 3 --target QuaywiseServer
  fi
}

# Sets `data` to the server's data folder below $work/appdata, with what an install leaves
# there (the texts and "Data Files"); the caller writes its settings.
bench_server_data() {
  data="$work/appdata/Torvanelle/Torvanelle Quaywise"
  mkdir -p "$data/Data Files"
  cp "$here/data/language.txt" "$here/data/userlanguage.txt" "$data/"
}

# Starts the release server on that data folder, its output to the file named; its pid
# joins `pids`.
bench_start_server() {
  QUAYWISE_APPDATA="$work/appdata" "$build/QuaywiseServer" > "$1" 2>&1 &
  pids+=($!)
}

# Sets `work` to a new folder (prefix given) and `pids` to an empty list; at exit every
# process in `pids` is ended and waited for, and the folder removed.
bench_workdir() {
  work="$(mktemp -d "/tmp/$1.XXXXXX")"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
