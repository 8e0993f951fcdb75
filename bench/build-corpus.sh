#!/usr/bin/env bash
# Builds the corpora that bench/compare.sh, bench/outputs.sh, the benchmarks
# and one tokenizer test read, from the documentation of Debian packages
# (installed here when missing), into DIR:
#
#   en-docs.txt    English: the reStructuredText sources of Python's manual
#                  (python3.11-doc) and the Linux man pages (manpages,
#                  manpages-dev) rendered as text; about 30 MB, UTF-8
#   utf8-man.txt   the man pages of eight languages (German, Spanish,
#                  French, Japanese, Polish, Russian, Ukrainian, Chinese)
#                  rendered as UTF-8 text, page by page in turn, cut at a
#                  page's end after 32 MiB
#   pl-cp1250.txt  the Polish man pages rendered and converted to code page
#                  1250 (characters it lacks transliterated); about 6 MB
#   corpus-info.txt  the packages and versions each file came from
#
# Files already in DIR are kept, so that figures measured on them stay
# comparable; remove them to build anew.
#
# usage: bench/build-corpus.sh [DIR]
#   DIR defaults to $PASTICHE_CORPUS_DIR, or ~/.cache/pastiche-corpus.
set -euo pipefail
dir=${1:-${PASTICHE_CORPUS_DIR:-$HOME/.cache/pastiche-corpus}}
mkdir -p "$dir"
if [ -s "$dir/en-docs.txt" ] && [ -s "$dir/utf8-man.txt" ] && [ -s "$dir/pl-cp1250.txt" ]; then
  exit 0
fi

english=(python3.11-doc manpages manpages-dev)
languages=(de es fr ja pl ru uk zh)
packages=("${english[@]}" groff-base)
for language in "${languages[@]}"; do packages+=("manpages-$language"); done

# The packages, installed when missing (with sudo when not root).
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/../scripts/install-packages.sh" "${packages[@]}" >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export LC_ALL=C.UTF-8

# renderPages LIST OUT: renders every man page named in the file LIST (one
# path a line) as plain UTF-8 text, on several processes, and joins the
# pages into OUT in the order of LIST. Pages that only include another
# (.so) are left out, as their target is rendered on its own.
renderPages() {
  local list=$1 out=$2 pages=$tmp/pages
  rm -rf "$pages"
  mkdir -p "$pages"
  awk '{ printf "%06d %s\n", NR, $0 }' "$list" |
    xargs -P "$(nproc)" -L 200 bash -c '
      pages=$1; shift
      while [ $# -gt 0 ]; do
        n=$1 page=$2; shift 2
        source=$(zcat -f "$page")
        case $source in .so\ *) continue ;; esac
        # Line length 78, no hyphenation, no escape sequences.
        printf "%s\n" "$source" | groff -Kutf8 -t -man -Tutf8 -rLL=78n -rHY=0 -P-cbou \
          >"$pages/$n.txt" 2>/dev/null || rm -f "$pages/$n.txt"
      done' _ "$pages"
  find "$pages" -name '*.txt' | sort | xargs cat >"$out"
}

manPagesOf() { dpkg -L "$@" | grep -E '/man/([a-z_A-Z]+/)?man[0-9]/[^/]+$' | sort; }

# English.
find /usr/share/doc/python3.11/html/_sources -name '*.txt' | sort | xargs cat >"$tmp/python.txt"
manPagesOf manpages manpages-dev >"$tmp/en.list"
renderPages "$tmp/en.list" "$tmp/en-man.txt"
cat "$tmp/python.txt" "$tmp/en-man.txt" >"$tmp/en-docs.txt"

# Eight languages, page by page in turn (sorted by the page's name, then by
# its language), so that a cut keeps all of them.
for language in "${languages[@]}"; do manPagesOf "manpages-$language"; done |
  awk -F/ '{ print $NF "\t" $0 }' | sort | cut -f2 >"$tmp/utf8.list"
renderPages "$tmp/utf8.list" "$tmp/all-utf8.txt"
# Cut at the end of the first page that passes 32 MiB.
LC_ALL=C awk -v limit=33554432 '{ size += length($0) + 1; print; if (size >= limit && /^$/) exit }' \
  "$tmp/all-utf8.txt" >"$tmp/utf8-man.txt"
iconv -f UTF-8 -t UTF-8 "$tmp/utf8-man.txt" >/dev/null ||
  { echo "build-corpus.sh: the rendered pages are not valid UTF-8" >&2; exit 1; }

# Polish in code page 1250.
manPagesOf manpages-pl >"$tmp/pl.list"
renderPages "$tmp/pl.list" "$tmp/pl-utf8.txt"
iconv -f UTF-8 -t CP1250//TRANSLIT "$tmp/pl-utf8.txt" >"$tmp/pl-cp1250.txt"

{
  echo "Built by bench/build-corpus.sh on $(date -u +%Y-%m-%d) from:"
  dpkg-query -W -f='  ${Package} ${Version}\n' "${english[@]}" groff-base "${packages[@]:4}"
} >"$tmp/corpus-info.txt"

for name in en-docs.txt utf8-man.txt pl-cp1250.txt corpus-info.txt; do
  [ -s "$dir/$name" ] || mv "$tmp/$name" "$dir/$name"
done
ls -l "$dir" >&2
