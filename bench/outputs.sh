#!/usr/bin/env bash
# Records what a pastiche-cli binary puts out, so that two builds can be
# compared byte for byte: for each corpus, small fixture, depth and thread
# count, the --stats line, a seeded text and the analysis's progress
# reports (read from the bar drawn on a pseudo-terminal); and for each
# corpus, fixture and depth a seeded text with --backoff, and one with
# --backoff and a start text.
#
# usage: bench/outputs.sh CLI OUTDIR [DEPTHS] [THREADS]
#   DEPTHS   default "1 2 3 4 5 6 7 8 20 100"
#   THREADS  default "1 3"
# Then: diff -r OLD NEW. The corpora are those that bench/build-corpus.sh
# builds into $PASTICHE_CORPUS_DIR (default ~/.cache/pastiche-corpus).
set -euo pipefail
cli=$(realpath "${1:?usage: outputs.sh CLI OUTDIR [DEPTHS] [THREADS]}")
out=${2:?usage: outputs.sh CLI OUTDIR [DEPTHS] [THREADS]}
depths=${3:-1 2 3 4 5 6 7 8 20 100}
threads=${4:-1 3}
here=$(cd "$(dirname "$0")" && pwd)
corpusDir=${PASTICHE_CORPUS_DIR:-$HOME/.cache/pastiche-corpus}
bash "$here/build-corpus.sh" "$corpusDir" >/dev/null
mkdir -p "$out"
out=$(realpath "$out")
fixtures=$(mktemp -d)
trap 'rm -rf "$fixtures"' EXIT

printf 'a b a' >"$fixtures/aba.txt"
printf 'the cat sat on the mat. THE END' >"$fixtures/end.txt"
printf 'ab cd\r\nx,y a_b\r\n\r\n' >"$fixtures/crlf.txt"
for i in $(seq 1 300); do printf 'one two three %d, ' "$((i % 7))"; done >"$fixtures/repeat.txt"

files=("$corpusDir/en-docs.txt" "$corpusDir/pl-cp1250.txt" "$corpusDir/utf8-man.txt"
  "$fixtures/aba.txt" "$fixtures/end.txt" "$fixtures/crlf.txt" "$fixtures/repeat.txt")
for file in "${files[@]}"; do
  [ -s "$file" ] || continue
  name=$(basename "$file" .txt)
  for d in $depths; do
    for t in $threads; do
      tag="$out/$name-d$d-t$t"
      # The bar goes to standard error only on a terminal: script gives it
      # one, and the percentages are read back from what it drew.
      script -qec "$(printf '%q ' "$cli" "$file" --depth "$d" --threads "$t" --stats --length 2000 --seed 7) >$(printf '%q' "$tag.out")" /dev/null \
        | tr '\r' '\n' | sed -n 's/^Analyzing .*\] *\([0-9][0-9]*\)%$/\1/p' | tr '\n' ' ' >"$tag.progress" || true
      echo "exit ${PIPESTATUS[0]}" >>"$tag.progress"
    done
    # A text that may back off to shorter contexts, and one from a start
    # text, on one thread (the texts are the same on every number).
    "$cli" "$file" --depth "$d" --threads 1 --length 2000 --seed 7 --backoff >"$out/$name-d$d.backoff" 2>&1 || true
    "$cli" "$file" --depth "$d" --threads 1 --length 2000 --seed 7 --backoff --start 'the' >"$out/$name-d$d.start" 2>&1 || true
  done
done
echo "outputs.sh: $(ls "$out" | wc -l) files in $out"
