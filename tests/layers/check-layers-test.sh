#!/usr/bin/env bash
# scripts/check-layers.sh on small trees: the real one passes, each kind of offence fails
# and is named.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
check="$here/scripts/check-layers.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0

"$check" "$here/src" >/dev/null || { echo "FAIL: the source tree breaks its own layers"; status=1; }

# A tree that keeps the rules.
tree() {
  rm -rf "$work/src"
  mkdir -p "$work/src"/{platform,CommonQuaywise,service,datastore,sessions,gateway,portal,app}
  printf '#include "platform/A.h"\n#include <string>\n' >"$work/src/CommonQuaywise/B.cpp"
  printf '#include "service/S.h"\n#include "CommonQuaywise/B.h"\n' >"$work/src/datastore/D.cpp"
  printf '#include "sessions/X.h"\n#include "datastore/D.h"\n' >"$work/src/gateway/G.cpp"
  printf '#include "gateway/G.h"\n#include "portal/P.h"\n' >"$work/src/app/main.cpp"
  printf 'int f(char c) { return std::isalpha(c); }\n' >"$work/src/platform/FormatSettings.cpp"
  printf 'bool g(char c) { return ascii::IsAlpha(c) || ascii::ToUpper(c); }\n' >"$work/src/platform/AsciiText.cpp"
}

expect_ok() {
  if ! out="$("$check" "$work/src" 2>&1)"; then
    echo "FAIL: $1 was refused: $out"
    status=1
  fi
}
expect_refused() {  # what, text the report must hold
  if out="$("$check" "$work/src" 2>&1)"; then
    echo "FAIL: $1 passed"
    status=1
  elif ! grep -qF -- "$2" <<<"$out"; then
    echo "FAIL: $1: report lacks '$2': $out"
    status=1
  fi
}

tree
expect_ok "a tree that keeps the rules"

tree
printf '#include "sessions/SocketsManager.h"\n' >>"$work/src/datastore/D.cpp"
expect_refused "an include of a higher folder" "src/datastore/D.cpp:3: 'datastore' may not include 'sessions/'"

tree
printf '#include "datastore/D.h"\n' >"$work/src/service/S.cpp"
expect_refused "the shell including the data store" "'service' may not include 'datastore/'"

tree
printf '#include "portal/P.h"\n' >>"$work/src/gateway/G.cpp"
expect_refused "a peer including a peer" "'gateway' may not include 'portal/'"

tree
mkdir -p "$work/src/billing"
printf 'int x;\n' >"$work/src/billing/B.cpp"
expect_refused "a folder outside the order" "folder 'billing' has no place in the layer order"

tree
printf '#include <cctype>\n' >>"$work/src/datastore/D.cpp"
expect_refused "<cctype> in the data store" "src/datastore/D.cpp:3: locale-dependent byte class"

tree
printf 'char u(char c) { return static_cast<char>(std::toupper(c)); }\n' >>"$work/src/CommonQuaywise/B.cpp"
expect_refused "std::toupper" "src/CommonQuaywise/B.cpp:3: locale-dependent byte class"

tree
printf 'bool d(char c) { return isdigit(c); }\n' >>"$work/src/sessions/X.cpp"
expect_refused "a bare isdigit" "src/sessions/X.cpp:1: locale-dependent byte class"

# CMake's library DEPS: each folder sees exactly its own and the lower layers.
libraries() {  # the scheduler's DEPS, the gateway's DEPS
  cat >"$work/src/CMakeLists.txt" <<EOF
qw_folder_library(platform DEPS Threads::Threads
                  fmt::fmt)
qw_folder_library(CommonQuaywise DEPS qw_platform)
# qw_folder_library(service DEPS qw_platform) is a comment, not a library
qw_folder_library(service DEPS qw_CommonQuaywise)
qw_folder_library(datastore DEPS qw_service PkgConfig::SQLITE3)
qw_folder_library(sessions DEPS qw_datastore)
qw_folder_library(gateway DEPS $2)
qw_folder_library(portal DEPS qw_sessions)
qw_folder_library(aaa DEPS qw_sessions EXCLUDE Unused.cpp)
qw_folder_library(scheduler DEPS $1)
EOF
}

tree
libraries "qw_gateway qw_portal qw_aaa" qw_sessions
expect_ok "libraries that see their own and the lower layers"

tree
libraries qw_sessions qw_sessions
expect_refused "a library that does not see every lower layer" \
  "the DEPS of 'scheduler' let it see [CommonQuaywise datastore platform scheduler service sessions]"

tree
libraries "qw_gateway qw_portal qw_aaa" "qw_sessions qw_portal"
expect_refused "a library that sees its peer" \
  "the DEPS of 'gateway' let it see [CommonQuaywise datastore gateway platform portal service sessions]"

tree
libraries "qw_gateway qw_portal qw_aaa" qw_sessions
printf 'qw_folder_library(billing DEPS qw_sessions)\n' >>"$work/src/CMakeLists.txt"
expect_refused "a library outside the order" "library folder 'billing' has no place in the layer order"

[ "$status" = 0 ] && echo "check-layers-test: ok"
exit "$status"
