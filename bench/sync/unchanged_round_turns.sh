#!/usr/bin/env bash
# Runs zt_unchanged_round_bench builds in turns and prints each one's medians
# (min-max) of every figure it printed:
#   bench/sync/unchanged_round_turns.sh TURNS KIND FILES BENCH [BASELINE...]
# Each turn runs every build once, starting one later than the turn before
# (A B C, B C A, ...), so that none always runs first. TASKSET=0,1 pins them.
set -euo pipefail
turns=$1 kind=$2 files=$3
shift 3
bins=("$@")
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for ((t = 0; t < turns; t++)); do
  for ((i = 0; i < ${#bins[@]}; i++)); do
    b=$(((t + i) % ${#bins[@]}))
    line=$(${TASKSET:+taskset -c "$TASKSET"} "${bins[$b]}" "$kind" "$files")
    echo "$b $line" >>"$out"
    echo "turn $t ${bins[$b]}: $line" >&2
  done
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((b = 0; b < ${#bins[@]}; b++)); do
  echo "${bins[$b]}:"
  # Every "name value" or "name=value" pair, in the order printed.
  grep "^$b " "$out" | sed 's/^[0-9]* [a-z0-9]* [0-9]*: //; s/[()]//g; s/=/ /g' |
    awk '{ for (i = 1; i < NF; i += 2) { k = $i; if (!(k in seen)) { seen[k] = ++n; order[n] = k } vals[k] = vals[k] " " $(i + 1) } }
         END { for (j = 1; j <= n; j++) { k = order[j]; c = split(vals[k], a, " ");
               for (x = 1; x <= c; x++) for (y = x + 1; y <= c; y++) if (a[y] + 0 < a[x] + 0) { s = a[x]; a[x] = a[y]; a[y] = s }
               med = c % 2 ? a[(c + 1) / 2] : (a[c / 2] + a[c / 2 + 1]) / 2;
               printf "  %s %s (%s-%s)\n", k, med, a[1], a[c] } }'
done
