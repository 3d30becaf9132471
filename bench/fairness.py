#!/usr/bin/env python3
"""How long a cheap request waits while other connections ask for expensive
listings. Starts the release binary over a scratch site (a directory of
ENTRIES files and a 13-byte file), then for each load:

  pipelined    8 connections each send 200 pipelined HEAD requests for the
               listing every half second
  clients N    N keep-alive clients each GET the listing again and again
               (wrk, when installed)

and meanwhile opens a fresh connection every 100 ms that GETs the small file,
timing it from connect to the last byte of its answer (for the given seconds,
or longer, up to four times, until there are five). Prints the median and
the worst of those waits per load. Everything runs on 127.0.0.1 and stops by
itself.

Usage: bench/fairness.py [--binary PATH] [--entries N] [--seconds S]
                         [--clients 32,128,400] [--cpus LIST]
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
SMALL = b"hello, world\n"  # 13 bytes


def freePort():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def makeSite(root, entries):
    os.makedirs(os.path.join(root, "big"))
    for i in range(entries):
        # Names of mixed case and length, so that sorting compares real prefixes.
        name = "%s-%05d-%s.txt" % ("Photo" if i % 3 == 0 else "page", (i * 7919) % entries, "x" * (i % 7))
        with open(os.path.join(root, "big", name), "w"):
            pass
    with open(os.path.join(root, "small.txt"), "wb") as f:
        f.write(SMALL)


class Server:
    def __init__(self, binary, root, work, cpus):
        self.web = freePort()
        router = freePort()
        config = os.path.join(work, "portfolio.json")
        with open(config, "w") as f:
            json.dump({"webpage_dir": root, "webpage_port": str(self.web), "router_port": str(router)}, f)
        argv = [binary, "--config", config]
        if cpus:
            argv = ["taskset", "-c", cpus] + argv
        self.proc = subprocess.Popen(argv, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection((HOST, self.web), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        sys.exit("fairness: the server never answered")

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


PROBE_TIMEOUT = 30.0


def probeOnce(port):
    """Seconds from connect to the whole answer of one GET on a fresh
    connection; PROBE_TIMEOUT when none came in that time."""
    start = time.monotonic()
    with socket.create_connection((HOST, port), timeout=PROBE_TIMEOUT) as s:
        s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        got = b""
        while True:
            try:
                chunk = s.recv(4096)
            except TimeoutError:
                return PROBE_TIMEOUT
            if not chunk:
                break
            got += chunk
    took = time.monotonic() - start
    if not got.startswith(b"HTTP/1.1 200") or not got.endswith(SMALL):
        raise RuntimeError("probe: unexpected answer %r" % got[:80])
    return took


def probe(port, seconds, warmup=1.0, least=5):
    """Probes for the given seconds, or longer (up to four times) until there
    are at least `least` of them."""
    time.sleep(warmup)  # let the load build up first
    waits = []
    start = time.monotonic()
    while True:
        spent = time.monotonic() - start
        if spent >= 4 * seconds or (spent >= seconds and len(waits) >= least):
            return waits
        waits.append(probeOnce(port))
        time.sleep(0.1)


def pipelined(port, seconds, connections=8, batch=200, every=0.5):
    """The pipelining load; returns a function that stops it."""
    request = b"HEAD /big/ HTTP/1.1\r\nHost: x\r\n\r\n" * batch
    stop = threading.Event()
    socks = [socket.create_connection((HOST, port)) for _ in range(connections)]

    def send(s):
        while not stop.is_set():
            try:
                s.sendall(request)
            except OSError:
                return
            stop.wait(every)

    answered = [0] * connections

    def drain(i, s):
        tail = b""
        while True:
            try:
                chunk = s.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            # Count status lines, also those split between two reads.
            both = tail + chunk
            answered[i] += both.count(b"HTTP/1.1 ") - tail.count(b"HTTP/1.1 ")
            tail = both[-8:]

    threads = [threading.Thread(target=send, args=(s,), daemon=True) for s in socks]
    threads += [threading.Thread(target=drain, args=(i, s), daemon=True) for i, s in enumerate(socks)]
    for t in threads:
        t.start()

    def finish():
        print("%-28s answers per connection %s" % ("", answered), flush=True)
        stop.set()
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    return finish


def clients(port, seconds, count, cpus):
    """The plain listing clients, by wrk; returns a function that stops it."""
    argv = ["wrk", "-t4", "-c%d" % count, "-d%ds" % (5 * seconds + 3), "--timeout", "30s",
            "http://%s:%d/big/" % (HOST, port)]
    if cpus:
        argv = ["taskset", "-c", cpus] + argv
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def finish():
        proc.terminate()
        proc.wait()

    return finish


def report(label, waits):
    if not waits:
        print("%-28s no probes" % label)
        return
    late = sum(1 for w in waits if w >= PROBE_TIMEOUT)
    print("%-28s probes %3d  median %6.3f s  worst %6.3f s%s" %
          (label, len(waits), statistics.median(waits), max(waits),
           "  (%d without an answer after %.0f s)" % (late, PROBE_TIMEOUT) if late else ""), flush=True)


def listingCost(port, rounds=20):
    """Median seconds of one listing answer with the server otherwise idle."""
    with socket.create_connection((HOST, port), timeout=20) as s:
        times = []
        for _ in range(rounds):
            start = time.monotonic()
            s.sendall(b"HEAD /big/ HTTP/1.1\r\nHost: x\r\n\r\n")
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    raise RuntimeError("listing: connection closed")
                got += chunk
            times.append(time.monotonic() - start)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--binary", default=os.path.join(here, "..", "build", "release", "portfolio"))
    ap.add_argument("--entries", type=int, default=20000)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--clients", default="32,128,400")
    ap.add_argument("--server-cpus", default="", help="taskset list for the server (default: any)")
    ap.add_argument("--client-cpus", default="", help="taskset list for wrk (default: any)")
    args = ap.parse_args()
    seconds = min(max(args.seconds, 1), 60)

    work = tempfile.mkdtemp(prefix="fairness.")
    try:
        root = os.path.join(work, "www")
        makeSite(root, args.entries)
        print("%d entries, %s s of probes per load, binary %s" % (args.entries, seconds, args.binary), flush=True)

        server = Server(args.binary, root, work, args.server_cpus)
        try:
            print("%-28s %.1f ms" % ("one listing, idle server", listingCost(server.web) * 1000), flush=True)
        finally:
            server.stop()

        loads = [("8 pipelining connections", lambda port: pipelined(port, seconds))]
        if shutil.which("wrk"):
            for n in (int(x) for x in args.clients.split(",") if x):
                loads.append(("%d listing clients" % n, lambda port, n=n: clients(port, seconds, n, args.client_cpus)))
        else:
            print("fairness: wrk not installed, only the pipelining load", flush=True)
        for label, start in loads:
            server = Server(args.binary, root, work, args.server_cpus)
            try:
                finish = start(server.web)
                try:
                    waits = probe(server.web, seconds)
                finally:
                    finish()
                report(label, waits)
            finally:
                server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
