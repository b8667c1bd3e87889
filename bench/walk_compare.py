#!/usr/bin/env python3
"""The walk's time of two builds of hivehound side by side, in one run (bench/README.md).

Usage: walk_compare.py BEFORE AFTER ROUNDS REGISTRY ...

For each REGISTRY (what HIVEHOUND_REGISTRY names: a .reg file, or KEY=PATH for a hive), on every processor
this process may use and pinned to two with taskset -c 0,1, with the default threads and with
HIVEHOUND_THREADS=1, times both builds in alternating rounds, best of ROUNDS:

- the search of every root: hivehound -lm -cu -u -cr -i contoso;
- the load alone: a --key that does not exist (the registry is read, nothing is walked);

and prints the walk's time (search minus load) of each build, with AFTER's walk as a ratio of BEFORE's. Both
builds must print the same bytes for each search.
"""
import os
import subprocess
import sys
import time

SEARCH = ["-lm", "-cu", "-u", "-cr", "-i", "contoso"]
LOAD = ["--key=HKLM\\nothing here", "-i", "contoso"]


def timed(command, environment):
    start = time.perf_counter()
    done = subprocess.run(command, env=environment, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start, done.stdout


def main():
    before, after, rounds, registries = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    builds = {"before": before, "after": after}
    print("%d processors usable, load %s" % (len(os.sched_getaffinity(0)), open("/proc/loadavg").read().split()[0]))
    print("| registry | cores | threads | build | search | load | walk | walk after / before |")
    print("|---|---|---|---|---:|---:|---:|---:|")
    for registry in registries:
        for cores, pin in (("all", []), ("2", ["taskset", "-c", "0,1"])):
            for threads in ("default", "1"):
                extra = {} if threads == "default" else {"HIVEHOUND_THREADS": threads}
                environment = dict(os.environ, HIVEHOUND_REGISTRY=registry, **extra)
                best = {}
                printed = {}
                for _ in range(rounds):
                    for build, binary in builds.items():
                        for run, arguments in (("search", SEARCH), ("load", LOAD)):
                            seconds, out = timed(["nice"] + pin + [binary] + arguments, environment)
                            best[build, run] = min(best.get((build, run), float("inf")), seconds)
                            if run == "search":
                                printed.setdefault(build, set()).add(out)
                if len(printed["before"] | printed["after"]) != 1:
                    print("the builds printed different output on %s" % registry, file=sys.stderr)
                    return 1
                walks = {build: best[build, "search"] - best[build, "load"] for build in builds}
                for build in builds:
                    ratio = "%.2f" % (walks["after"] / walks["before"]) if build == "after" else ""
                    print("| %s | %s | %s | %s | %.3f s | %.3f s | %.3f s | %s |" % (
                        os.path.basename(registry), cores, threads, build, best[build, "search"], best[build, "load"],
                        walks[build], ratio))
    return 0


if __name__ == "__main__":
    sys.exit(main())
