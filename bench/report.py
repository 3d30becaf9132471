#!/usr/bin/env python3
"""Turns the raw results of bench/run.sh into one table, ours against its peers.

Usage: report.py RESULTS_DIR

RESULTS_DIR holds
  servers.tsv     role, name: one line per column, ours first
  notes.txt       what the run had to say about servers left out (optional)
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


def bestPeer(values, better):
    """The peer with the best figure, as (role, value), or None."""
    known = [(role, v) for role, v in values.items() if role != "ours" and v is not None]
    if not known:
        return None
    pick = max if better == "higher" else min
    return pick(known, key=lambda item: item[1])


class Table:
    """One column per server, then ours against the best peer for that figure."""

    def __init__(self, servers):
        self.servers = servers
        self.rows = []

    def add(self, label, unit, better, values, fmt):
        show = lambda v: fmt(v) if v is not None else "-"
        best = bestPeer(values, better)
        ours = values.get("ours")
        if best and ours is not None and best[1]:
            ratio, peer = f"{ours / best[1]:.2f}", best[0]
        else:
            ratio, peer = "-", best[0] if best else "-"
        self.rows.append((label, unit, *(show(values.get(s)) for s in self.servers),
                          ratio, peer, better))

    def section(self, title):
        self.rows.append((title,))

    def print(self):
        head = ("figure", "unit", *self.servers, "ours/best", "best peer", "better")
        body = [r for r in self.rows if len(r) > 1]
        widths = [max(len(r[i]) for r in body + [head]) for i in range(len(head))]
        numbers = range(2, len(head) - 2)  # the figures and the ratio
        line = lambda r: "  ".join(
            c.rjust(w) if i in numbers else c.ljust(w)
            for i, (c, w) in enumerate(zip(r, widths))).rstrip()
        print(line(head))
        print("-" * len(line(head)))
        for row in self.rows:
            print(row[0] if len(row) == 1 else line(row))


def wrkCells(root, servers, table, notes):
    with open(os.path.join(root, "cells.tsv")) as f:
        cells = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    for cell, label, metrics in cells:
        runs = {s: [] for s in servers}
        directory = os.path.join(root, "wrk", cell)
        for name in sorted(n for n in os.listdir(directory) if n.endswith(".txt")):
            server = name.split(".")[0]
            if server in runs:
                runs[server].append(parseWrk(os.path.join(directory, name)))
        table.section(label)
        for metric in metrics.split(","):
            text, unit, better, fmt = METRICS[metric]
            values = {s: median([r.get(metric, float("nan")) for r in runs[s]]) for s in servers}
            table.add("  " + text, unit, better, values, fmt)
        for server in servers:
            errors = sum(r["errors"] for r in runs[server])
            non2xx = sum(r["non2xx"] for r in runs[server])
            if errors:
                notes.append(f"{label}: {server} had {errors} socket errors over all rounds")
            if non2xx and "404" not in label:
                notes.append(f"{label}: {server} gave {non2xx} answers outside 2xx/3xx")


def resources(root, servers, table):
    path = os.path.join(root, "resources.tsv")
    if not os.path.exists(path):
        return
    samples = {}
    with open(path) as f:
        for line in f:
            metric, server, value = line.rstrip("\n").split("\t")
            samples.setdefault(metric, {s: [] for s in servers}).setdefault(server, []).append(
                float(value))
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
            values = {s: median(samples[metric].get(s, [])) for s in servers}
            table.add("  " + label, unit, better, values, fmt)


def straceBreakdown(root, servers, notes):
    for server, name in servers.items():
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


def readServers(root):
    servers = {}
    with open(os.path.join(root, "servers.tsv")) as f:
        for line in f:
            if line.strip():
                role, name = line.rstrip("\n").split("\t")
                servers[role] = name
    return servers


def main(root):
    servers = readServers(root)
    print("; ".join(f"{role}: {name}" for role, name in servers.items()))
    path = os.path.join(root, "notes.txt")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                if line.strip():
                    print(line.rstrip("\n"))
    print()
    table, notes = Table(list(servers)), []
    wrkCells(root, list(servers), table, notes)
    resources(root, list(servers), table)
    straceBreakdown(root, servers, notes)
    table.print()
    print()
    print("ours/best: our figure divided by the best peer's for that figure (the highest where")
    print("higher is better, the lowest where lower is); best peer: whose it was.")
    if notes:
        print()
        for note in notes:
            print(note)


if __name__ == "__main__":
    main(sys.argv[1])
