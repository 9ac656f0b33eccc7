#!/usr/bin/env python3
"""The cost of the velk client over the search itself.

Starts the service on a generated tree (in a temporary folder, removed
afterwards), then times, interleaved in one run, for each query:
  direct  the same /api/search request velk sends, over a kept-alive
          connection from this process (the search and its HTTP round trip),
  velk    the velk program run to its end, output to /dev/null (process start,
          finding the service, connecting, the same request, printing).
The overhead is the difference of the medians. /bin/true run the same way
shows what starting any process costs here.

Usage: bench/velk_overhead.py [--build DIR] [--files N] [--reps N]
"""
import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--files", type=int, default=50000)
    ap.add_argument("--reps", type=int, default=200)
    args = ap.parse_args()
    service = os.path.abspath(os.path.join(args.build, "velksearch"))
    velk = os.path.abspath(os.path.join(args.build, "velk"))

    tmp = tempfile.mkdtemp(prefix="velk-overhead-")
    proc = None
    try:
        tree = os.path.join(tmp, "tree")
        for i in range(args.files):
            d = os.path.join(tree, "d%03d" % (i % 500))
            if i < 500:
                os.makedirs(d)
            with open(os.path.join(d, "file%06d.txt" % i), "w") as f:
                f.write("x" * (i % 97))
        env = dict(os.environ, HOME=tmp, APPDATA=os.path.join(tmp, "appdata"),
                   XDG_RUNTIME_DIR=os.path.join(tmp, "run"))
        proc = subprocess.Popen([service, "-nogui", "-path", tree], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run_dir = os.path.join(tmp, "run", "velksearch")
        info = None
        deadline = time.time() + 60
        while info is None and time.time() < deadline:
            time.sleep(0.05)
            for name in os.listdir(run_dir) if os.path.isdir(run_dir) else []:
                if name.startswith("service-") and name.endswith(".json"):
                    info = json.load(open(os.path.join(run_dir, name)))
        if info is None:
            sys.exit("the service did not start")
        port = info["port"]
        headers = {"X-Velk-Session": info["secret"], "Host": "127.0.0.1:%d" % port}
        conn = http.client.HTTPConnection("127.0.0.1", port)

        def get(target):
            conn.request("GET", target, headers=headers)
            r = conn.getresponse()
            return r.read()

        want = args.files + 500 + 1
        while time.time() < deadline:
            st = json.loads(get("/api/status"))
            if st["indexed_count"] == want and not st["is_scanning"]:
                break
            time.sleep(0.1)

        queries = [
            ("one match", ["file000123"], "file000123", 500),
            ("100 matches, -n 100", ["-n", "100", "file0001"], "file0001", 100),
            ("500 matches", ["file0012"], "file0012", 500),
            ("no match", ["nothing-like-this"], "nothing-like-this", 500),
        ]
        print("%d files, %d runs each, medians in ms" % (args.files, args.reps))
        print("%-22s %8s %8s %8s %10s" % ("query", "direct", "velk", "true", "overhead"))
        for label, velk_args, q, limit in queries:
            target = "/api/search?q=%s&sort=name&asc=true&limit=%d&offset=0" % (urllib.parse.quote(q, safe=""), limit)
            direct, cli, true = [], [], []
            for _ in range(args.reps):
                t = time.perf_counter()
                get(target)
                direct.append(time.perf_counter() - t)
                t = time.perf_counter()
                subprocess.run([velk] + velk_args, env=env, stdout=subprocess.DEVNULL)
                cli.append(time.perf_counter() - t)
                t = time.perf_counter()
                subprocess.run(["/bin/true"], stdout=subprocess.DEVNULL)
                true.append(time.perf_counter() - t)
            md, mc, mt = (statistics.median(x) * 1000 for x in (direct, cli, true))
            print("%-22s %8.3f %8.3f %8.3f %10.3f" % (label, md, mc, mt, mc - md))
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
