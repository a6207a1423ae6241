#!/usr/bin/env bash
# Writes the tool's man page from its own help texts: help2man turns the
# top-level --help and --version into the page, each subcommand's --help
# becomes a part of its COMMANDS section, and SECTIONS (cridcalc.h2m) adds
# the description, exit status, files, examples and see-also.
#   make_manpage.sh HELP2MAN TOOL SECTIONS OUT
set -euo pipefail
help2man=$1 tool=$2 sections=$3 out=$4
# Called by its bare name, so that the usage lines name "cridcalc" and no
# folder of the build.
name=$(basename "$tool")
sections=$(cd "$(dirname "$sections")" && pwd)/$(basename "$sections")
PATH="$(cd "$(dirname "$tool")" && pwd):$PATH"
export PATH

include=$(mktemp)
trap 'rm -f "$include"' EXIT
subcommands=$("$name" --help | sed -n '/^Subcommands:$/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
here=$(cd "$(dirname "$0")" && pwd)
{
  echo '[COMMANDS]'
  for sub in $subcommands; do
    echo ".SS $name $sub"
    "$name" "$sub" --help | perl "$here/help_to_roff.pl"
  done
  cat "$sections"
} >"$include"
"$help2man" --no-info --section 1 --name "fit the ramps of FITS exposures with the CRIDCALC step" \
  --include "$include" --output "$out" "$name"
