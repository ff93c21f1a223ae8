#!/usr/bin/env bash
# Writes one input set of the benchmarks (once) and prints its directory.
#
#   bench/bench_data.sh MAKE_FAST5 SET
#
# Every read is drawn with make_fast5 --vary: its own hairpin place, length and level, strand
# ranges, further islands and Events layout (column order, 32- or 64-bit means), so that no
# benchmark runs on one easy file. The sets live under $TRELLUM_BENCH_DATA (default
# /tmp/trellum-bench-data) and are kept between runs; a set is complete once its stamp
# SET.done-<version> exists next to it (a new version of the inputs writes the set again).
#   c10k, z10k    1000 reads x 10000 events, no raw samples
#   c100k, z100k  200 reads x 100000 events, no raw samples
#   cmix, zmix    240 reads: 40 each of 2000, 5000, 12000, 30000, 70000 and 100000 events,
#                 8 raw samples per event
# c: contiguous datasets; z: chunks of 8192 rows, gzip level 1, as instruments write them.
set -euo pipefail
make_fast5=$1
set=$2
root=${TRELLUM_BENCH_DATA:-/tmp/trellum-bench-data}
version=2
dir=$root/$set
stamp=$dir.done-$version
if [ -e "$stamp" ]; then
    echo "$dir"
    exit 0
fi
case $set in
    z*) storage=(--gzip 1) ;;
    c*) storage=() ;;
    *) echo "bench_data.sh: unknown set $set" >&2; exit 2 ;;
esac
rm -rf "$dir" "$dir".done*
mkdir -p "$dir"
run() { "$make_fast5" --out "$dir" --vary "${storage[@]}" "$@" >/dev/null; }
case ${set#?} in
    10k) run --reads 1000 --events 10000 --samples-per-event 0 ;;
    100k) run --reads 200 --events 100000 --samples-per-event 0 ;;
    mix)
        seed=1
        for events in 2000 5000 12000 30000 70000 100000; do
            run --reads 40 --events $events --samples-per-event 8 --seed $seed --prefix "e$events"
            seed=$((seed + 40))
        done
        ;;
    *) echo "bench_data.sh: unknown set $set" >&2; exit 2 ;;
esac
touch "$stamp"
echo "$dir"
