#!/usr/bin/env python3
"""Turns the raw results of bench/run.sh into one table, ours against the peer.

Usage: report.py RESULTS_DIR OURS_NAME PEER_NAME

RESULTS_DIR holds
  cells.tsv       cell id, label, comma-separated metrics (rps, p50, p99, mibps, cpu)
  wrk/CELL/SERVER.ROUND.txt   raw wrk --latency output
  wrk/CELL/SERVER.ROUND.cpu   server CPU seconds before and after that run
  resources.tsv   metric, server, value (one line per sample; medians are taken)
  strace.SERVER.txt           strace -c summary, with its request count in
  strace.SERVER.count
"""
import os
import re
import statistics
import sys

SERVERS = ("ours", "peer")
UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0, "h": 3600.0}
SIZES = {"B": 1, "KB": 1024, "MB": 1024 ** 2, "GB": 1024 ** 3, "TB": 1024 ** 4}

METRICS = {  # name: (label, unit, better, formatter)
    "rps": ("requests/s", "", "higher", lambda v: f"{v:,.0f}"),
    "p50": ("p50 latency", "ms", "lower", lambda v: f"{v * 1e3:.3f}"),
    "p99": ("p99 latency", "ms", "lower", lambda v: f"{v * 1e3:.3f}"),
    "mibps": ("transfer", "MiB/s", "higher", lambda v: f"{v / 2 ** 20:,.1f}"),
    "cpu": ("server CPU time per request", "us", "lower", lambda v: f"{v * 1e6:,.2f}"),
}


def duration(text):
    number, unit = re.fullmatch(r"([\d.]+)([a-z]+)", text).groups()
    return float(number) * UNITS[unit]


def size(text):
    number, unit = re.fullmatch(r"([\d.]+)([KMGT]?B)", text).groups()
    return float(number) * SIZES[unit]


def parseWrk(path):
    with open(path) as f:
        text = f.read()
    result = {"errors": 0, "non2xx": 0}
    match = re.search(r"(\d+) requests in", text)
    cpuPath = path[:-len(".txt")] + ".cpu"
    if match and int(match.group(1)) and os.path.exists(cpuPath):
        with open(cpuPath) as f:
            before, after = (float(v) for v in f.read().split())
        result["cpu"] = (after - before) / int(match.group(1))
    match = re.search(r"Requests/sec:\s+([\d.]+)", text)
    if match:
        result["rps"] = float(match.group(1))
    match = re.search(r"Transfer/sec:\s+(\S+)", text)
    if match:
        result["mibps"] = size(match.group(1))
    for percent, key in (("50", "p50"), ("99", "p99")):
        match = re.search(rf"^\s+{percent}%\s+(\S+)", text, re.M)
        if match:
            result[key] = duration(match.group(1))
    match = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if match:
        result["errors"] = sum(int(g) for g in match.groups())
    match = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if match:
        result["non2xx"] = int(match.group(1))
    return result


def median(values):
    values = [v for v in values if v == v]  # drop NaN
    return statistics.median(values) if values else None


class Table:
    def __init__(self):
        self.rows = []

    def add(self, label, unit, better, ours, peer, fmt):
        ratio = f"{ours / peer:.2f}" if ours is not None and peer else "-"
        show = lambda v: fmt(v) if v is not None else "-"
        self.rows.append((label, unit, show(ours), show(peer), ratio, better))

    def section(self, title):
        self.rows.append((title,))

    def print(self, names):
        head = ("figure", "unit", names[0], names[1], "ratio", "better")
        body = [r for r in self.rows if len(r) > 1]
        widths = [max(len(r[i]) for r in body + [head]) for i in range(6)]
        line = lambda r: "  ".join(
            c.ljust(w) if i < 2 or i == 5 else c.rjust(w)
            for i, (c, w) in enumerate(zip(r, widths))).rstrip()
        print(line(head))
        print("-" * len(line(head)))
        for row in self.rows:
            print(row[0] if len(row) == 1 else line(row))


def wrkCells(root, table, notes):
    with open(os.path.join(root, "cells.tsv")) as f:
        cells = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    for cell, label, metrics in cells:
        runs = {s: [] for s in SERVERS}
        directory = os.path.join(root, "wrk", cell)
        for name in sorted(n for n in os.listdir(directory) if n.endswith(".txt")):
            server = name.split(".")[0]
            runs[server].append(parseWrk(os.path.join(directory, name)))
        table.section(label)
        for metric in metrics.split(","):
            text, unit, better, fmt = METRICS[metric]
            values = [median([r.get(metric, float("nan")) for r in runs[s]]) for s in SERVERS]
            table.add("  " + text, unit, better, *values, fmt)
        for server in SERVERS:
            errors = sum(r["errors"] for r in runs[server])
            non2xx = sum(r["non2xx"] for r in runs[server])
            if errors:
                notes.append(f"{label}: {server} had {errors} socket errors over all rounds")
            if non2xx and "404" not in label:
                notes.append(f"{label}: {server} gave {non2xx} answers outside 2xx/3xx")


def resources(root, table):
    path = os.path.join(root, "resources.tsv")
    if not os.path.exists(path):
        return
    samples = {}
    with open(path) as f:
        for line in f:
            metric, server, value = line.rstrip("\n").split("\t")
            samples.setdefault(metric, {s: [] for s in SERVERS})[server].append(float(value))
    rows = (
        ("rss_rest", "memory at rest (VmRSS, all processes)", "KiB", "lower", lambda v: f"{v / 1024:,.0f}"),
        ("pss_rest", "memory at rest (PSS, all processes)", "KiB", "lower", lambda v: f"{v / 1024:,.0f}"),
        ("idle_total", "memory with the idle connections open (VmRSS)", "KiB", "lower", lambda v: f"{v / 1024:,.0f}"),
        ("idle_per_conn", "memory per idle keep-alive connection", "bytes", "lower", lambda v: f"{v:,.0f}"),
        ("idle_open", "idle connections still open at the reading", "", "higher", lambda v: f"{v:,.0f}"),
        ("startup", "start to accepting connections", "ms", "lower", lambda v: f"{v * 1e3:.2f}"),
        ("syscalls", "system calls per keep-alive request", "", "lower", lambda v: f"{v:.2f}"),
    )
    table.section("resources")
    for metric, label, unit, better, fmt in rows:
        if metric in samples:
            values = [median(samples[metric][s]) for s in SERVERS]
            table.add("  " + label, unit, better, *values, fmt)


def straceBreakdown(root, names, notes):
    for server, name in zip(SERVERS, names):
        path = os.path.join(root, f"strace.{server}.txt")
        if not os.path.exists(path):
            continue
        with open(os.path.join(root, f"strace.{server}.count")) as f:
            count = int(f.read())
        calls = []
        with open(path) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 5 and fields[3].isdigit() and fields[-1] != "total":
                    calls.append((int(fields[3]) / count, fields[-1]))
        calls.sort(reverse=True)
        shown = ", ".join(f"{n} {c:.2f}" for c, n in calls if c >= 0.01)
        notes.append(f"system calls per request, {name}: {shown}")


def main(root, ours, peer):
    table, notes = Table(), []
    wrkCells(root, table, notes)
    resources(root, table)
    straceBreakdown(root, (ours, peer), notes)
    table.print((ours, peer))
    if notes:
        print()
        for note in notes:
            print(note)


if __name__ == "__main__":
    main(*sys.argv[1:4])
