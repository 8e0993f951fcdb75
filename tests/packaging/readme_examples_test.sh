#!/usr/bin/env bash
# The README's examples run as written: every indented block of the README
# whose first line starts with "$ " is run command by command, in order, in
# one empty folder, with the built pastiche-cli first on PATH, and what each
# command writes must be the lines shown under it. Standard output comes
# first, then standard error; a text that does not end with a line break is
# shown with one, and spaces at the ends of lines are not compared.
#
# usage: readme_examples_test.sh README PASTICHE-CLI
set -euo pipefail
readme=$(realpath "${1:?usage: readme_examples_test.sh README PASTICHE-CLI}")
cli=$(realpath "${2:?usage: readme_examples_test.sh README PASTICHE-CLI}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/work" "$scratch/bin"
ln -s "$cli" "$scratch/bin/pastiche-cli"

commands=0
failures=0
command=
expected=()
inExample=0
previousBlank=1

# check: runs $command and compares what it writes with $expected.
check() {
  [ -n "$command" ] || return 0
  commands=$((commands + 1))
  (cd "$scratch/work" && PATH="$scratch/bin:$PATH" bash -c "$command" >"$scratch/out" 2>"$scratch/err") || true
  {
    cat "$scratch/out"
    if [ -s "$scratch/out" ] && [ -n "$(tail -c 1 "$scratch/out")" ]; then echo; fi
    cat "$scratch/err"
  } | sed 's/[[:space:]]*$//' >"$scratch/actual"
  : >"$scratch/wanted"
  if [ ${#expected[@]} -gt 0 ]; then printf '%s\n' "${expected[@]}" | sed 's/[[:space:]]*$//' >"$scratch/wanted"; fi
  if ! cmp -s "$scratch/actual" "$scratch/wanted"; then
    failures=$((failures + 1))
    echo "README example: \$ $command" >&2
    diff -u --label shown --label written "$scratch/wanted" "$scratch/actual" >&2 || true
  fi
  command=
  expected=()
}

while IFS= read -r line || [ -n "$line" ]; do
  if ((inExample)); then
    if [[ $line == "    \$ "* ]]; then
      check
      command=${line#    \$ }
      continue
    elif [[ $line == "    "* ]]; then
      expected+=("${line#    }")
      continue
    fi
    check
    inExample=0
  fi
  if ((previousBlank)) && [[ $line == "    \$ "* ]]; then
    inExample=1
    command=${line#    \$ }
  fi
  [[ -z $line ]] && previousBlank=1 || previousBlank=0
done <"$readme"
((inExample)) && check

if ((commands == 0)); then
  echo "no examples found in $readme" >&2
  exit 1
fi
echo "$commands commands of the README's examples run, $failures of them wrote other lines than shown" >&2
((failures == 0))
