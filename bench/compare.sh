#!/usr/bin/env bash
# Whole-process timings of pastiche-cli on the English corpus, side by side
# with one `wc -w` over the same file in the same run.
#
# usage: bench/compare.sh [CLI] [RUNS]
#   CLI   the pastiche-cli binary (default build/release/tools/pastiche-cli)
#   RUNS  runs per measurement, the median is shown (default 5)
#   BASELINE=OTHER-CLI in the environment also times the generation of
#   OTHER-CLI at depth 3, runs of the two alternated, for a before and after.
# The corpora are built once into $PASTICHE_CORPUS_DIR (default
# ~/.cache/pastiche-corpus) by bench/build-corpus.sh.
#
# The last rows put the UTF-8 corpus read as UTF-8 (the default, auto) beside
# the same file forced through --encoding cp1250, runs taken in turn.
#
# Every time is printed as a ratio to `wc -w`; peak memory (maximum resident
# set of the whole process) is divided by the number of trie nodes that
# --stats reports. Generation is the difference between a run with
# --length 1000000 and the one without, at depth 3 and at depth 100; the
# last lines compare the deep model with the shallow ones. Every run uses
# one thread, except the rows of every depth on 1, 2, 4 and all threads.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cli=${1:-$root/build/release/tools/pastiche-cli}
runs=${2:-5}
corpusDir=${PASTICHE_CORPUS_DIR:-$HOME/.cache/pastiche-corpus}
builder=$here/build-corpus.sh
file=$corpusDir/en-docs.txt
if [ ! -s "$file" ]; then bash "$builder" "$corpusDir" >/dev/null; fi
[ -x "$cli" ] || { echo "compare.sh: no pastiche-cli at $cli (build the release preset first)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# measureOnce COMMAND...: runs the command once; sets WALL (seconds) and KB
# (maximum resident set), and leaves its output in $tmp/out.
measureOnce() {
  /usr/bin/time -v -o "$tmp/time" "$@" >"${OUT:-$tmp/out}" 2>/dev/null
  WALL=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$tmp/time" |
    awk -F: '{ s = 0; for (k = 1; k <= NF; ++k) s = s * 60 + $k; print s }')
  KB=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$tmp/time")
}

