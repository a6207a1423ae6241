#!/usr/bin/env bash
# Writes the tool's man page from its own help texts: help2man turns the
# top-level --help and --version into the page, and each subcommand's --help
# becomes a part of its COMMANDS section.
#   make_manpage.sh HELP2MAN TOOL OUT
set -euo pipefail
help2man=$1 tool=$2 out=$3
# Called by its bare name, so that the usage lines name "cridcalc" and no
# folder of the build.
name=$(basename "$tool")
PATH="$(cd "$(dirname "$tool")" && pwd):$PATH"
export PATH

include=$(mktemp)
trap 'rm -f "$include"' EXIT
subcommands=$("$name" --help | sed -n '/^Subcommands:$/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
{
  echo '[COMMANDS]'
  for sub in $subcommands; do
    echo ".SS $name $sub"
    echo '.nf'
    # Backslashes and lines that start with a dot or quote are roff requests.
    "$name" "$sub" --help | sed -e 's/\\/\\e/g' -e "s/^[.']/\\\\\\&&/"
    echo '.fi'
  done
} >"$include"
"$help2man" --no-info --section 1 --name "fit the ramps of FITS exposures with the CRIDCALC step" \
  --include "$include" --output "$out" "$name"
