#!/usr/bin/env python3
"""What one large request head costs the server in resident memory.

  head_memory.py BINARY [CONNECTIONS [FIELDS [NAMES]]]

Starts BINARY on a scratch site holding a 16 MiB file, then CONNECTIONS
clients (40) each send one head of FIELDS (350,000) fields "a:" on bare line
feeds, all at once, asking for that file, and never read the answer. Prints the server's VmRSS at rest,
at its peak while the heads arrive, and once every answer is being written,
with the growth per connection and per head byte, and the server's CPU time
per head. NAMES "near" fills the head instead with names that share length
and first letter with those the server looks up (the costliest lookups), as
many as fit the same bytes. 127.0.0.1 only; every client and the server are
stopped within about ten seconds.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"


def freePort():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def rssKiB(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def cpuSeconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")


def waitPort(port, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection((HOST, port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def main():
    binary = sys.argv[1]
    connections = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    fields = int(sys.argv[3]) if len(sys.argv) > 3 else 350000
    names = sys.argv[4] if len(sys.argv) > 4 else "a"
    line = b"a:\n"
    if names == "near":
        near = [b"rangx", b"if-matcx", b"if-none-matcx", b"if-modified-sincx", b"if-unmodified-sincx",
                b"hosx", b"connectiox", b"expecx", b"content-lengtx", b"transfer-encodinx"]
        line = b"".join(n + b":\n" for n in near)
        fields = fields * 3 // len(line)
    head = b"GET /big HTTP/1.1\nHost: x\n" + line * fields + b"\n"
    fields *= line.count(b"\n")

    with tempfile.TemporaryDirectory() as tmp:
        site = os.path.join(tmp, "site")
        os.mkdir(site)
        with open(os.path.join(site, "big"), "wb") as f:
            f.write(b"x" * (16 << 20))
        web, router = freePort(), freePort()
        config = os.path.join(tmp, "config.json")
        with open(config, "w") as f:
            f.write(f'{{"webpage_dir": "{site}", "webpage_port": "{web}", "router_port": "{router}"}}')
        server = subprocess.Popen([binary, "--config", config], stderr=subprocess.DEVNULL)
        try:
            if not waitPort(web, 5):
                print("server did not start", file=sys.stderr)
                return 1
            time.sleep(0.2)
            rest = rssKiB(server.pid)
            cpuBefore = cpuSeconds(server.pid)
            peak = rest
            socks = []
            for _ in range(connections):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.settimeout(5)
                s.connect((HOST, web))
                socks.append(s)
            # The heads go out side by side, a piece to each client in turn,
            # so that all of them are on their way at once.
            piece = 32 * 1024
            for at in range(0, len(head), piece):
                for s in socks:
                    s.sendall(head[at:at + piece])
                peak = max(peak, rssKiB(server.pid))
            # The answers are now stuck behind clients that do not read.
            deadline = time.monotonic() + 1.5
            while time.monotonic() < deadline:
                peak = max(peak, rssKiB(server.pid))
                time.sleep(0.01)
            writing = rssKiB(server.pid)
            cpu = cpuSeconds(server.pid) - cpuBefore
            for s in socks:
                s.close()
        finally:
            server.send_signal(signal.SIGINT)
            try:
                server.wait(5)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()

    headKiB = len(head) / 1024
    print(f"head {len(head)} bytes ({fields} fields), {connections} connections")
    print(f"rest    {rest:8d} KiB")
    for name, value in (("peak", peak), ("writing", writing)):
        per = (value - rest) / connections
        print(f"{name:7s} {value:8d} KiB  {per:8.0f} KiB per connection  {per / headKiB:5.2f} x the head")
    print(f"cpu     {cpu * 1000 / connections:8.1f} ms per head")
    return 0


if __name__ == "__main__":
    sys.exit(main())