# measure NAME COMMAND...: runs the command $runs times; sets SECONDS_MED and
# KB_MED (medians of wall time and of maximum resident set).
measure() {
  local times=() kbs=()
  for ((i = 0; i < runs; ++i)); do
    measureOnce "$@"
    times+=("$WALL")
    kbs+=("$KB")
  done
  SECONDS_MED=$(printf '%s\n' "${times[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
  KB_MED=$(printf '%s\n' "${kbs[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
}

# generationTime COMMAND...: runs the command $runs times without and with
# --length 1000000 --seed 1 (and $GEN_EXTRA), in turn; sets GEN_MED (the
# median of the differences), GEN_SPREAD (their largest less their smallest)
# and, for the runs with --length, SECONDS_MED and KB_MED.
generationTime() {
  local diffs=() times=() kbs=()
  for ((i = 0; i < runs; ++i)); do
    measureOnce "$@"
    local without=$WALL
    # shellcheck disable=SC2086
    measureOnce "$@" --length 1000000 --seed 1 ${GEN_EXTRA:-}
    diffs+=("$(echo "$WALL - $without" | bc -l)")
    times+=("$WALL")
    kbs+=("$KB")
  done
  GEN_MED=$(printf '%s\n' "${diffs[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
  GEN_SPREAD=$(printf '%s\n' "${diffs[@]}" | sort -g | sed -n '1p;$p' | paste -sd' ' | awk '{ print $2 - $1 }')
  SECONDS_MED=$(printf '%s\n' "${times[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
  KB_MED=$(printf '%s\n' "${kbs[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
}

nodesOf() { grep -o '"nodes_per_level": \[[^]]*\]' "$1" | grep -o '[0-9][0-9]*' | awk '{ s += $1 } END { print s + 0 }'; }

echo "corpus: $file ($(stat -c %s "$file") bytes), median of $runs runs"
measure wc -w "$file"
wc=$SECONDS_MED
printf '%-36s %8s %8s %10s %12s %10s\n' "command" "seconds" "x wc -w" "peak MiB" "trie nodes" "B/node"
printf '%-36s %8.3f %8.2f %10.1f %12s %10s\n' "wc -w" "$wc" 1 "$(echo "$KB_MED / 1024" | bc -l)" "-" "-"

row() {
  local label=$1 seconds=$2 kb=$3 nodes=$4
  printf '%-36s %8.3f %8.2f %10.1f %12s %10.1f\n' "$label" "$seconds" "$(echo "$seconds / $wc" | bc -l)" \
    "$(echo "$kb / 1024" | bc -l)" "$nodes" "$(echo "$kb * 1024 / $nodes" | bc -l)"
}

# The goals are for one thread; the speed-up of more threads follows.
declare -A analysis peak nodesAt
for depth in 1 3 5 20 100; do
  measure "$cli" "$file" --depth "$depth" --stats --threads 1
  nodes=$(nodesOf "$tmp/out")
  row "pastiche-cli --depth $depth --stats" "$SECONDS_MED" "$KB_MED" "$nodes"
  analysis[$depth]=$SECONDS_MED
  peak[$depth]=$KB_MED
  nodesAt[$depth]=$nodes
done

# Generation is the difference between runs with and without --length, taken
# pair by pair so that the machine's drift between them counts less.
declare -A generation
for depth in 3 100; do
  generationTime "$cli" "$file" --depth "$depth" --stats --threads 1
  generation[$depth]=$GEN_MED
  row "  ... --depth $depth --length 1000000 --seed 1" "$SECONDS_MED" "$KB_MED" "${nodesAt[$depth]}"
  if [ "$(echo "$GEN_MED * 2 < $GEN_SPREAD" | bc -l)" = 1 ]; then
    # The differences scatter more than they measure.
    printf '%-36s %8s %8s   (median %.3f s, but the pairs spread over %.3f s)\n' \
      "generation of 1000000 tokens, depth $depth" "-" "-" "$GEN_MED" "$GEN_SPREAD"
  else
    printf '%-36s %8.3f %8.2f\n' "generation of 1000000 tokens, depth $depth" "$GEN_MED" \
      "$(echo "$GEN_MED / $wc" | bc -l)"
  fi
done

# Generation with --backoff on a deep model, which walks into the end of the
# file now and then and goes on from shorter contexts, against depth 3.
GEN_EXTRA=--backoff generationTime "$cli" "$file" --depth 50 --stats --threads 1
if [ "$(echo "$GEN_MED * 2 < $GEN_SPREAD" | bc -l)" = 1 ]; then
  # The deep analysis scatters more than the generation takes; the
  # StreamedGeneration benchmark times it alone.
  printf '%-36s %8s %8s   (median %.3f s, but the pairs spread over %.3f s; see StreamedGeneration/50/1)\n' \
    "generation, depth 50 --backoff" "-" "-" "$GEN_MED" "$GEN_SPREAD"
else
  printf '%-36s %8.3f %8.2f   %.2fx the time of depth 3 (median %.3f s)\n' \
    "generation, depth 50 --backoff" "$GEN_MED" "$(echo "$GEN_MED / $wc" | bc -l)" \
    "$(echo "$GEN_MED / ${generation[3]}" | bc -l)" "${generation[3]}"
fi

# The text is streamed: a text of 100,000,000 tokens adds next to nothing to
# the analysis's own peak memory.
OUT=/dev/null measure "$cli" "$file" --depth 3 --threads 1 --length 100000000 --seed 1
printf '%-36s %8.3f %8s %10.1f   %+.1f MiB over the analysis alone\n' "  ... --depth 3 --length 100000000" \
  "$SECONDS_MED" "-" "$(echo "$KB_MED / 1024" | bc -l)" "$(echo "($KB_MED - ${peak[3]}) / 1024" | bc -l)"

# The copy index and the copy limit. Building the index is the difference
# between runs with --copy-report and without (the same short text), taken
# in turn, against the analysis of depth 5; its memory is the peak that
# --copy-report adds at depth 1, where the analysis itself holds little,
# per token of the file.
pairedDifference() {  # COMMAND_A -- COMMAND_B: sets DIFF_MED and KB_A, KB_B (medians)
  local a=() b=() diffs=() kbA=() kbB=() arg
  for arg in "$@"; do shift; [ "$arg" = -- ] && break; a+=("$arg"); done
  b=("$@")
  for ((i = 0; i < runs; ++i)); do
    measureOnce "${a[@]}"
    local first=$WALL
    kbA+=("$KB")
    measureOnce "${b[@]}"
    kbB+=("$KB")
    diffs+=("$(echo "$WALL - $first" | bc -l)")
  done
  DIFF_MED=$(printf '%s\n' "${diffs[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
  KB_A=$(printf '%s\n' "${kbA[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
  KB_B=$(printf '%s\n' "${kbB[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
}
echo
short=(--length 5 --seed 1 --threads 1)
pairedDifference "$cli" "$file" --depth 5 "${short[@]}" -- "$cli" "$file" --depth 5 "${short[@]}" --copy-report
printf '%-36s %8.3f %8.2f   %.2fx the analysis of depth 5 (%.3f s)\n' "building the copy index" "$DIFF_MED" \
  "$(echo "$DIFF_MED / $wc" | bc -l)" "$(echo "$DIFF_MED / ${analysis[5]}" | bc -l)" "${analysis[5]}"
tokens=$(grep -o '"tokens": [0-9]*' <("$cli" "$file" --depth 1 --stats --threads 1) | grep -o '[0-9]*$')
pairedDifference "$cli" "$file" --depth 1 "${short[@]}" -- "$cli" "$file" --depth 1 "${short[@]}" --copy-report
printf '%-36s %8s %8s %10.1f   %.1f bytes per token of the file (%d tokens)\n' "  ... its peak over depth 1's" "-" "-" \
  "$(echo "($KB_B - $KB_A) / 1024" | bc -l)" "$(echo "($KB_B - $KB_A) * 1024 / $tokens" | bc -l)" "$tokens"
# Generation under --max-copy 12 at depth 8 against the same without it.
# Whole runs at this depth scatter by more than the text takes, so the
# generation alone is timed, by the CopyLimitedGeneration benchmark of the
# build's pastiche_bench (medians of 3).
bench=""
for b in "$(dirname "$cli")/../bench/pastiche_bench" "$root/build/release/bench/pastiche_bench" \
  "$root/build/bench/bench/pastiche_bench"; do
  if [ -x "$b" ]; then bench=$b; break; fi
done
if [ -n "$bench" ]; then
  PASTICHE_CORPUS_DIR=$corpusDir "$bench" --benchmark_filter=CopyLimitedGeneration --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv >"$tmp/copybench" 2>/dev/null
  medianMs() { grep "^\"CopyLimitedGeneration/8/$1_median\"" "$tmp/copybench" | cut -d, -f3; }
  plain8=$(echo "$(medianMs 0) / 1000" | bc -l)
  limited8=$(echo "$(medianMs 12) / 1000" | bc -l)
  printf '%-36s %8.3f %8.2f\n' "generation of 1000000 tokens, depth 8" "$plain8" "$(echo "$plain8 / $wc" | bc -l)"
  printf '%-36s %8.3f %8.2f   %.2fx the time without it\n' "  ... with --max-copy 12" "$limited8" \
    "$(echo "$limited8 / $wc" | bc -l)" "$(echo "$limited8 / $plain8" | bc -l)"
else
  echo "generation with --max-copy 12: no pastiche_bench beside $cli (configure with -DPASTICHE_BUILD_BENCH=ON)"
fi

# Whole sentences (--unit sentence, 10,000 of them) at depth 5, with and
# without --max-copy 12: words of the units written per second, timed apart
# from the analysis, the start table and the copy index by the
# UnitGeneration benchmark (medians of 3). markovify's make_sentence() with
# its copy check, state size 2, draws about 940 words a second on this
# corpus; the goals are 100,000 with the limit and 1,000,000 without.
if [ -n "$bench" ]; then
  PASTICHE_CORPUS=$file "$bench" --benchmark_filter=UnitGeneration --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv >"$tmp/unitbench" 2>/dev/null
  # The counters follow the fixed columns; words_per_second is named in the header.
  unitRate() {  # LIMIT COUNTER
    awk -F, -v name="\"UnitGeneration/5/$1_median\"" -v counter="\"$2\"" '
      NR == 1 { for (i = 1; i <= NF; ++i) if ($i == counter) col = i }
      $1 == name { printf "%.0f", $col }' "$tmp/unitbench"
  }
  printf '%-36s %10s words/s, %10s by wc -w (goal 1000000)\n' "sentences, depth 5" \
    "$(unitRate 0 words_per_second)" "$(unitRate 0 wc_words_per_second)"
  printf '%-36s %10s words/s, %10s by wc -w (goal 100000; markovify about 940)\n' "  ... with --max-copy 12" \
    "$(unitRate 12 words_per_second)" "$(unitRate 12 wc_words_per_second)"
fi
# Debian's dadadodo, a sentence generator of word pairs, from its compiled
# data of the same file: 20 sentences, less the time to load the data and
# write one, in words by wc -w (of the last run).
if command -v dadadodo >/dev/null; then
  dadadodo -o "$tmp/dada" "$file" >/dev/null 2>&1
  measure dadadodo -l "$tmp/dada" -c 1
  one=$SECONDS_MED
  measure dadadodo -l "$tmp/dada" -c 20
  words=$(wc -w <"$tmp/out")
  printf '%-36s %10.0f words/s by wc -w\n' "dadadodo, 20 sentences" "$(echo "$words / ($SECONDS_MED - $one)" | bc -l)"
fi

# Saved models: the analysis on all threads, with and without --save; the
# file against the analysis's peak memory; generation of 1,000,000 tokens
# from the model alone; and the time and peak memory of a text of 1,000
# tokens from it (whose time is mostly the check of the file), beside the
# same from the model of the corpus's first megabyte.
if ! "$cli" --help | grep -q -- --save; then
  echo
  echo "saved models: $cli has no --save"
else
echo
echo "saved models, median of $runs runs (the analysis on all threads)"
head -c 1000000 "$file" >"$tmp/first-mb.txt"
printf '%-7s %9s %9s %9s %9s %11s %10s %11s %10s
' "depth" "analysis" "+ save" "file MiB" "peak MiB" \
  "-n 1000000" "-n 1000" "1 MB model" "1000: MiB"
for depth in 3 5 20 100; do
  measure "$cli" "$file" --depth "$depth" --stats
  analysisAll=$SECONDS_MED
  peakAll=$KB_MED
  measure "$cli" "$file" --depth "$depth" --save "$tmp/model"
  saving=$SECONDS_MED
  size=$(stat -c %s "$tmp/model")
  OUT=/dev/null measure "$cli" --model "$tmp/model" --length 1000000 --seed 1
  million=$SECONDS_MED
  OUT=/dev/null measure "$cli" --model "$tmp/model" --length 1000 --seed 1
  thousand=$SECONDS_MED
  thousandKb=$KB_MED
  "$cli" "$tmp/first-mb.txt" --depth "$depth" --save "$tmp/small.model"
  OUT=/dev/null measure "$cli" --model "$tmp/small.model" --length 1000 --seed 1
  printf '%-7s %9.3f %9.3f %9.1f %9.1f %11.3f %10.3f %11.3f %10.1f\n' "$depth" "$analysisAll" "$saving" \
    "$(echo "$size / 1048576" | bc -l)" "$(echo "$peakAll / 1024" | bc -l)" "$million" "$thousand" \
    "$SECONDS_MED" "$(echo "$thousandKb / 1024" | bc -l)"
done
rm -f "$tmp/model" "$tmp/small.model"
fi

# Pieces: the text read in 4 pieces side by side, then merged with --save,
# against one analysis with --save (both on all threads), and the same by
# cluster/pastiche-cluster on a local Dask cluster of 4 workers (its start
# included). The models must be the same file.
if "$cli" --help | grep -q -- --piece; then
  echo
  echo "pieces, median of $runs runs (4 pieces side by side, then the merge; peak: the largest process)"
  cat >"$tmp/pieces.sh" <<PIECES
#!/bin/sh
set -e
for i in 1 2 3 4; do "$cli" "$file" --depth "\$1" --piece "\$i/4" --save "$tmp/piece.\$i" & done
wait
"$cli" --merge "$tmp/piece.1" "$tmp/piece.2" "$tmp/piece.3" "$tmp/piece.4" --save "$tmp/merged.model"
PIECES
  chmod +x "$tmp/pieces.sh"
  cluster=$root/cluster/pastiche-cluster
  hasDask=no
  /usr/bin/python3 -c 'import distributed' 2>/dev/null && hasDask=yes
  printf '%-7s %9s %9s %9s %9s %11s\n' "depth" "analysis" "peak MiB" "pieces" "peak MiB" "4 workers"
  for depth in 3 5 20; do
    measure "$cli" "$file" --depth "$depth" --save "$tmp/whole.model"
    whole=$SECONDS_MED
    wholeKb=$KB_MED
    measure "$tmp/pieces.sh" "$depth"
    cmp -s "$tmp/whole.model" "$tmp/merged.model" || { echo "compare.sh: the merged model differs" >&2; exit 1; }
    pieces=$SECONDS_MED
    piecesKb=$KB_MED
    workers=-
    if [ "$hasDask" = yes ]; then
      measure "$cluster" "$file" -d "$depth" --save "$tmp/cluster.model" --workers 4 --cli "$cli"
      cmp -s "$tmp/whole.model" "$tmp/cluster.model" || { echo "compare.sh: the cluster's model differs" >&2; exit 1; }
      workers=$(printf '%.3f' "$SECONDS_MED")
    fi
    printf '%-7s %9.3f %9.1f %9.3f %9.1f %11s\n' "$depth" "$whole" "$(echo "$wholeKb / 1024" | bc -l)" "$pieces" \
      "$(echo "$piecesKb / 1024" | bc -l)" "$workers"
  done
  rm -f "$tmp"/piece.* "$tmp"/*.model
fi

# Beyond memory: the analysis with --save under --memory a quarter of the
# peak of the analysis in memory, counted on disk, against the analysis in
# memory, on all threads. The models must be the same file. DISK_DEPTHS
# chooses the depths (default "3 5 8 20"; "3 5" for a build from before
# deep models went to disk).
if "$cli" --help | grep -q -- --memory; then
  echo
  echo "beyond memory, median of $runs runs (--memory a quarter of the peak in memory)"
  printf '%-7s %9s %9s %9s %9s %9s %7s\n' "depth" "analysis" "peak MiB" "--memory" "on disk" "peak MiB" "ratio"
  for depth in ${DISK_DEPTHS:-3 5 8 20}; do
    measure "$cli" "$file" --depth "$depth" --save "$tmp/whole.model"
    whole=$SECONDS_MED
    wholeKb=$KB_MED
    limit=$((wholeKb / 4))K
    measure "$cli" "$file" --depth "$depth" --save "$tmp/disk.model" --memory "$limit" --temp "$tmp"
    cmp -s "$tmp/whole.model" "$tmp/disk.model" || { echo "compare.sh: the model counted on disk differs" >&2; exit 1; }
    printf '%-7s %9.3f %9.1f %9s %9.3f %9.1f %7.2f\n' "$depth" "$whole" "$(echo "$wholeKb / 1024" | bc -l)" \
      "$limit" "$SECONDS_MED" "$(echo "$KB_MED / 1024" | bc -l)" "$(echo "$SECONDS_MED / $whole" | bc -l)"
  done
  rm -f "$tmp"/*.model
fi

# Before and after: the same generation by another binary, runs alternated,
# 2 * RUNS + 1 pairs. Both must build the same model: where this binary
# knows --encoding, it reads the corpus by the byte rules, as a binary from
# before UTF-8 support does.
if [ -n "${BASELINE:-}" ]; then
  ownArgs=()
  if "$cli" --help | grep -q -- --encoding && ! "$BASELINE" --help | grep -q -- --encoding; then
    ownArgs=(--encoding cp1250)
  fi
  ours=() theirs=()
  pairs=$((2 * runs + 1))
  savedRuns=$runs
  runs=1
  for ((r = 0; r < pairs; ++r)); do
    generationTime "$cli" "$file" --depth 3 --stats --threads 1 "${ownArgs[@]}"
    ours+=("$GEN_MED")
    generationTime "$BASELINE" "$file" --depth 3 --stats --threads 1
    theirs+=("$GEN_MED")
  done
  runs=$savedRuns
  printf 'generation of 1000000 tokens, depth 3: %.3f s here, %.3f s by %s (medians of %d alternated pairs)\n' \
    "$(printf '%s\n' "${ours[@]}" | sort -g | sed -n "$(((pairs + 1) / 2))p")" \
    "$(printf '%s\n' "${theirs[@]}" | sort -g | sed -n "$(((pairs + 1) / 2))p")" "$BASELINE" "$pairs"
fi

cores=$(nproc)

# Every depth on more threads: the node layout's, then the edge layout's,
# on 1, 2, 4 and all threads, each with its peak memory and its speed-up
# over one thread. DEEP_DEPTHS and DEEP_THREADS narrow it.
echo
for depth in ${DEEP_DEPTHS:-1 2 3 4 5 6 7 8 20 50 100}; do
  one=
  for threads in ${DEEP_THREADS:-1 2 4 $cores}; do
    measure "$cli" "$file" --depth "$depth" --stats --threads "$threads"
    [ -n "$one" ] || one=$SECONDS_MED
    printf '%-36s %8.3f %8.2f %10.1f   speed-up %.2fx\n' "pastiche-cli --depth $depth --threads $threads" \
      "$SECONDS_MED" "$(echo "$SECONDS_MED / $wc" | bc -l)" "$(echo "$KB_MED / 1024" | bc -l)" \
      "$(echo "$one / $SECONDS_MED" | bc -l)"
  done
done

echo
printf 'depth 100 against depth 5: peak memory %.2fx, analysis time %.2fx\n' \
  "$(echo "${peak[100]} / ${peak[5]}" | bc -l)" "$(echo "${analysis[100]} / ${analysis[5]}" | bc -l)"
# At depth 100 the generation takes less than the spread of the analysis
# between runs, so its difference may not be shown; the Generation benchmark
# (build/bench/bench/pastiche_bench) times it alone.
echo "generation alone, tokens per second: build/bench/bench/pastiche_bench --benchmark_filter=Generation"

# The UTF-8 corpus as UTF-8 against the same file by the byte rules, one
# thread, the two runs taken in turn so that the machine's drift hits both.
utf8File=$corpusDir/utf8-man.txt
if [ ! -s "$utf8File" ]; then bash "$builder" "$corpusDir" >/dev/null || true; fi
if [ -s "$utf8File" ]; then
  echo
  echo "UTF-8 corpus: $utf8File ($(stat -c %s "$utf8File") bytes), median of $runs runs, taken in turn"
  printf '%-36s %8s %8s %8s
' "depth" "utf-8" "cp1250" "ratio"
  for depth in 1 3 5; do
    utf8Times=() cpTimes=()
    for ((i = 0; i < runs; ++i)); do
      measureOnce "$cli" "$utf8File" --depth "$depth" --stats --threads 1
      grep -q '"encoding": "utf-8"' "$tmp/out" || { echo "compare.sh: $utf8File was not read as UTF-8" >&2; exit 1; }
      utf8Times+=("$WALL")
      measureOnce "$cli" "$utf8File" --depth "$depth" --stats --threads 1 --encoding cp1250
      cpTimes+=("$WALL")
    done
    u=$(printf '%s\n' "${utf8Times[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
    c=$(printf '%s\n' "${cpTimes[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
    printf '%-36s %8.3f %8.3f %8.2f\n' "--depth $depth --threads 1" "$u" "$c" "$(echo "$u / $c" | bc -l)"
  done
fi
