#!/usr/bin/python3
"""Loads the example portfolio site in headless Chromium from the real server
and checks what a visitor's browser gets: every answer's status and content
type, the module script's work, the workshop folder's listing, and a clean
stop on SIGINT. Screenshots go to --out.

    browser_test.py --server BINARY --root REPO_ROOT --out DIR

Everything stays on 127.0.0.1 and the whole run is bounded by a watchdog.
For working on this script without a server that serves yet, set
PORTFOLIO_BROWSER_STAND_IN=1 to run stand_in_server.py in the binary's place.
"""
import argparse
import datetime
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from urllib.parse import urlsplit

CHROMIUM = "/usr/lib/chromium/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SKIPPED = 77  # the exit status ctest counts as a skip
DEADLINE_SECONDS = 55

HTML = "text/html; charset=utf-8"
PLAIN = "text/plain; charset=utf-8"
JS = "text/javascript; charset=utf-8"

# What the front page must fetch, and the exact type of each answer.
INDEX_ANSWERS = {
    "/": HTML,
    "/css/style.css": "text/css; charset=utf-8",
    "/js/main.mjs": JS,
    "/js/theme.mjs": JS,
    "/img/logo.svg": "image/svg+xml",
    "/img/waves.svg": "image/svg+xml",
    "/img/portrait.png": "image/png",
    "/img/tidepool.jpg": "image/jpeg",
    "/img/lanterns.webp": "image/webp",
    "/img/moth-almanac.svg": "image/svg+xml",
    "/projects/catalogue.json": "application/json",
    "/nell-ashgrove-resume.pdf": "application/pdf",
}

# The workshop folder has no index page: its listing, and each file in it.
LISTING_ENTRIES = ["README", "catalogue.json", "sketches/", "tidepool-notes.txt"]
LISTING_FILES = {
    "/projects/README": PLAIN,  # no extension: sniffed as plain words
    "/projects/catalogue.json": "application/json",
    "/projects/tidepool-notes.txt": PLAIN,
}

CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-quic", "--no-default-browser-check", "--disable-extensions",
    "--disable-dev-shm-usage", "--no-proxy-server", "--window-size=1280,2000",
    # Only literal 127.0.0.1 is ever loaded; any name lookup fails instead of
    # leaving the machine.
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
]


class Failure(Exception):
    pass


