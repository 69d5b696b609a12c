#!/usr/bin/env python3
"""The import's peak memory through the program itself, as a multiple of the imported file.

Writes a data folder of the other program with one large file (`bench_import --write SHAPE
KEYWORDS FOLDER`: "dense", a binary file with a value in every cell, or "text", the text
format), starts `talvex --preview --vantrel-source FOLDER` over a new data folder, waits until it
is idle, reads its resident memory, resets the peak (VmHWM, through /proc/PID/clear_refs), calls
ImportVantrelFolder over the loopback interface and reads the peak again.

Output: one "name: value unit" line per figure: the file's size, the idle resident memory, the
import's peak (the whole process) and the peak as a multiple of the file (goal: under 4), and the
import's own share (the peak less the idle memory).

With --small N, N projects of a few keywords each lie beside the large one (the folder's usual
shape), each naming its regions in "_settings.ini" (Moscow for Yandex and Google). With
--phases, the resident memory is also sampled every 20 ms together with the job's phase
(GetVantrelImport), and the highest sample of each phase is printed.

With --sync, the same import on device A with a sync folder open that device B shares: A's peak
covers the import and its publication, until B holds the large project's whole history; B's
figure is its peak over that time less its idle memory (the apply's share).

Usage: preview_import_memory.py TALVEX BENCH_IMPORT [--shape dense|text|large] [--keywords N]
       [--small N] [--phases] [--sync] [--dir FOLDER] [--keep]
The default keywords are bench_import's own (108,700 dense: about 25.7 MB; 243,400 text: about
60 MB). FOLDER (default: a new temporary folder) holds the data folders; it is deleted at the end
unless --keep. Needs root or the process's owner for clear_refs (the same user here).
"""

import argparse
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

DEFAULT_KEYWORDS = {"dense": 108700, "text": 243400, "large": 360000}
# A ceiling for a hang, far past a run on a busy machine.
START_LIMIT_S = 180
IMPORT_LIMIT_S = 1800


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, field):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} missing for {pid}")


def wait_serving(proc, err_file, address, limit_s):
    until = time.monotonic() + limit_s
    while time.monotonic() < until:
        with open(err_file, encoding="utf-8", errors="replace") as f:
            if address in f.read():
                return
        if proc.poll() is not None:
            raise RuntimeError("the preview ended before it served:\n" + open(err_file).read())
        time.sleep(0.05)
    raise RuntimeError("the preview did not serve")


