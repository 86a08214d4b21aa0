#!/usr/bin/env bash
# The layer check, run by scripts/test.sh before it builds. Fails (and names every offence)
# when a source file under src/
#   - includes a folder above its own, or a peer of its own layer: a folder sees only its
#     own folder and the layers below it, in this order (lowest first):
#       platform <- CommonQuaywise <- service <- datastore <- sessions
#                <- gateway | portal | aaa <- scheduler <- app
#     (gateway, portal and aaa are peers: none includes another);
#   - lies in a folder that is not in that order (add a new folder to LAYERS below);
#   - uses the C library's locale-dependent byte classes (<cctype>, <ctype.h>, isalpha,
#     toupper, ...) outside the locale format code: platform/AsciiText has the
#     locale-free forms.
# tests/ may include anything. Usage: check-layers.sh [source folder, default src/]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
src="$(cd "${1:-$here/src}" && pwd)"

declare -A LAYERS=(
  [platform]=0 [CommonQuaywise]=1 [service]=2 [datastore]=3 [sessions]=4
  [gateway]=5 [portal]=5 [aaa]=5 [scheduler]=6 [app]=7
)
# The locale format code reads the process locale on purpose.
LOCALE_CODE=(platform/FormatSettings.cpp)

failures=0
fail() {
  echo "check-layers: $*" >&2
  failures=$((failures + 1))
}

while IFS= read -r -d '' file; do
  rel="${file#"$src"/}"
  folder="${rel%%/*}"
  if [ "$folder" = "$rel" ]; then
    continue  # src/CMakeLists.txt and the like
  fi
  if [ -z "${LAYERS[$folder]+x}" ]; then
    fail "src/$rel: folder '$folder' has no place in the layer order (scripts/check-layers.sh)"
    continue
  fi
  rank="${LAYERS[$folder]}"
  while IFS=: read -r line target; do
    [ -n "$target" ] || continue
    [ "$target" = "$folder" ] && continue
    if [ -z "${LAYERS[$target]+x}" ]; then
      [ -d "$src/$target" ] && fail "src/$rel:$line includes '$target', a folder outside the layer order"
      continue
    fi
    if [ "${LAYERS[$target]}" -ge "$rank" ]; then
      fail "src/$rel:$line: '$folder' may not include '$target/' (only its own folder and lower layers)"
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$file" |
    sed -E 's/^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"/]+)\/.*/\1:\2/')

  skip=0
  for allowed in "${LOCALE_CODE[@]}"; do
    [ "$rel" = "$allowed" ] && skip=1
  done
  if [ "$skip" = 0 ]; then
    while IFS= read -r hit; do
      fail "src/$rel:${hit%%:*}: locale-dependent byte class; use platform/AsciiText: ${hit#*:}"
    done < <(grep -nP '#\s*include\s*<(cctype|ctype\.h)>|(?<![\w.>:])(?:std::|::)?(?:is(?:alnum|alpha|blank|cntrl|digit|graph|lower|print|punct|space|upper|xdigit)|to(?:lower|upper))\s*\(' "$file" || true)
  fi
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

if [ "$failures" -gt 0 ]; then
  echo "check-layers: $failures problem(s)" >&2
  exit 1
fi
echo "check-layers: ok"
