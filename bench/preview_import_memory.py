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

Usage: preview_import_memory.py TALVEX BENCH_IMPORT [--shape dense|text] [--keywords N]
       [--dir FOLDER] [--keep]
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
import time

DEFAULT_KEYWORDS = {"dense": 108700, "text": 243400}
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


def measure(talvex, source, work, env):
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    err_file = os.path.join(home, "stderr.txt")
    port = free_port()
    with open(err_file, "wb") as err:
        proc = subprocess.Popen(
            [talvex, "--preview", "--preview-port", str(port), "--vantrel-source", source],
            stdout=subprocess.DEVNULL, stderr=err, env=env)
    try:
        wait_serving(proc, err_file, f"локальный API http://127.0.0.1:{port}/", START_LIMIT_S)
        cookie = session_cookie(port)
        call(port, cookie, "Bootstrap", [], 120)
        idle = idle_rss_kib(proc.pid)
        with open(f"/proc/{proc.pid}/clear_refs", "w", encoding="ascii") as f:
            f.write("5")  # resets VmHWM to the current resident memory
        started = time.monotonic()
        report = call(port, cookie, "ImportVantrelFolder", [0], IMPORT_LIMIT_S)
        seconds = time.monotonic() - started
        peak = status_kib(proc.pid, "VmHWM")
        return idle, peak, seconds, report
    finally:
        proc.terminate()
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("talvex")
    parser.add_argument("bench_import")
    parser.add_argument("--shape", choices=sorted(DEFAULT_KEYWORDS), default="dense")
    parser.add_argument("--keywords", type=int)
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
        file_bytes = sum(os.path.getsize(os.path.join(d, f))
                         for d, _, files in os.walk(source) for f in files)
        env = {"HOME": os.path.join(work, "home"), "XDG_CONFIG_HOME": os.path.join(work, "home"),
               "PATH": "/usr/bin:/bin"}
        idle, peak, seconds, report = measure(opts.talvex, source, work, env)
        mb = 1000 * 1000
        print(f"file: {file_bytes / mb:.2f} MB")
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
