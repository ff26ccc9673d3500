#!/usr/bin/env python3
"""A value read through the Python package against the same read through the C library, on one
connection, one daemon and one profile, in rounds that take turns.

    PYTHONPATH=build/python python3 bench/python_bench.py \\
        --daemon build/host/ombrixd --loop build/bench/libombrix_bench_reads.so

Starts its own ombrixd on a private namespace root, writes a profile of --keys keys with values
of --value-size bytes, and times each read: the C library's OmbrixQueryProfile called from C
(libombrix_bench_reads), then the package's ways to read a value. Prints the median and p99 of
each, and the package's median divided by the library's (the goal: at most 2).
"""

import argparse
import ctypes
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def start_daemon(path, root, workdir):
    daemon = subprocess.Popen([path], cwd=workdir, env=dict(os.environ, OS2EMU_ROOT=root),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    socket = os.path.join(root, "pipe", "OMBX", "PRF")
    deadline = time.monotonic() + 30
    while not os.path.exists(socket):
        if daemon.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("python_bench: ombrixd did not start")
        time.sleep(0.01)
    return daemon


def python_reads(read, count):
    clock = time.perf_counter_ns
    samples = [0] * count
    for i in range(count):
        start = clock()
        read()
        samples[i] = clock() - start
    return samples


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", required=True, help="the ombrixd binary")
    parser.add_argument("--loop", required=True, help="libombrix_bench_reads.so")
    parser.add_argument("--reads", type=int, default=20000, help="reads per kind and round")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--keys", type=int, default=1000, help="keys in the profile")
    parser.add_argument("--value-size", type=int, default=32)
    args = parser.parse_args()

    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    root = tempfile.mkdtemp(prefix="ombrix-pybench-", dir=base)
    work = tempfile.mkdtemp(prefix="ombrix-pybench-work-")
    os.environ["OS2EMU_ROOT"] = root  # before the client library's first call
    import ombrix

    daemon = None
    try:
        daemon = start_daemon(os.path.abspath(args.daemon), root, work)
        path = os.path.join(work, "bench.ini")
        value = bytes(range(256)) * (args.value_size // 256) + bytes(args.value_size % 256)
        per_app = 100
        ombrix.write_profile(path, [("App%d" % a, [("Key%d" % k, value)
                                                   for k in range(min(per_app, args.keys - a * per_app))])
                                    for a in range((args.keys + per_app - 1) // per_app)])
        loop = ctypes.CDLL(os.path.abspath(args.loop))
        loop.OmbrixBenchReadLoop.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p,
                                             ctypes.c_char_p, ctypes.c_int32,
                                             ctypes.POINTER(ctypes.c_int64)]
        loop.OmbrixBenchReadLoop.restype = ctypes.c_int32
        app, key = "App0", "Key%d" % (min(per_app, args.keys) // 2)
        with ombrix.connect() as db, db.open(path) as profile:
            view = profile[app]
            assert view[key] == value
            kinds = {
                "C library: OmbrixQueryProfile": None,
                "Python: view[key]": lambda: view[key],
                "Python: profile.get_value(app, key)": lambda: profile.get_value(app, key),
                "Python: profile[app][key]": lambda: profile[app][key],
            }
            samples = {kind: [] for kind in kinds}
            buffer = (ctypes.c_int64 * args.reads)()

            def c_reads(count):
                status = loop.OmbrixBenchReadLoop(db._raw, profile._handle, app.encode(),
                                                  key.encode(), count, buffer)
                if status != 0:
                    raise SystemExit("python_bench: the C reads failed with %d" % status)
                return list(buffer[:count])

            # A warm-up round, then rounds in which the kinds take turns, each in a new order.
            c_reads(min(args.reads, 2000))
            for kind, read in kinds.items():
                if read:
                    python_reads(read, min(args.reads, 2000))
            order = list(kinds)
            for round_number in range(args.rounds):
                for kind in order:
                    read = kinds[kind]
                    samples[kind] += c_reads(args.reads) if read is None else \
                        python_reads(read, args.reads)
                order = order[1:] + order[:1]
    finally:
        if daemon is not None:
            daemon.send_signal(signal.SIGKILL)
            daemon.wait()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)

    floor = statistics.median(samples["C library: OmbrixQueryProfile"])
    load = os.getloadavg()
    print("# python %s, %d CPUs, load average %.2f %.2f %.2f; a profile of %d keys, values of %d "
          "bytes; %d rounds of %d reads per kind" % (sys.version.split()[0], os.cpu_count(),
                                                     *load, args.keys, args.value_size,
                                                     args.rounds, args.reads))
    print("%-40s %10s %10s %8s" % ("read", "p50 (us)", "p99 (us)", "x C"))
    for kind, taken in samples.items():
        median = statistics.median(taken)
        note = ""
        if kind == "Python: view[key]":
            note = "  goal <= 2x the C library: %s" % ("holds" if median <= 2 * floor else "MISSED")
        elif kind == "Python: profile[app][key]":
            note = "  (two requests: the application is looked up first)"
        print("%-40s %10.2f %10.2f %8.2f%s" % (kind, median / 1000, percentile(taken, 0.99) / 1000,
                                                median / floor, note))


if __name__ == "__main__":
    main()