class Run:
    """Owns every process the test starts, so any exit path can end them."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.processes = []
        self.failures = []

    def start(self, args, **kwargs):
        process = subprocess.Popen(args, start_new_session=True, stdin=subprocess.DEVNULL, **kwargs)
        self.processes.append(process)
        return process

    def adopt(self, process):
        self.processes.append(process)

    def check(self, ok, message):
        if not ok:
            self.failures.append(message)
            print(f"FAIL: {message}", flush=True)
        return ok

    def kill_all(self):
        for process in self.processes:
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
        self._kill_strays()
        for process in self.processes:
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass

    def _kill_strays(self):
        # Browser helpers that left the driver's process group still carry our
        # private profile directory on their command line.
        marker = str(self.workdir).encode()
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                if marker in (entry / "cmdline").read_bytes():
                    os.kill(int(entry.name), signal.SIGKILL)
            except (OSError, ValueError):
                pass


def free_ports(count):
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("0.0.0.0", 0))
            sockets.append(s)
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def wait_for_port(port, process, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if process.poll() is not None:
            raise Failure(f"server exited with {process.returncode} before port {port} answered")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise Failure(f"port {port} did not accept connections within {seconds} s")


def start_server(run, args, ports):
    config = run.workdir / "portfolio.json"
    config.write_text(json.dumps({
        "domain": "localhost", "webpage_dir": "example/site",
        "webpage_port": str(ports[0]), "router_port": str(ports[1]),
    }))
    if os.environ.get("PORTFOLIO_BROWSER_STAND_IN") == "1":
        command = [sys.executable, str(Path(__file__).with_name("stand_in_server.py"))]
    else:
        command = [os.path.abspath(args.server)]
    with open(run.workdir / "server.log", "wb") as log:
        server = run.start(command + ["--config", str(config)], cwd=args.root,
                           stdout=log, stderr=subprocess.STDOUT)
    for port in ports:
        wait_for_port(port, server, 10)
    return server


def start_browser(run):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in CHROMIUM_FLAGS:
        options.add_argument(flag)
    options.add_argument(f"--user-data-dir={run.workdir / 'profile'}")
    options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
    options.add_experimental_option("perfLoggingPrefs", {"enableNetwork": True, "enablePage": False})
    service = Service(CHROMEDRIVER, log_path=str(run.workdir / "chromedriver.log"),
                      popen_kw={"start_new_session": True})
    driver = webdriver.Chrome(service=service, options=options)
    run.adopt(service.process)
    driver.set_page_load_timeout(15)
    driver.set_script_timeout(10)
    return driver


class NetworkLog:
    """Collects, from the browser's performance log, every request and the
    answer each one got."""

    def __init__(self, driver):
        self.driver = driver
        self.methods = {}
        self.requested = []
        self.redirects = []
        self.answers = []

    def drain(self):
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            params = message.get("params", {})
            if message.get("method") == "Network.requestWillBeSent":
                request = params["request"]
                self.methods[params["requestId"]] = request["method"]
                self.requested.append(request["url"])
                if "redirectResponse" in params:
                    self.redirects.append((params["redirectResponse"]["url"],
                                           params["redirectResponse"]["status"], request["url"]))
            elif message.get("method") == "Network.responseReceived":
                response = params["response"]
                headers = {k.lower(): v for k, v in response.get("headers", {}).items()}
                self.answers.append({
                    "url": response["url"], "status": response["status"],
                    "type": headers.get("content-type"),
                    "method": self.methods.get(params["requestId"], "?"),
                })

    def answers_for(self, base, paths, seconds=5):
        """Waits until each path has an answer (events can trail the page)."""
        end = time.monotonic() + seconds
        while True:
            self.drain()
            seen = {urlsplit(a["url"]).path for a in self.answers if a["url"].startswith(base)}
            if set(paths) <= seen or time.monotonic() > end:
                return
            time.sleep(0.1)

    def reset(self):
        self.drain()
        self.requested.clear()
        self.redirects.clear()
        self.answers.clear()


def check_answers(run, net, base, expected):
    net.answers_for(base, expected)
    by_path = {}
    for answer in net.answers:
        if answer["url"].startswith(base):
            by_path.setdefault(urlsplit(answer["url"]).path, []).append(answer)
    for path, content_type in expected.items():
        got = by_path.get(path)
        if not run.check(got, f"{path}: never fetched"):
            continue
        for answer in got:
            run.check(answer["status"] == 200,
                      f"{answer['method']} {path}: status {answer['status']}, want 200")
            run.check(answer["type"] == content_type,
                      f"{answer['method']} {path}: Content-Type {answer['type']!r}, want {content_type!r}")
    for path in sorted(set(by_path) - set(expected)):
        for answer in by_path[path]:
            run.check(answer["status"] in (200, 301),
                      f"unexpected {answer['method']} {path}: status {answer['status']}")
    for url in net.requested:
        # The browser's own pages (chrome://, data:) are not network traffic.
        if urlsplit(url).scheme in ("http", "https", "ws", "wss"):
            run.check(url.startswith(base + "/"), f"a request left the test server: {url}")


def check_front_page(run, driver, net, base, root, screenshot):
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    net.reset()
    driver.get(base + "/")
    run.check(driver.title.startswith("Nell Ashgrove"), f"front page title {driver.title!r}")
    # The module marks the page once its fetches have settled.
    state_script = "return document.documentElement.dataset.module"
    try:
        WebDriverWait(driver, 10).until(lambda d: d.execute_script(state_script))
    except TimeoutException:
        pass  # reported below, with the answers that explain it
    state = driver.execute_script(state_script)
    run.check(state == "ready", f"module script finished as {state!r}, want 'ready'")
    year = driver.find_element(By.ID, "year").text
    run.check(year == str(datetime.date.today().year), f"footer year {year!r} not filled in")
    catalogue = json.loads((root / "example/site/projects/catalogue.json").read_text())
    items = [li.text for li in driver.find_elements(By.CSS_SELECTOR, "#workshop-list li")]
    titles = [e["title"] for e in catalogue["entries"]]
    run.check(len(items) == len(titles) and all(t in i for t, i in zip(titles, items)),
              f"workshop list {items!r} does not show the catalogue {titles!r}")
    size = driver.find_element(By.ID, "resume-size").text
    run.check(re.fullmatch(r"\(PDF, \d+\.\d KB\)", size), f"résumé size label {size!r}")
    broken = driver.execute_script(
        "return Array.from(document.images).filter(i => !i.complete || !i.naturalWidth)"
        ".map(i => i.getAttribute('src'))")
    run.check(not broken, f"images that did not decode: {broken}")
    driver.save_screenshot(str(screenshot))  # before the theme toggle's transition
    check_theme_toggle(run, driver)
    check_answers(run, net, base, INDEX_ANSWERS)


def check_theme_toggle(run, driver):
    from selenium.webdriver.common.by import By

    read = "return document.documentElement.dataset.theme"
    before = driver.execute_script(read)
    button = driver.find_element(By.ID, "theme-toggle")
    button.click()
    after = driver.execute_script(read)
    run.check({before, after} == {"light", "dark"}, f"theme toggle went {before!r} -> {after!r}")
    run.check(button.get_attribute("aria-pressed") == str(after == "dark").lower(),
              "theme toggle's aria-pressed does not follow the theme")
    button.click()
    run.check(driver.execute_script(read) == before, "theme toggle does not switch back")


def check_listing(run, driver, net, base):
    from selenium.webdriver.common.by import By

    net.reset()
    driver.get(base + "/projects")
    run.check(driver.current_url == base + "/projects/",
              f"/projects led to {driver.current_url}, want a redirect to /projects/")
    net.drain()
    run.check(any(urlsplit(u).path == "/projects" and s == 301 for u, s, _ in net.redirects),
              f"/projects was not answered with 301: {net.redirects}")
    names = [a.text for a in driver.find_elements(By.TAG_NAME, "a")]
    for entry in LISTING_ENTRIES:
        run.check(entry in names, f"listing of /projects/ lacks {entry!r}: {names}")
    check_answers(run, net, base, {"/projects/": HTML})
    for path in LISTING_FILES:
        driver.get(base + path)
    net.answers_for(base, LISTING_FILES)
    check_answers(run, net, base, {"/projects/": HTML, **LISTING_FILES})
    driver.get(base + "/projects/")


def stop_server(run, server):
    server.send_signal(signal.SIGINT)
    try:
        code = server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        run.check(False, "server still running 10 s after SIGINT")
        return
    run.check(code == 0, f"server exited with {code} after SIGINT, want 0")


def run_test(run, args):
    root = Path(args.root)
    out = Path(args.out)
    web_port, router_port = free_ports(2)
    server = start_server(run, args, (web_port, router_port))
    driver = start_browser(run)
    try:
        net = NetworkLog(driver)
        check_front_page(run, driver, net, f"http://127.0.0.1:{web_port}", root,
                         out / "browser-index.png")
        # The router port serves the same site.
        check_listing(run, driver, net, f"http://127.0.0.1:{router_port}")
        driver.save_screenshot(str(out / "browser-listing.png"))
    finally:
        driver.quit()
    stop_server(run, server)
    text = (run.workdir / "server.log").read_text(errors="replace")
    for line in (f"Web server is running on port {web_port}",
                 f"Router is running on port {router_port}", "shutting down"):
        run.check(line in text, f"no {line!r} line in the server's log")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="the portfolio binary")
    parser.add_argument("--root", required=True, help="repository root (the server's cwd)")
    parser.add_argument("--out", required=True, help="where screenshots go")
    args = parser.parse_args()
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    try:
        import selenium  # noqa: F401  (Debian's python3-selenium)
    except ImportError:
        missing.append("python3-selenium")
    if missing:
        print(f"FAIL: {', '.join(missing)} missing: run `bash scripts/setup.sh test`")
        return 1
    # ChromeDriver reaches the browser it starts at the name "localhost",
    # which a machine without /etc/hosts (a bare debootstrap root) cannot look
    # up; every installed Debian system can.
    try:
        socket.getaddrinfo("localhost", None)
    except OSError:
        print("SKIP: the name localhost does not resolve here (no /etc/hosts), "
              "and ChromeDriver needs it to reach the browser")
        return SKIPPED

    with tempfile.TemporaryDirectory(prefix="portfolio-browser-") as tmp:
        run = Run(Path(tmp))

        def give_up():
            print(f"FAIL: not done after {DEADLINE_SECONDS} s; stopping everything", flush=True)
            run.kill_all()
            shutil.rmtree(tmp, ignore_errors=True)
            os._exit(1)

        watchdog = threading.Timer(DEADLINE_SECONDS, give_up)
        watchdog.daemon = True
        watchdog.start()
        try:
            run_test(run, args)
        except Exception as error:  # report, then clean up whatever was running
            run.check(False, f"{type(error).__name__}: {error}")
        finally:
            watchdog.cancel()
            run.kill_all()
            if run.failures:
                for name in ("server.log", "chromedriver.log"):
                    path = run.workdir / name
                    if path.exists():
                        print(f"--- {name} (last lines)")
                        print("\n".join(path.read_text(errors="replace").splitlines()[-20:]))
    if run.failures:
        print(f"{len(run.failures)} check(s) failed")
        return 1
    print("browser test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
