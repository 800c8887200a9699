"""Times the Python execution service against python3 started directly.

usage: sandbox_bench.py VUX TMPDIR RUNS
"""
import hashlib
import hmac
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

SECRET = "bench-secret"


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
    if out.get("exit_code") != 0:
        raise SystemExit("run failed: %r" % out)


def main():
    vux, tmp, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
    port = free_port()
    env = dict(os.environ, PYEXEC_SHARED_SECRET=SECRET, PYTHON_BIN=python, TMPDIR=tmp, PORT=str(port))
    log = open(os.path.join(tmp, "service.log"), "w")
    svc = subprocess.Popen([vux, "serve", "pyexec-service"], env=env, stderr=log, stdout=log)
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        execute(port, "pass")  # warm-up

        # Interleaved: one direct start, one service run, in turn.
        direct, service = [], []
        for _ in range(runs):
            t = time.perf_counter()
            subprocess.run([python, "-c", "pass"], check=True)
            direct.append(time.perf_counter() - t)
            t = time.perf_counter()
            execute(port, "pass")
            service.append(time.perf_counter() - t)
        d_med, s_med = statistics.median(direct), statistics.median(service)
        d_min, s_min = min(direct), min(service)
        print("python3 -c pass (direct)     median %7.1f ms  min %7.1f ms" % (d_med * 1e3, d_min * 1e3))
        print("service, trivial program     median %7.1f ms  min %7.1f ms" % (s_med * 1e3, s_min * 1e3))
        print("overhead                     median %7.2fx    min %7.2fx   (goal <= 3x)" % (s_med / d_med, s_min / d_min))

        total = max(runs, 48)
        done = [0]
        lock = threading.Lock()

        def worker():
            while True:
                with lock:
                    if done[0] >= total:
                        return
                    done[0] += 1
                execute(port, "pass")

        t = time.perf_counter()
        threads = [threading.Thread(target=worker) for _ in range(8)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        elapsed = time.perf_counter() - t
        print("8 concurrent requests        %7.1f executions/s (%d runs in %.2f s)" % (total / elapsed, total, elapsed))
    finally:
        svc.terminate()
        svc.wait()


if __name__ == "__main__":
    main()