def session_cookie(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request("GET", "/", headers={"Host": f"127.0.0.1:{port}"})
    reply = conn.getresponse()
    reply.read()
    cookie = reply.getheader("Set-Cookie") or ""
    conn.close()
    match = re.search(r"talvex_session=([0-9a-f]{64})", cookie)
    if not match:
        raise RuntimeError("no session cookie")
    return match.group(1)


def call(port, cookie, name, args, timeout):
    body = json.dumps({"args": args})
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request("POST", f"/api/{name}", body=body, headers={
        "Host": f"127.0.0.1:{port}",
        "Cookie": f"talvex_session={cookie}",
        "X-Talvex-Preview": "1",
        "Content-Type": "application/json",
    })
    reply = conn.getresponse()
    answer = json.loads(reply.read())
    conn.close()
    if reply.status != 200:
        raise RuntimeError(f"{name}: {reply.status} {answer}")
    return answer["data"]


def idle_rss_kib(pid):
    """The resident memory once it has stopped changing (the start's threads have settled)."""
    last = status_kib(pid, "VmRSS")
    for _ in range(100):
        time.sleep(0.1)
        now = status_kib(pid, "VmRSS")
        if abs(now - last) < 64:
            return now
        last = now
    return last


class Preview:
    """One `talvex --preview` over a home of its own, optionally sharing a sync folder."""

    def __init__(self, talvex, home, extra=(), sync=None, device=None):
        os.makedirs(os.path.join(home, "Talvex"), exist_ok=True)
        if sync:
            with open(os.path.join(home, "Talvex", "config.json"), "w", encoding="utf-8") as f:
                json.dump({"syncPath": sync, "deviceId": device}, f)
        err_file = os.path.join(home, "stderr.txt")
        self.port = free_port()
        env = {"HOME": home, "XDG_CONFIG_HOME": home, "PATH": "/usr/bin:/bin"}
        with open(err_file, "wb") as err:
            self.proc = subprocess.Popen(
                [talvex, "--preview", "--preview-port", str(self.port), *extra],
                stdout=subprocess.DEVNULL, stderr=err, env=env)
        try:
            wait_serving(self.proc, err_file, f"локальный API http://127.0.0.1:{self.port}/",
                         START_LIMIT_S)
            self.cookie = session_cookie(self.port)
            self.call("Bootstrap", [])
        except BaseException:
            self.stop()
            raise

    def call(self, name, args, timeout=120):
        return call(self.port, self.cookie, name, args, timeout)

    def reset_peak(self):
        with open(f"/proc/{self.proc.pid}/clear_refs", "w", encoding="ascii") as f:
            f.write("5")  # resets VmHWM to the current resident memory

    def peak_kib(self):
        return status_kib(self.proc.pid, "VmHWM")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class PhaseSampler:
    """The highest resident memory of a device in each phase of its import job."""

    def __init__(self, device):
        self.device = device
        self.highest = {}
        self.order = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            try:
                job = self.device.call("GetVantrelImport", [], 10)
            except Exception:  # the job's answer may come late on a busy machine
                job = None
            phase = job["phase"] if job else "before"
            rss = status_kib(self.device.proc.pid, "VmRSS")
            if phase not in self.highest:
                self.order.append(phase)
            self.highest[phase] = max(self.highest.get(phase, 0), rss)
            time.sleep(0.02)

    def stop(self):
        self.done.set()
        self.thread.join()
        return [(phase, self.highest[phase]) for phase in self.order]


def measure(talvex, source, work, phases=False):
    device = Preview(talvex, os.path.join(work, "home"), ["--vantrel-source", source])
    try:
        idle = idle_rss_kib(device.proc.pid)
        device.reset_peak()
        sampler = PhaseSampler(device) if phases else None
        started = time.monotonic()
        report = device.call("ImportVantrelFolder", [0], IMPORT_LIMIT_S)
        sampled = sampler.stop() if sampler else []
        return idle, device.peak_kib(), time.monotonic() - started, report, sampled
    finally:
        device.stop()


def add_small_projects(bench_import, source, work, count):
    """`count` projects of a few keywords beside the large one."""
    small = os.path.join(work, "small-source")
    subprocess.run([bench_import, "--write", "dense", "20", small], check=True,
                   stdout=subprocess.DEVNULL)
    files = [os.path.join(d, f) for d, _, names in os.walk(small) for f in names
             if f.lower().endswith(".dat")]
    projects = next(os.path.join(d, "Projects") for d, subdirs, _ in os.walk(source)
                    if "Projects" in subdirs)
    for i in range(count):
        folder = os.path.join(projects, f"Малый {i + 1}")
        os.makedirs(folder, exist_ok=True)
        shutil.copy(files[0], os.path.join(folder, os.path.basename(files[0])))
        # Real projects name their regions, which the import confirms against the catalogues.
        with open(os.path.join(folder, "_settings.ini"), "w", encoding="utf-8") as ini:
            ini.write("YandexRegion=213\nGoogleRegion=1011969\n")
    shutil.rmtree(small, ignore_errors=True)


def wait_until(check, limit_s, what):
    until = time.monotonic() + limit_s
    while time.monotonic() < until:
        if check():
            return
        time.sleep(0.2)
    raise RuntimeError(f"{what}: not within {limit_s} s")


def measure_sync(talvex, source, work):
    """A imports with the folder open; B applies. Returns A's and B's idle and peak memory."""
    sync = os.path.join(work, "sync")
    os.makedirs(sync, exist_ok=True)
    # The folder was chosen once, on some device: a start never creates it.
    with open(os.path.join(sync, "workspace.json"), "w", encoding="utf-8") as f:
        json.dump({"createdAt": "2026-12-01T10:00:00Z", "format": "talvex-workspace",
                   "version": 1}, f)
    a = Preview(talvex, os.path.join(work, "home-a"), ["--vantrel-source", source], sync,
                "device-00000000000a")
    try:
        b = Preview(talvex, os.path.join(work, "home-b"), (), sync, "device-00000000000b")
        try:
            for device in (a, b):
                wait_until(lambda d=device: d.call("Bootstrap", [])["sync"]["status"] == "ready",
                           START_LIMIT_S, "the sync folder's first reading")
            a_idle, b_idle = idle_rss_kib(a.proc.pid), idle_rss_kib(b.proc.pid)
            a.reset_peak()
            b.reset_peak()
            started = time.monotonic()
            report = a.call("ImportVantrelFolder", [0], IMPORT_LIMIT_S)
            imported = time.monotonic() - started
            a_answered = a.peak_kib()
            def summary(device):
                return next(p for p in device.call("Bootstrap", [])["projects"]
                            if p["name"] == "Большой проект")

            want = summary(a)
            # A run too large to travel stays on A, which says so in its notice: B then gets
            # the project alone.
            local = a.call("Bootstrap", [])["sync"].get("notice", "")

            # Asked through the project list, not the project's report: a report's own answer
            # would count in B's peak.
            def b_holds_it():
                got = next((p for p in b.call("Bootstrap", [])["projects"]
                            if p["id"] == want["id"]), None)
                return (got is not None and got["keywordCount"] == want["keywordCount"]
                        and (local or got["lastCheckedAt"] == want["lastCheckedAt"])
                        and all(d.call("Bootstrap", [])["sync"]["status"] == "ready"
                                for d in (a, b)))

            wait_until(b_holds_it, IMPORT_LIMIT_S, "B holding the imported history")
            reached = time.monotonic() - started
            figures = {"a_idle": a_idle, "a_peak": a.peak_kib(), "a_answered": a_answered, "b_idle": b_idle,
                       "b_peak": b.peak_kib(), "imported": imported, "reached": reached,
                       "report": report}
            history = [d.call("GetProject", [want["id"]], IMPORT_LIMIT_S)["history"]
                       for d in (a, b)]
            if not local and (history[0] != history[1] or not history[0]):
                raise RuntimeError(f"B's history differs from A's: {history}")
            figures["history"] = len(history[1])
            figures["local"] = local
            return figures
        finally:
            b.stop()
    finally:
        a.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("talvex")
    parser.add_argument("bench_import")
    parser.add_argument("--shape", choices=sorted(DEFAULT_KEYWORDS), default="dense")
    parser.add_argument("--keywords", type=int)
    parser.add_argument("--small", type=int, default=0)
    parser.add_argument("--phases", action="store_true")
    parser.add_argument("--sync", action="store_true")
    parser.add_argument("--dir")
    parser.add_argument("--keep", action="store_true")
    opts = parser.parse_args()
    keywords = opts.keywords or DEFAULT_KEYWORDS[opts.shape]
    work = opts.dir or tempfile.mkdtemp(prefix="preview-import-memory-")
    os.makedirs(work, exist_ok=True)
    source = os.path.join(work, "source")
    try:
        subprocess.run([opts.bench_import, "--write", opts.shape, str(keywords), source],
                       check=True, stdout=subprocess.DEVNULL)
        if opts.small:
            add_small_projects(opts.bench_import, source, work, opts.small)
        file_bytes = sum(os.path.getsize(os.path.join(d, f))
                         for d, _, files in os.walk(source) for f in files)
        mb = 1000 * 1000
        print(f"file: {file_bytes / mb:.2f} MB")
        if opts.sync:
            r = measure_sync(opts.talvex, source, work)
            for who, what in (("a", "A, import and publication"), ("b", "B, apply")):
                peak, idle = r[f"{who}_peak"], r[f"{who}_idle"]
                print(f"{what} idle resident: {idle * 1024 / mb:.1f} MB")
                print(f"{what} peak: {peak * 1024 / mb:.1f} MB "
                      f"({peak * 1024 / file_bytes:.2f} x file)")
                print(f"{what} own share: {(peak - idle) * 1024 / mb:.1f} MB "
                      f"({(peak - idle) * 1024 / file_bytes:.2f} x)")
            print(f"A's peak when the import answered: {r['a_answered'] * 1024 / mb:.1f} MB")
            print(f"import time: {r['imported']:.2f} s")
            print(f"until B holds the history: {r['reached']:.2f} s")
            print(f"history runs on B: {r['history']}")
            if r["local"]:
                print(f"stays on A: {r['local']}")
            print(f"keywords imported: {r['report'].get('keywords')}")
            return 0
        idle, peak, seconds, report, sampled = measure(opts.talvex, source, work, opts.phases)
        for phase, rss in sampled:
            print(f"highest resident in phase {phase}: {rss * 1024 / mb:.1f} MB")
        print(f"idle resident: {idle * 1024 / mb:.1f} MB")
        print(f"import peak: {peak * 1024 / mb:.1f} MB")
        print(f"import peak / file: {peak * 1024 / file_bytes:.2f} x")
        print(f"import own share: {(peak - idle) * 1024 / mb:.1f} MB "
              f"({(peak - idle) * 1024 / file_bytes:.2f} x)")
        print(f"import time: {seconds:.2f} s")
        print(f"keywords imported: {report.get('keywords')}")
    finally:
        if not opts.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
