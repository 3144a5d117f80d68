#!/usr/bin/env python3
"""The JSON table of bench/README.md: ratios to RapidJSON in simulated cycles and timed.

    bench/cycles.sh > cycles.txt
    build-bench/bench/ZOKJsonBench --benchmark_repetitions=3 --benchmark_out=timed.json \\
        --benchmark_out_format=json
    bench/json_table.py cycles.txt timed.json[,timed2.json...] [before-cycles.txt before-timed.json]

Each ratio is RapidJSON's cost divided by Brannock's (above 1 is faster): simulated cycles per
iteration (instructions + 10 x L1 misses + 100 x LL misses), and CPU time per iteration, the
median over the repetitions of every run given. With a second pair of files, the ratios before
come first.
"""
import json
import statistics
import sys

DOCS = {"0": "commands", "1": "settings (20 KB)", "2": "1 MB document", "3": "50 MB numbers"}
WHAT = {
    "Read": "read every value by key, nested objects included",
    "Parse": "parse (whole)",
    "ReadTop": "read key by key (top level)",
    "ReadDoubles": "reader + `ReadDoubles`",
    "Elements": "parser + `Read<double>` per element",
    "Write": "write",
    "WriteToString": "write to a string",
    "RoundTrip": "parse, copy into a writer, write",
}
# Brannock writes members in key order: these texts have keys out of order, so it sorts them.
# Its reader keeps them in the order of the text (only walks go in key order): the read rows
# still show RapidJSON with the sort beside it.
SORTS = {("Read", "0"), ("Read", "1"), ("Read", "2"), ("Write", "0"), ("Write", "1"), ("Write", "2")}
WRITER_SORTS = {"Write"}


def label(pattern, doc, peer):
    what = WHAT.get(pattern, pattern)
    if (pattern, doc) not in SORTS:
        return what
    if pattern not in WRITER_SORTS:
        return what + (", RapidJSON sorting members" if peer != "RapidJSON" else "")
    return what + (", sorting members" if peer != "RapidJSON" else " (Brannock sorts members)")


def cycles(path):
    out = {}
    for line in open(path):
        parts = line.split()
        if len(parts) == 3:
            out[parts[0]] = float(parts[2])
    return out


def timed(paths):
    """The median CPU time of each row over every repetition of every run (files joined by ",")."""
    runs = {}
    for path in paths.split(","):
        for b in json.load(open(path))["benchmarks"]:
            if b.get("run_type") == "aggregate" or b.get("error_occurred"):
                continue
            name = "/".join(p for p in b["run_name"].split("/") if not p.startswith("iterations:"))
            runs.setdefault(name, []).append(b["cpu_time"])
    return {k: statistics.median(v) for k, v in runs.items()}


def ratio(table, ours, theirs):
    if ours in table and theirs in table and table[ours] > 0:
        return table[theirs] / table[ours]
    return None


def text(v):
    return "-" if v is None else "%.2f" % v


def main(args):
    now = (cycles(args[0]), timed(args[1]))
    before = (cycles(args[2]), timed(args[3])) if len(args) >= 4 else None
    rows = []
    for name in sorted(now[1], key=lambda n: list(now[1]).index(n)):
        lib, pattern, doc = name.split("/")
        if lib != "Brannock":
            continue
        peers = ["RapidJSON"] + (["RapidJSON+sort"] if (pattern, doc) in SORTS else [])
        for peer in peers:
            theirs = "%s/%s/%s" % (peer, pattern, doc)
            what = label(pattern, doc, peer)
            against = "RapidJSON + the same sort" if peer != "RapidJSON" else "RapidJSON"
            cells = []
            for t in ([before] if before else []) + [now]:
                cells += [text(ratio(t[0], name, theirs)), text(ratio(t[1], name, theirs))]
            rows.append("| %s | %s | %s | %s |" % (what, DOCS.get(doc, doc), against, " | ".join(cells)))
    head = "| workload | document | against |"
    rule = "|---|---|---|"
    if before:
        head += " cycles before | timed before |"
        rule += "---|---|"
    head += " cycles | timed |"
    rule += "---|---|"
    print("\n".join([head, rule] + rows))


if __name__ == "__main__":
    main(sys.argv[1:])
