#!/usr/bin/python3
"""The table of a client's store against etcd in bench/README.md, from runs of ZOKStoreBench.

    build-bench/bench/ZOKStoreBench --benchmark_filter='Etcd|Client|Replica|MasterGet|TwoMasters' \\
        --benchmark_out=run1.json --benchmark_out_format=json      (several runs)
    bench/store_table.py run*.json

Each figure is the median over the runs; ratios are computed within each run, etcd's latency
over the store's and the store's rate over etcd's (above 1 meets the goal), with their range in
brackets. CPU is microseconds per operation, this process's and the servers' (every process).
"""
import json
import statistics
import sys

READS = [("StoreReplicaGet", "replica get"), ("StoreMasterGet", "master get")]


def load(path):
    with open(path) as f:
        rows = json.load(f)["benchmarks"]
    return {r["name"].replace("/real_time", ""): r for r in rows if not r.get("error_occurred")}


def size_name(size):
    return "1 KiB" if size == "1024" else size + " B"


# The store's row, etcd's beside it, what they measure and what etcd does.
def pairs():
    for size in ("16", "1024"):
        for keys in ("1", "100"):
            for threads in ("1", "4"):
                yield ("StoreClientCommit/%s/%s/%s" % (keys, size, threads), "EtcdCommit/%s/%s/%s" % (keys, size, threads),
                       "commit of %s key%s, %s, %s thread%s" % (keys, "" if keys == "1" else "s", size_name(size),
                                                               threads, "" if threads == "1" else "s"),
                       "put" if keys == "1" else "txn of 100 puts")
    for size in ("16", "1024"):
        for keys in ("1", "100"):
            yield ("StoreTwoMastersCommit/%s/%s/1" % (keys, size), "EtcdThreeCommit/%s/%s/1" % (keys, size),
                   "commit of %s key%s, %s, confirmed by two masters" % (keys, "" if keys == "1" else "s",
                                                                        size_name(size)),
                   "three members, " + ("put" if keys == "1" else "txn of 100 puts"))
    for size in ("16", "1024"):
        for threads in ("1", "4"):
            for store, what in READS:
                yield ("%s/%s/%s" % (store, size, threads), "EtcdRange/%s/%s" % (size, threads),
                       "%s, %s, %s thread%s" % (what, size_name(size), threads, "" if threads == "1" else "s"),
                       "serializable range")


def fmt(value):
    if value >= 1e6:
        return "%.2fM" % (value / 1e6)
    if value >= 1e4:
        return "%.0fk" % (value / 1e3)
    if value >= 1e3:
        return "%.1fk" % (value / 1e3)
    if value >= 100:
        return "%.0f" % value
    return "%.2g" % value if value < 1 else "%.1f" % value


def ratio(values):
    return "%.2f [%.2f-%.2f]" % (statistics.median(values), min(values), max(values))


def main():
    runs = [load(p) for p in sys.argv[1:]]
    print("| row | etcd | p50 µs, store / etcd | p50 ratio | p99 µs, store / etcd | p99 ratio | "
          "store /s | etcd /s | rate ratio | CPU µs client + master | CPU µs client + etcd |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for store, etcd, what, peer in pairs():
        both = [(r[store], r[etcd]) for r in runs if store in r and etcd in r]
        if not both:
            continue
        med = lambda side, key: statistics.median(pair[side][key] for pair in both)
        print("| %s | %s | %s / %s | %s | %s / %s | %s | %s | %s | %s | %s + %s | %s + %s |" % (
            what, peer, fmt(med(0, "p50_us")), fmt(med(1, "p50_us")),
            ratio([e["p50_us"] / s["p50_us"] for s, e in both]), fmt(med(0, "p99_us")), fmt(med(1, "p99_us")),
            ratio([e["p99_us"] / s["p99_us"] for s, e in both]), fmt(med(0, "items_per_second")),
            fmt(med(1, "items_per_second")), ratio([s["items_per_second"] / e["items_per_second"] for s, e in both]),
            fmt(med(0, "cpu_us_client")), fmt(med(0, "cpu_us_server")), fmt(med(1, "cpu_us_client")),
            fmt(med(1, "cpu_us_server"))))


if __name__ == "__main__":
    main()
