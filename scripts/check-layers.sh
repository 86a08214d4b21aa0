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
#     locale-free forms;
# and when the DEPS of a library in the folder's CMakeLists.txt (qw_folder_library) let
# it see other folders than its own and all those below it: CMake's include roots and
# this check allow the same.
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

# One grep per kind of check over every file (a process per file was slow on busy cores).
mapfile -d '' files < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

checked=()
for file in "${files[@]}"; do
  rel="${file#"$src"/}"
  folder="${rel%%/*}"
  [ "$folder" = "$rel" ] && continue  # src/CMakeLists.txt and the like
  if [ -z "${LAYERS[$folder]+x}" ]; then
    fail "src/$rel: folder '$folder' has no place in the layer order (scripts/check-layers.sh)"
    continue
  fi
  checked+=("$file")
done

if [ "${#checked[@]}" -gt 0 ]; then
  while IFS=: read -r file line target; do
    [ -n "$target" ] || continue
    rel="${file#"$src"/}"
    folder="${rel%%/*}"
    [ "$target" = "$folder" ] && continue
    if [ -z "${LAYERS[$target]+x}" ]; then
      [ -d "$src/$target" ] && fail "src/$rel:$line includes '$target', a folder outside the layer order"
      continue
    fi
    if [ "${LAYERS[$target]}" -ge "${LAYERS[$folder]}" ]; then
      fail "src/$rel:$line: '$folder' may not include '$target/' (only its own folder and lower layers)"
    fi
  done < <(grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "${checked[@]}" |
    sed -E 's/^(.*):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"/]+)\/.*/\1:\2:\3/' || true)

  ctype_files=()
  for file in "${checked[@]}"; do
    skip=0
    for allowed in "${LOCALE_CODE[@]}"; do
      [ "${file#"$src"/}" = "$allowed" ] && skip=1
    done
    [ "$skip" = 0 ] && ctype_files+=("$file")
  done
  if [ "${#ctype_files[@]}" -gt 0 ]; then
    while IFS=: read -r file line text; do
      fail "src/${file#"$src"/}:$line: locale-dependent byte class; use platform/AsciiText: $text"
    done < <(grep -nHP '#\s*include\s*<(cctype|ctype\.h)>|(?<![\w.>:])(?:std::|::)?(?:is(?:alnum|alpha|blank|cntrl|digit|graph|lower|print|punct|space|upper|xdigit)|to(?:lower|upper))\s*\(' "${ctype_files[@]}" || true)
  fi
fi

# The folders each library sees through its DEPS, its own included, against the order.
cmake_file="$src/CMakeLists.txt"
if [ -f "$cmake_file" ]; then
  declare -A SEES=()
  while read -r -a words; do
    name="${words[0]}"
    sees=" $name "
    in_deps=0
    for word in "${words[@]:1}"; do
      case "$word" in
        DEPS) in_deps=1 ;;
        EXCLUDE) in_deps=0 ;;
        qw_*) [ "$in_deps" = 1 ] && sees+="${SEES[${word#qw_}]:- ${word#qw_} }" ;;
      esac
    done
    SEES[$name]="$sees"
    if [ -z "${LAYERS[$name]+x}" ]; then
      fail "src/CMakeLists.txt: library folder '$name' has no place in the layer order"
      continue
    fi
    expected="" actual=""
    for folder in "${!LAYERS[@]}"; do
      if [ "$folder" = "$name" ] || [ "${LAYERS[$folder]}" -lt "${LAYERS[$name]}" ]; then
        expected+="$folder "
      fi
    done
    for folder in $sees; do actual+="$folder "; done
    expected="$(tr ' ' '\n' <<<"$expected" | sort -u | xargs)"
    actual="$(tr ' ' '\n' <<<"$actual" | sort -u | xargs)"
    if [ "$expected" != "$actual" ]; then
      fail "src/CMakeLists.txt: the DEPS of '$name' let it see [$actual], the layer order [$expected]"
    fi
  done < <(sed 's/#.*//' "$cmake_file" | tr '\n' ' ' | grep -oE 'qw_folder_library\([^)]*\)' |
    sed -E 's/^qw_folder_library\(//; s/\)$//')
fi

if [ "$failures" -gt 0 ]; then
  echo "check-layers: $failures problem(s)" >&2
  exit 1
fi
echo "check-layers: ok"
