#!/usr/bin/python3
"""A throw-away stand-in for the portfolio binary, for working on the browser
test before the real server can serve. Never used by ctest.

It takes the same `--config FILE`, serves `webpage_dir` (relative to the
working directory) on both ports with our content-type table, writes the same
start and stop lines, and exits 0 on SIGINT. It is not a model of the real
server's answers: only what the browser test looks at is close enough.
"""
import argparse
import functools
import http.server
import json
import signal
import sys
import threading

TYPES = {
    ".css": "text/css; charset=utf-8",
    ".html": "text/html; charset=utf-8",
    ".jpg": "image/jpeg",
    ".js": "text/javascript; charset=utf-8",
    ".json": "application/json",
    ".mjs": "text/javascript; charset=utf-8",
    ".pdf": "application/pdf",
    ".png": "image/png",
    ".svg": "image/svg+xml",
    ".txt": "text/plain; charset=utf-8",
    ".webp": "image/webp",
    "": "text/plain; charset=utf-8",  # README: plain words, as sniffing would say
}


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = TYPES

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    args = parser.parse_args()
    with open(args.config, encoding="utf-8") as f:
        config = json.load(f)
    handler = functools.partial(Handler, directory=config.get("webpage_dir") or ".")
    servers = []
    for key, label in (("webpage_port", "Web server"), ("router_port", "Router")):
        server = http.server.ThreadingHTTPServer(("0.0.0.0", int(config[key])), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        print(f"{label} is running on port {config[key]}", file=sys.stderr, flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(0.2):
        pass
    print("shutting down", file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
