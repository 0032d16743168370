#!/usr/bin/env python3
"""Times commands in pairs against a baseline and prints median ratios.

    paired.py RUNS OUT PLAN.json RESULTS.json

PLAN.json is a list of rows, each {"name", "cmd", "base", "goal", "note"}:
"cmd" and "base" are argument lists (no shell), each an object
{"argv": [...], "stdout": PATH or null}; "goal" is the largest ratio
that meets the row's goal, or null. Every run starts with no file at OUT
and after a sync, so that no run pays for another's output; the two
commands of a row alternate (base first in odd rounds, second in even
ones), and a row's ratio is the median of its rounds' ratios, so that a
noisy moment of the machine weighs on both sides of one round.
"""

import json
import os
import statistics
import subprocess
import sys
import time


def run_once(job, out):
    try:
        os.remove(out)
    except FileNotFoundError:
        pass
    os.sync()
    sink = open(job["stdout"] or os.devnull, "wb")
    try:
        start = time.perf_counter()
        child = subprocess.Popen(job["argv"], stdout=sink, stderr=subprocess.DEVNULL)
        child.wait()
        seconds = time.perf_counter() - start
    finally:
        sink.close()
    return seconds


def main():
    runs, out, plan_path, results_path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    with open(plan_path) as f:
        plan = json.load(f)
    results = []
    for row in plan:
        print(f"  {row['name']}", flush=True)
        ratios, times, base_times = [], [], []
        for i in range(runs):
            order = ("base", "cmd") if i % 2 == 0 else ("cmd", "base")
            got = {}
            for which in order:
                got[which] = run_once(row[which], out)
            ratios.append(got["cmd"] / got["base"])
            times.append(got["cmd"])
            base_times.append(got["base"])
        results.append({**row, "ratio": statistics.median(ratios), "ratio_min": min(ratios),
                        "ratio_max": max(ratios), "seconds": statistics.median(times),
                        "base_seconds": statistics.median(base_times)})
    try:
        os.remove(out)
    except FileNotFoundError:
        pass
    with open(results_path, "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
