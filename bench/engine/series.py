#!/usr/bin/env python3
"""Sums up a series.sh file: per build the medians of its runs with little host steal, its
throughput as a share of the bare veth of the same iteration, and beside a base build the ratios
within each iteration, which hold up even when the host takes much of the machine.

    bench/engine/series.py OUT [--steal-below MS] [--base NAME]
"""
import argparse
import collections
import statistics as st


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--steal-below", type=float, default=1500, help="keep runs with less host steal (ms)")
    ap.add_argument("--base", help="build to pair the others with, iteration by iteration")
    a = ap.parse_args()
    runs = collections.defaultdict(dict)  # iteration -> name -> (gbit, cpu, steal)
    for line in open(a.out):
        f = line.split()
        if len(f) != 5:
            continue
        runs[f[0]][f[1]] = (float(f[2]), None if f[3] == "-" else float(f[3]), float(f[4]))
    names = sorted({n for it in runs.values() for n in it if n != "veth"})
    print("kept: runs with under %.0f ms of host steal" % a.steal_below)
    for name in ["veth"] + names:
        kept = [(it, r[name]) for it, r in runs.items() if name in r and r[name][2] < a.steal_below]
        if not kept:
            print("%-10s no run kept" % name)
            continue
        g = [r[0] for _, r in kept]
        line = "%-10s n=%3d  %6.2f Gbit/s [%.2f-%.2f]" % (name, len(kept), st.median(g), min(g), max(g))
        if name != "veth":
            line += "  %5.2f CPU-s/GB" % st.median(r[1] for _, r in kept)
            share = [r[0] / runs[it]["veth"][0] for it, r in kept
                     if "veth" in runs[it] and runs[it]["veth"][2] < a.steal_below and runs[it]["veth"][0] > 0]
            if share:
                line += "  of veth x%.2f (n=%d)" % (st.median(share), len(share))
        print(line)
    if not a.base:
        return
    print("paired with %s in the same iteration, all runs" % a.base)
    for name in names:
        if name == a.base:
            continue
        pairs = [(r[name], r[a.base]) for r in runs.values() if name in r and a.base in r and r[a.base][0] > 0]
        if not pairs:
            continue
        g = sorted(x[0] / b[0] for x, b in pairs)
        c = sorted(x[1] / b[1] for x, b in pairs if x[1] and b[1])
        print("%-10s n=%3d  Gbit/s x%.3f (quartiles %.3f-%.3f, %d above 1)  CPU-s/GB x%.3f (quartiles %.3f-%.3f)" % (
            name, len(pairs), st.median(g), g[len(g) // 4], g[3 * len(g) // 4], sum(x > 1 for x in g),
            st.median(c), c[len(c) // 4], c[3 * len(c) // 4]))


if __name__ == "__main__":
    main()
