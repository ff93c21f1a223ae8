#!/usr/bin/env bash
# Local mode's start-up against its floor.
#
#   bench/local_startup_bench.sh [BUILD_DIR]     (default: build/release)
#
# Writes 200 synthetic reads of 100000 events each to /tmp/trellum-bench-local (once; no raw
# samples, which the event output does not read), then measures
#   - trellum -s l -m DIR -e mean: the time from start to its first event line on standard
#     output (the process is ended there), and its peak resident memory up to that line;
#   - bench/local_startup_floor DIR: opening each file and reading its Events table with
#     direct HDF5 calls, start to end, and its peak resident memory.
# Needs hyperfine and GNU time (/usr/bin/time).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/release}" && pwd)
trellum=$build/src/orvanta/trellum
floor=$build/bench/local_startup_floor
make_fast5=$build/tools/make_fast5/make_fast5
data=/tmp/trellum-bench-local
reads=200
events=100000

# Probe mode (used by the measurements below): run trellum and end it at its first event
# line. The first line that starts with a digit or a sign after the banners is an event mean.
if [ "${PROBE:-}" = 1 ]; then
    exec {out}< <(exec "$trellum" -s l -m "$data" -e mean 2>/dev/null)
    pid=$!
    while IFS= read -r line <&"$out"; do
        if [[ $line =~ ^-?[0-9] ]]; then
            break
        fi
    done
    kill "$pid" 2>/dev/null || true
    exec {out}<&-
    [[ ${line:-} =~ ^-?[0-9] ]]
    exit
fi

for f in "$trellum" "$floor" "$make_fast5"; do
    [ -x "$f" ] || { echo "missing $f: build trellum, local_startup_floor and make_fast5" >&2; exit 1; }
done
if [ "$(ls "$data" 2>/dev/null | wc -l)" != "$reads" ]; then
    rm -rf "$data"
    "$make_fast5" --out "$data" --reads "$reads" --events "$events" --samples-per-event 0 >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"  # trellum writes reads.dat in its working directory

echo "== time: trellum to its first event line, and the floor"
hyperfine --warmup 1 --runs 5 --export-markdown "$work/time.md" \
    -n "trellum -s l -e mean (to first event)" "PROBE=1 bash $top/bench/local_startup_bench.sh $build" \
    -n "floor: open + read Events x $reads" "$floor $data"
cat "$work/time.md"

# Peak memory. trellum writes its first event, pauses half a second and then meets the closed
# pipe, so its peak is that of its start-up plus one summary's reload.
echo "== peak resident memory"
/usr/bin/time -v -o "$work/trellum.time" "$trellum" -s l -m "$data" -e mean 2>/dev/null |
    grep -m1 -E '^-?[0-9]' >/dev/null || true
/usr/bin/time -v -o "$work/floor.time" "$floor" "$data" >/dev/null
for w in trellum floor; do
    printf '%-8s %s kB\n' "$w" "$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/$w.time")"
done
