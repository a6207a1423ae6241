#!/usr/bin/env bash
# The man page as a Debian user reads it: every section man pages are
# expected to have, groff without a warning, defaults in words rather than
# the build machine's numbers, and option lines free of help-formatting
# debris.
#   manpage_test.sh PAGE
set -euo pipefail
page=$1
fail() { echo "manpage_test: $*" >&2; exit 1; }

sections=$(sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$page")
for wanted in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
  grep -qx "$wanted" <<<"$sections" || fail "no section $wanted (sections: $(tr '\n' ',' <<<"$sections"))"
done

warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warns: $warnings"

text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null)
grep -q -- '--jobs N' <<<"$text" || fail "no option line for --jobs"
grep -q 'default the usable processors' <<<"$text" || fail "--jobs does not give its default in words"
debris=$(grep -nE 'Excludes:|\{false\}|\{true\}|=[0-9.e+]+\b|:a number|INT in \[' <<<"$text" || true)
[ -z "$debris" ] || fail "option lines hold help-formatting debris: $debris"
echo "manpage_test: $page passed"
