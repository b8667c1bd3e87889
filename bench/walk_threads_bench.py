#!/usr/bin/env python3
"""The walk in threads against the walk on one thread and rg -c -i, in one run (bench/README.md).

Usage: walk_threads_bench.py HIVEHOUND DATA_FOLDER [VALUES] [ROUNDS] [BASELINE_HIVEHOUND]

Generates (once, into DATA_FOLDER) the regedit-order export of VALUES values (default 1,000,000) and the same
shuffled, with bench/registry_gen_export.py, and times, taking turns round by round so that load from other
work falls on all alike, the best of ROUNDS (default 5) rounds:

- hivehound -lm -cu -u -cr -i contoso, with its default threads and with HIVEHOUND_THREADS=1;
- rg -c -i contoso on the same file;

each on every processor this process may use, and pinned to two with taskset -c 0,1. A last pair of rows
times the load alone (a --key that does not exist: the file is read, nothing is walked). Every hivehound run
of a file must print the same bytes. With BASELINE_HIVEHOUND, or WALK_BENCH_BASELINE=BINARY in the environment (another build, say main's), its search and its
load alone are timed in the same rounds, taking turns with the others, and the ratios to it are shown.
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOTS = ["-lm", "-cu", "-u", "-cr"]


def generate(folder, values):
    files = {}
    for shape, extra in (("export", []), ("export, shuffled", ["--shuffled"])):
        path = os.path.join(folder, "walk-%d%s.reg" % (values, "-shuffled" if extra else ""))
        if not os.path.exists(path):
            subprocess.run([sys.executable, os.path.join(HERE, "registry_gen_export.py"), str(values), path] + extra,
                           check=True)
        files[shape] = path
    return files


def timed(command, environment):
    start = time.perf_counter()
    done = subprocess.run(command, env=environment, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start, done.stdout


def main():
    hivehound, folder = sys.argv[1], sys.argv[2]
    values = int(sys.argv[3]) if len(sys.argv) > 3 else 1000000
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    baseline = sys.argv[5] if len(sys.argv) > 5 else os.environ.get("WALK_BENCH_BASELINE")
    os.makedirs(folder, exist_ok=True)
    files = generate(folder, values)
    print("%d processors usable, load %s" % (len(os.sched_getaffinity(0)), open("/proc/loadavg").read().split()[0]))
    print("| shape | cores | run | time | ratio |")
    print("|---|---|---|---:|---|")
    for shape, path in files.items():
        for cores, pin in (("all", []), ("2", ["taskset", "-c", "0,1"])):
            runs = {
                "hivehound": (pin + [hivehound] + ROOTS + ["-i", "contoso"], {}),
                "hivehound, HIVEHOUND_THREADS=1": (pin + [hivehound] + ROOTS + ["-i", "contoso"],
                                                   {"HIVEHOUND_THREADS": "1"}),
                "rg -c -i": (pin + ["rg", "-c", "-i", "contoso", path], {}),
                "load alone": (pin + [hivehound, "--key=HKLM\\nothing here", "-i", "contoso"], {}),
            }
            if baseline:
                runs["baseline"] = (pin + [baseline] + ROOTS + ["-i", "contoso"], {})
                runs["baseline load alone"] = (pin + [baseline, "--key=HKLM\\nothing here", "-i", "contoso"], {})
            best = {name: float("inf") for name in runs}
            printed = set()
            for _ in range(rounds):
                for name, (command, extra) in runs.items():
                    environment = dict(os.environ, HIVEHOUND_REGISTRY=path, **extra)
                    seconds, out = timed(["nice"] + command, environment)
                    best[name] = min(best[name], seconds)
                    if name.startswith("hivehound") or name == "baseline":
                        printed.add(out)
            if len(printed) != 1:
                print("the runs of %s printed different output" % path, file=sys.stderr)
                return 1
            rg = best["rg -c -i"]
            serial = best["hivehound, HIVEHOUND_THREADS=1"]
            for name, seconds in best.items():
                ratio = ""
                if name == "hivehound":
                    ratio = "%.2f× rg -c -i, %.2f× one thread" % (seconds / rg, seconds / serial)
                elif name == "hivehound, HIVEHOUND_THREADS=1":
                    ratio = "%.2f× rg -c -i" % (seconds / rg)
                elif name == "baseline":
                    ratio = "hivehound %.2f× baseline" % (best["hivehound"] / seconds)
                elif name == "baseline load alone":
                    ratio = "load alone %.2f× baseline's" % (best["load alone"] / seconds)
                print("| %s | %s | %s | %.3f s | %s |" % (shape, cores, name, seconds, ratio))
    return 0


if __name__ == "__main__":
    sys.exit(main())
