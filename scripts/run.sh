#!/usr/bin/env bash
# Builds a release QuaywiseServer in a build folder of its own (build-run/, so that a
# developer's build/ keeps its settings) and runs it in the foreground on a data folder
# inside this checkout (run-data/), so that a trial run touches nothing else of the machine.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh"

build="$here/build-run"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQW_BUILD_TESTS=OFF -DQW_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target QuaywiseServer

export QUAYWISE_APPDATA="$here/run-data"
data="$QUAYWISE_APPDATA/Torvanelle/Torvanelle Quaywise"
mkdir -p "$data/Data Files"
# What an install puts in the data folder, when missing (inside Scripts too: files shipped
# later join the scripts of an earlier run, and those already there are kept).
for f in language.txt userlanguage.txt TermsOfUse.htm Scripts; do
  if [ -e "$here/data/$f" ]; then cp -R -n "$here/data/$f" "$data/"; fi
done
echo "QuaywiseServer: data folder $data (Ctrl-C stops the server)"
exec "$build/QuaywiseServer"
