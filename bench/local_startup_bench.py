#!/usr/bin/env python3
"""Local mode's time to its first value and peak memory, against the least-work floor.

    bench/local_startup_bench.py [--build DIR] [--rounds N] [--sets NAME,...]

For each input set (bench/bench_data.sh: reads written once with make_fast5 --vary):
  - trellum -s l -m SET -e mean, from its start to its first event line on standard output
    (it is ended there), and its peak resident memory up to then;
  - bench/local_startup_floor SET (bench/min_work.hpp), from its start to the same line,
    which it prints last, and its peak resident memory.
The first lines of the two must be equal, or the run stops. Every round runs both, in an
order that alternates from round to round, after one warm-up round. The report gives the
median and the spread (lowest to highest) of each side, the ratio of the medians and the
median of the rounds' own ratios.

Sets: c10k (1000 reads x 10000 events, contiguous Events), z10k (the same in chunks of 8192
rows, gzip level 1), c100k and z100k (200 reads x 100000 events).
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SETS = ["c10k", "z10k", "c100k", "z100k"]


def make_set(make_fast5, name):
    out = subprocess.run([os.path.join(TOP, "bench/bench_data.sh"), make_fast5, name],
                         check=True, stdout=subprocess.PIPE, text=True)
    return out.stdout.strip()


def first_value(cmd, cwd):
    """Runs cmd until its first line that is a number; returns (seconds, line, max RSS kB)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    line = None
    for raw in proc.stdout:
        text = raw.rstrip("\n")
        if text[:1].isdigit() or (text[:1] == "-" and text[1:2].isdigit()):
            line = text
            break
    elapsed = time.perf_counter() - start
    # Not proc.kill(): it polls first, and a child reaped there takes its usage with it.
    os.kill(proc.pid, signal.SIGKILL)
    proc.stdout.close()
    _, _, usage = os.wait4(proc.pid, 0)
    proc.returncode = 0
    if line is None:
        sys.exit("no value line from: " + " ".join(cmd))
    return elapsed, line, usage.ru_maxrss


def spread(xs):
    return "%.0f-%.0f" % (min(xs), max(xs))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(TOP, "build/release"))
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--sets", default=",".join(SETS))
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    trellum = os.path.join(build, "src/orvanta/trellum")
    floor = os.path.join(build, "bench/local_startup_floor")
    make_fast5 = os.path.join(build, "tools/make_fast5/make_fast5")
    for f in (trellum, floor, make_fast5):
        if not os.access(f, os.X_OK):
            sys.exit("missing %s: build trellum, local_startup_floor and make_fast5" % f)
    work = tempfile.mkdtemp(prefix="trellum-local-bench-")  # trellum writes reads.dat here
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    rows = []
    try:
        for name in args.sets.split(","):
            data = make_set(make_fast5, name)
            sides = {"trellum": [trellum, "-s", "l", "-m", data, "-e", "mean"],
                     "floor": [floor, data]}
            times = {k: [] for k in sides}
            rss = {k: [] for k in sides}
            ratios = []
            for r in range(args.rounds + 1):
                order = ["floor", "trellum"] if r % 2 == 0 else ["trellum", "floor"]
                got = {}
                for side in order:
                    got[side] = first_value(sides[side], work)
                if got["floor"][1] != got["trellum"][1]:
                    sys.exit("%s: first values differ: floor %s, trellum %s"
                             % (name, got["floor"][1], got["trellum"][1]))
                if r == 0:
                    continue  # warm-up
                for side in sides:
                    times[side].append(got[side][0] * 1000.0)
                    rss[side].append(got[side][2] / 1024.0)
                ratios.append(got["trellum"][0] / got["floor"][0])
            tm, fm = statistics.median(times["trellum"]), statistics.median(times["floor"])
            rm, rf = statistics.median(rss["trellum"]), statistics.median(rss["floor"])
            rows.append((name, tm, spread(times["trellum"]), fm, spread(times["floor"]), tm / fm,
                         statistics.median(ratios), min(ratios), max(ratios), rm, rf, rm / rf))
            print("%s done" % name, file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    print("rounds: %d (after one warm-up round)" % args.rounds)
    print()
    print("| set | trellum ms (spread) | floor ms (spread) | ratio of medians | median round ratio"
          " (range) | peak RSS trellum / floor MB | RSS ratio |")
    print("|---|---|---|---|---|---|---|")
    for (name, tm, ts, fm, fs, ratio, rmed, rmin, rmax, rt, rf, rr) in rows:
        print("| %s | %.0f (%s) | %.0f (%s) | %.2f | %.2f (%.2f-%.2f) | %.1f / %.1f | %.2f |"
              % (name, tm, ts, fm, fs, ratio, rmed, rmin, rmax, rt, rf, rr))


if __name__ == "__main__":
    main()
