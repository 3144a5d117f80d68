#!/usr/bin/env python3
"""The performance tables of bench/README.md from benchmark runs.

    prog --benchmark_out=run1.json --benchmark_out_format=json   (several runs, any programs)
    bench/table.py run*.json

Rows of one run are compared with each other (the two libraries alternate in a run);
each figure is the median over the runs, ratios in brackets give the range of the
per-run ratios. Ratios are Brannock's rate divided by the other library's.
"""
import json
import os
import statistics
import sys
from collections import defaultdict

PEERS = ("libzmq", "RapidJSON")
WHAT = {
    "ZOKInProcessBench": "two engines over the in-process channel, against libzmq inproc",
    "ZOKSocketBench": "two engines over loopback TCP, against libzmq tcp",
    "ZOKSharedMemoryBench": "an engine in each of two processes over shared memory, against libzmq ipc",
    "ZOKJsonBench": "JSON, against RapidJSON",
    "ZOKBrokeredBench": "two node processes brokered by the hypervisor, against libzmq ipc and tcp",
}
# The peer's transport for each of Brannock's brokered channels.
PEER_MODE = {"shm": "ipc", "socket": "tcp"}
CORPUS = {"0": "commands", "1": "settings", "2": "1 MB document", "3": "50 MB numbers"}


def rows_of(path):
    with open(path) as f:
        data = json.load(f)
    program = os.path.basename(data["context"]["executable"])
    rows = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            continue
        parts = [p for p in b["run_name"].split("/") if p not in ("real_time", "manual_time") and not p.startswith("iterations:")]
        lib, pattern, rest = parts[0], parts[1], parts[2:]
        mode = rest[0] if len(rest) == 2 else ""
        size = rest[-1] if rest else ""
        rows[(lib, pattern, mode, size)] = b
    return program, rows


def size_text(size):
    if not size:
        return ""
    n = int(size)
    if n >= 1 << 20 and n % (1 << 20) == 0:
        return "%d MiB" % (n >> 20)
    if n >= 1024 and n % 1024 == 0:
        return "%d KiB" % (n >> 10)
    return "%d B" % n


def rate_text(v):
    if v >= 1e6:
        return "%.2fM" % (v / 1e6)
    if v >= 1e3:
        return "%.1fk" % (v / 1e3)
    return "%.0f" % v


def num(v):
    if v >= 100:
        return "%.0f" % v
    if v >= 10:
        return "%.1f" % v
    if v >= 1:
        return "%.2f" % v
    return "%.3f" % v


def median(values):
    return statistics.median(values) if values else None


def ratio_text(values):
    m = median(values)
    if m is None:
        return "-"
    if len(values) > 1:
        return "%s (%s-%s)" % (num(m), num(min(values)), num(max(values)))
    return num(m)


def peer_key(runs, key):
    lib, pattern, mode, size = key
    if mode in PEER_MODE:
        mode = PEER_MODE[mode]
    elif mode not in ("", "plain"):
        return None
    for peer in PEERS:
        for k in ((peer, pattern, "", size), (peer, pattern, mode, size)):
            if any(k in r for r in runs):
                return k
    return None


def sparse_label(key):
    lib, size = key[0], key[3]
    if lib == "handoffs":
        return "%s bare hand-offs between threads (futex), nothing else" % size
    if size == "contexts":
        return "%s, an I/O thread per socket (a context each)" % lib
    return "/".join(p for p in (lib, key[2], size) if p)


