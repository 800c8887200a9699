"""Times the Python execution service against python3 started directly.

usage: sandbox_bench.py VUX TMPDIR RUNS

The figure that matters is the cost a run adds to the interpreter: the
median time from request to answer for print(1), less the median time of
`python3 -c 'print(1)'` started directly, both measured in turn in the same
loop. It is measured twice: with a quiet /tmp, and with 100,000 files in a
folder of /tmp that anyone may write (a cost that grew with the disk would
show there). Goal: at most 0.1 s more than plain python, the same in both.
"""
import hashlib
import hmac
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SECRET = "bench-secret"
FILES = 100000


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def execute(port, code):
    body = json.dumps({"timestamp": int(time.time()), "request_id": "bench", "code": code}).encode()
    sig = hmac.new(SECRET.encode(), body, hashlib.sha256).hexdigest()
    req = urllib.request.Request("http://127.0.0.1:%d/execute" % port, data=body, method="POST",
                                 headers={"Content-Type": "application/json", "vux-Signature": sig})
    with urllib.request.urlopen(req, timeout=60) as r:
        out = json.loads(r.read())
    if out.get("exit_code") != 0 or out.get("stdout") != "1\n":
        raise SystemExit("run failed: %r" % out)


def measure(port, python, runs):
    """Medians of (direct, service) over runs interleaved starts."""
    direct, service = [], []
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run([python, "-c", "print(1)"], check=True, stdout=subprocess.DEVNULL)
        direct.append(time.perf_counter() - t)
        t = time.perf_counter()
        execute(port, "print(1)")
        service.append(time.perf_counter() - t)
    return statistics.median(direct), statistics.median(service)


def report(label, direct, service):
    print("%-34s python3 -c 'print(1)' %6.1f ms   service %6.1f ms   added %6.1f ms   (goal <= 100 ms)"
          % (label, direct * 1e3, service * 1e3, (service - direct) * 1e3))


def main():
    vux, tmp, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
    port = free_port()
    env = dict(os.environ, PYEXEC_SHARED_SECRET=SECRET, PYTHON_BIN=python, TMPDIR=tmp, PORT=str(port))
    log_path = os.path.join(tmp, "service.log")
    log = open(log_path, "w")
    started = time.perf_counter()
    svc = subprocess.Popen([vux, "serve", "pyexec-service"], env=env, stderr=log, stdout=log)
    crowd = None
    try:
        for _ in range(600):
            if "listening on" in open(log_path).read():
                break
            if svc.poll() is not None:
                raise SystemExit("the service did not start:\n" + open(log_path).read())
            time.sleep(0.05)
        print("service start (with its check)     %6.0f ms" % ((time.perf_counter() - started) * 1e3))
        for line in open(log_path):
            if "runs are" in line:
                print(line.rstrip())
        execute(port, "print(1)")  # warm-up

        quiet = measure(port, python, runs)
        report("quiet /tmp", *quiet)

        crowd = tempfile.mkdtemp(prefix="vux-bench-crowd-", dir="/tmp")
        os.chmod(crowd, 0o1777)
        for i in range(FILES):
            open(os.path.join(crowd, "f%06d" % i), "w").close()
        crowded = measure(port, python, runs)
        report("%d files in a 1777 folder" % FILES, *crowded)
        print("difference between the two         %6.1f ms" % (((crowded[1] - crowded[0]) - (quiet[1] - quiet[0])) * 1e3))

        total = max(runs, 48)
        done = [0]
        lock = threading.Lock()

        def worker():
            while True:
                with lock:
                    if done[0] >= total:
                        return
                    done[0] += 1
                execute(port, "print(1)")

        t = time.perf_counter()
        threads = [threading.Thread(target=worker) for _ in range(8)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        elapsed = time.perf_counter() - t
        print("8 concurrent requests              %6.1f executions/s (%d runs in %.2f s)"
              % (total / elapsed, total, elapsed))
    finally:
        svc.terminate()
        svc.wait()
        if crowd:
            shutil.rmtree(crowd, ignore_errors=True)


if __name__ == "__main__":
    main()
