#!/usr/bin/env python3
"""Small loopback clients and probes for bench/run.sh.

Every command talks to 127.0.0.1 only and gives up after a bounded time.

  wait-port PORT SECONDS [PID]   wait until PORT accepts (fails early if PID dies)
  check PORT PATH                print "STATUS HEADER_BYTES BODY_BYTES" of one GET
  requests PORT PATH COUNT       COUNT keep-alive GETs on one connection
  idle PORT PATH COUNT PID...    memory of PIDs (and their children) before and
                                 after COUNT idle keep-alive connections
  rss PID...                     "RSS_BYTES PSS_BYTES" of PIDs and their children
  pids PID...                    PIDs and all their descendants
  cpu PID...                     CPU seconds (user and system) used so far by
                                 PIDs and their children
  startup PORT SIGNAL CPUS -- ARGV...
                                 seconds from spawning ARGV (pinned to CPUS) to
                                 PORT accepting; then stops it with SIGNAL
"""
import os
import signal
import socket
import subprocess
import sys
import time

HOST = "127.0.0.1"
IO_TIMEOUT = 10.0


def tryConnect(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.connect((HOST, port))
        return sock
    except OSError:
        sock.close()
        return None


def waitPort(port, seconds, pid=None):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        sock = tryConnect(port)
        if sock:
            sock.close()
            return True
        if pid and not os.path.exists(f"/proc/{pid}"):
            return False
        if pid:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        return False
            except OSError:
                return False
        time.sleep(0.01)
    return False


def request(path, close=False):
    conn = "close" if close else "keep-alive"
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: {conn}\r\n\r\n".encode()


def readResponse(sock, pending=b""):
    """Reads one response; returns (status, body length, bytes left over)."""
    data = pending
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before the header ended")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        fields[name.strip().lower()] = value.strip()
    if b"content-length" in fields:
        length = int(fields[b"content-length"])
        while len(rest) < length:
            chunk = sock.recv(max(65536, length - len(rest)))
            if not chunk:
                raise ConnectionError("connection closed inside the body")
            rest += chunk
        return status, length, rest[length:]
    if fields.get(b"transfer-encoding", b"").lower() == b"chunked":
        return readChunked(sock, status, rest)
    while True:  # delimited by close
        chunk = sock.recv(65536)
        if not chunk:
            return status, len(rest), b""
        rest += chunk


def readChunked(sock, status, data):
    total = 0
    while True:
        while b"\r\n" not in data:
            data += recvSome(sock)
        line, data = data.split(b"\r\n", 1)
        size = int(line.split(b";")[0], 16)
        while len(data) < size + 2:
            data += recvSome(sock)
        total += size
        data = data[size + 2:]
        if size == 0:  # no trailers expected from a file server
            return status, total, data


def recvSome(sock):
    chunk = sock.recv(65536)
    if not chunk:
        raise ConnectionError("connection closed inside a chunked body")
    return chunk


def openSocket(port):
    sock = socket.create_connection((HOST, port), timeout=IO_TIMEOUT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def check(port, path):
    """Prints the status, the header block's size and the body's size."""
    with openSocket(port) as sock:
        sock.sendall(request(path))
        status, length, _ = readResponse(sock, peekHead(sock))
    print(status, len(peekHead.head), length)


def peekHead(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before the header ended")
        data += chunk
    peekHead.head = data[:data.index(b"\r\n\r\n") + 4]
    return data


def requests(port, path, count):
    message = request(path)
    with openSocket(port) as sock:
        pending = b""
        for _ in range(count):
            sock.sendall(message)
            _, _, pending = readResponse(sock, pending)


def processTree(pid):
    pids = [pid]
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                for child in f.read().split():
                    pids += processTree(int(child))
        except OSError:
            pass
    return pids


def statusField(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1]) * 1024
    return 0


def pss(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def memory(roots):
    pids = [p for root in roots for p in processTree(root)]
    return sum(statusField(p, "VmRSS") for p in pids), sum(pss(p) for p in pids)


def cpuSeconds(roots):
    ticks = 0
    for pid in (p for root in roots for p in processTree(root)):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks += int(fields[11]) + int(fields[12])  # utime, stime of all threads
    return ticks / os.sysconf("SC_CLK_TCK")


def idle(port, path, count, roots):
    before, _ = memory(roots)
    message = request(path)
    socks = []
    try:
        for _ in range(count):
            sock = openSocket(port)
            socks.append(sock)
            sock.sendall(message)
            readResponse(sock)
        time.sleep(1.0)  # let the servers settle after the last answer
        after, _ = memory(roots)
        open_now = sum(1 for s in socks if stillOpen(s))
    finally:
        for sock in socks:
            sock.close()
    print(before, after, open_now)


def stillOpen(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def startup(port, signum, cpus, argv):
    def pin():
        os.sched_setaffinity(0, cpus)
    start = time.perf_counter()
    # A session of its own: lighttpd stops its workers by signalling its
    # process group, which would otherwise hold this client and the bench.
    proc = subprocess.Popen(argv, preexec_fn=pin, start_new_session=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = start + 10.0
        while True:
            sock = tryConnect(port)
            if sock:
                elapsed = time.perf_counter() - start
                sock.close()
                break
            if proc.poll() is not None or time.perf_counter() > deadline:
                print("nan")
                return
        print(f"{elapsed:.6f}")
    finally:
        stop(proc, signum)


def stop(proc, signum):
    if proc.poll() is None:
        proc.send_signal(signum)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def cpuList(text):
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def main(args):
    command, rest = args[0], args[1:]
    if command == "wait-port":
        pid = int(rest[2]) if len(rest) > 2 else None
        return 0 if waitPort(int(rest[0]), float(rest[1]), pid) else 1
    if command == "check":
        check(int(rest[0]), rest[1])
    elif command == "requests":
        requests(int(rest[0]), rest[1], int(rest[2]))
    elif command == "idle":
        idle(int(rest[0]), rest[1], int(rest[2]), [int(p) for p in rest[3:]])
    elif command == "pids":
        print(*[p for root in rest for p in processTree(int(root))])
    elif command == "cpu":
        print(f"{cpuSeconds([int(p) for p in rest]):.4f}")
    elif command == "rss":
        print(*memory([int(p) for p in rest]))
    elif command == "startup":
        split = rest.index("--")
        port, name, cpus = rest[:split]
        startup(int(port), signal.Signals["SIG" + name], cpuList(cpus), rest[split + 1:])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    # Stopped by timeout, a client still runs its finally blocks: startup's
    # stops the server it started, which would otherwise be left running.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    sys.exit(main(sys.argv[1:]))