def table(program, runs):
    keys = []
    for r in runs:
        for k in r:
            if k not in keys:
                keys.append(k)
    ours = [k for k in keys if k[0] == "Brannock"]

    def med(key, name):
        """The median of a counter over the runs that have it; key None is a row not run."""
        return median([r[key][name] for r in runs if key and key in r and name in r[key]])

    json_rows = program.endswith("JsonBench")
    rate = "bytes_per_second" if json_rows else "items_per_second"
    cpu = "cpu_us_per_doc" if json_rows else "cpu_us_per_msg"
    unit = "MB/s" if json_rows else "msg/s"
    out = ["#### `bench/%s`: %s (%d run%s)" % (program, WHAT.get(program, ""), len(runs), "" if len(runs) == 1 else "s"), ""]
    flow = [k for k in ours if k[1] in ("OneWay", "RoundTrip", "Read", "Write", "WriteToString")]
    if json_rows:
        flow = [k for k in ours]
    peer = None
    lines = []
    for k in flow:
        pk = peer_key(runs, k)
        if pk:
            peer = pk[0]
        mine = [r[k][rate] for r in runs if k in r]
        theirs = [r[pk][rate] for r in runs if pk and pk in r]
        ratios = [r[k][rate] / r[pk][rate] for r in runs if pk and k in r and pk in r]
        c_mine = median([r[k][cpu] for r in runs if k in r and cpu in r[k]])
        c_theirs = median([r[pk][cpu] for r in runs if pk and pk in r and cpu in r[pk]])
        scale = 1e6 if json_rows else 1
        what = CORPUS.get(k[3], k[3]) if json_rows else size_text(k[3])
        pattern = k[1] + (" " + k[2] if k[2] else "")
        lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
            pattern, what,
            (num if json_rows else rate_text)(median(mine) / scale) if mine else "-",
            (num if json_rows else rate_text)(median(theirs) / scale) if theirs else "-",
            ratio_text(ratios),
            num(c_mine) if c_mine is not None else "-",
            num(c_theirs) if c_theirs is not None else "-"))
    if lines:
        peer = peer or "peer"
        per = "doc" if json_rows else "msg"
        out.append("| pattern | size | Brannock %s | %s %s | ratio | CPU µs/%s Brannock | CPU µs/%s %s |" % (unit, peer, unit, per, per, peer))
        out.append("|---|---|---|---|---|---|---|")
        out += lines
        out.append("")
    rings = [k for k in keys if k[0] == "handoffs" and k[1] == "RoundTrip"]
    if rings:
        out.append("| bare hand-offs between threads (futex), rounds back to back | rounds/s | CPU µs/round |")
        out.append("|---|---|---|")
        for k in rings:
            out.append("| %s | %s | %s |" % (k[3], rate_text(med(k, "items_per_second")), num(med(k, "cpu_us_per_msg"))))
        out.append("")
    sparse = [k for k in ours if k[1].startswith("Sparse")]
    for k in sparse:
        pk = peer_key(runs, k)
        out.append("| one round trip every 2 ms (%s B) | p50 µs | p99 µs | CPU µs/request |" % k[1][len("Sparse"):])
        out.append("|---|---|---|---|")
        # Reference rows of the same pattern: the peer set up otherwise, bare hand-offs.
        others = [o for o in keys if o[1] == k[1] and o not in (k, pk)]
        for lib, key in [("Brannock", k), (pk[0] if pk else "peer", pk)] + [(sparse_label(o), o) for o in others]:
            if key:
                out.append("| %s | %s | %s | %s |" % (lib, num(med(key, "p50_us")), num(med(key, "p99_us")), num(med(key, "cpu_us_per_req"))))
        out.append("")
    for k in [k for k in ours if k[1] == "Idle"]:
        pk = peer_key(runs, k)
        out.append("| two connected peers, idle | CPU % of one core | context switches/s |")
        out.append("|---|---|---|")
        for lib, key in (("Brannock", k), (pk[0] if pk else "peer", pk)):
            if key:
                out.append("| %s | %s | %s |" % (lib, num(med(key, "cpu_pct")), num(med(key, "csw_per_s"))))
        out.append("")
    selects = [k for k in ours if k[1] == "SelectToConnected"]
    if selects:
        out.append("| Select to a connected handle | p50 µs | p99 µs | mean µs |")
        out.append("|---|---|---|---|")
        for k in selects:
            out.append("| %s | %s | %s | %s |" % (k[2] or k[3], num(med(k, "p50_us")), num(med(k, "p99_us")), num(med(k, "real_time"))))
        out.append("")
    for k in [k for k in ours if k[1].startswith("Register")]:
        out.append("| %s nodes connecting at once | nodes registered/s | CPU µs/node |" % k[1][len("Register"):])
        out.append("|---|---|---|")
        out.append("| Brannock | %s | %s |" % (rate_text(med(k, "nodes_per_s")), num(med(k, "cpu_us_per_node"))))
        out.append("")
    return "\n".join(out)


def main(paths):
    by_program = defaultdict(list)
    for p in paths:
        program, rows = rows_of(p)
        by_program[program].append(rows)
    order = ["ZOKInProcessBench", "ZOKSocketBench", "ZOKSharedMemoryBench", "ZOKBrokeredBench", "ZOKJsonBench"]
    for program in sorted(by_program, key=lambda p: (order.index(p) if p in order else len(order), p)):
        print(table(program, by_program[program]))


if __name__ == "__main__":
    main(sys.argv[1:])
