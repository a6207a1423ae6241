#!/usr/bin/env bash
# Runs one GDL test headless, with the IDL_Message shim preloaded.
#   run_gdl_test.sh [--halts] [--no-shim] [--expect FILE] GDL SHIM IDL_PATH STATEMENT
# The test passes when GDL exits 0 and its output holds the test's closing
# line "NAME: N passed, 0 failed" and meets FILE: each of its lines "= TEXT"
# must be a line of the output exactly, each of its lines "1 TEXT" exactly
# one line of the output, no line may contain the TEXT of a line "! TEXT". With --halts the statement is meant to stop with an error
# message, so no closing line is looked for. --no-shim starts GDL without
# the shim, as a user who forgot it would.
set -uo pipefail
halts=0 preload=1 expect=/dev/null
while [ $# -gt 4 ]; do
  case $1 in
    --halts) halts=1; shift ;;
    --no-shim) preload=0; shift ;;
    --expect) expect=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
gdl=$1 shim=$2 path=$3 statement=$4
[ "$preload" -eq 1 ] || shim=
if ! [ -x "$gdl" ]; then
  echo "GDL not found ($gdl); install the Debian package gnudatalanguage (.ci/install-deps)" >&2
  exit 1
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# No display and no user startup file: the test must run the same anywhere.
env -u DISPLAY -u GDL_STARTUP -u IDL_STARTUP LD_PRELOAD="$shim" \
  "$gdl" -quiet -e "!QUIET = 1 & !PATH = '$path:' + !PATH & $statement" </dev/null >"$log" 2>&1
rc=$?
cat "$log"

failed=0
if [ "$rc" -ne 0 ]; then echo "gdl exited with $rc"; failed=1; fi
if [ "$halts" -eq 0 ] && ! grep -Eq '^[a-z_]+: [0-9]+ passed, 0 failed$' "$log"; then
  echo "no closing line 'NAME: N passed, 0 failed'"; failed=1
fi
while IFS= read -r rule; do
  text=${rule:2}
  case $rule in
    "= "*) grep -Fxq -- "$text" "$log" || { echo "missing line: [$text]"; failed=1; } ;;
    "1 "*) [ "$(grep -Fxc -- "$text" "$log")" -eq 1 ] || { echo "not exactly once: [$text]"; failed=1; } ;;
    "! "*) ! grep -Fq -- "$text" "$log" || { echo "unexpected text: [$text]"; failed=1; } ;;
  esac
done <"$expect"
exit "$failed"
