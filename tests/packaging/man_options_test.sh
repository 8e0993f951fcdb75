#!/usr/bin/env bash
# The man page and --help agree: every option that `pastiche-cli --help`
# lists has an entry of its own under OPTIONS in the rendered man page, and
# every entry there is an option of --help. The version in the page's
# footer is the one --version prints.
#
# usage: man_options_test.sh PROGRAM MAN-PAGE   (pastiche-cli or pastiche-cluster)
set -euo pipefail
cli=${1:?usage: man_options_test.sh PASTICHE-CLI MAN-PAGE}
page=${2:?usage: man_options_test.sh PASTICHE-CLI MAN-PAGE}
command -v man >/dev/null || { echo "man is missing (apt-get install man-db)" >&2; exit 1; }

# --help: the first column of the lines under "Options:" (or argparse's
# "options:"), each name of it: "-d,--depth D" and "-d D, --depth D" give
# -d and --depth.
helpOptions=$("$cli" --help | awk '
  /^[Oo]ptions:/ { inOptions = 1; next }
  inOptions && /^[^ ]/ { inOptions = 0 }
  inOptions && /^  -/ {
    column = substr($0, 3); sub(/   *.*/, "", column)
    n = split(column, names, /[ ,]+/)
    for (k = 1; k <= n; ++k) if (names[k] ~ /^-/) print names[k]
  }' | sort -u)
[ -n "$helpOptions" ] || { echo "no options found in $cli --help" >&2; exit 1; }

# The man page as text: the tag lines of the OPTIONS section start at the
# indent of 7 with a dash ("-d, --depth D"); their names are the words that
# start with a dash before the first value.
rendered=$(LC_ALL=C MANWIDTH=120 man -P cat -l "$page" 2>/dev/null | col -bx)
manOptions=$(awk '
  /^OPTIONS/ { inOptions = 1; next }
  inOptions && /^[A-Z]/ { inOptions = 0 }
  inOptions && /^       -/ {
    n = split($0, words, /[ ,]+/)
    for (k = 1; k <= n; ++k) if (words[k] ~ /^-/) print words[k]
  }' <<<"$rendered" | sort -u)

status=0
missing=$(comm -23 <(echo "$helpOptions") <(echo "$manOptions"))
if [ -n "$missing" ]; then
  echo "options of --help without an entry under OPTIONS in $page:" $missing >&2
  echo "(add a .TP entry for each to its page in docs/man)" >&2
  status=1
fi
extra=$(comm -13 <(echo "$helpOptions") <(echo "$manOptions"))
if [ -n "$extra" ]; then
  echo "entries under OPTIONS in $page that --help does not list:" $extra >&2
  status=1
fi

version=$("$cli" --version | awk '{ print $2 }')
footer=$(tail -n 1 <<<"$rendered")
if ! grep -q "Pastiche $version " <<<"$footer"; then
  echo "the man page's footer '$footer' does not name the version $version" >&2
  status=1
fi
exit "$status"
