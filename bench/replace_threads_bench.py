#!/usr/bin/env python3
"""Replace mode with -q, the walk in threads against the walk on one thread, in one run (bench/README.md).

Usage: replace_threads_bench.py HIVEHOUND REG_TO_HIVE DATA_FOLDER [VALUES] [ROUNDS] [--work-folder FOLDER]

Generates (once, into DATA_FOLDER) the regedit-order export of VALUES values (default 1,000,000) with
bench/registry_gen_export.py, and a hive of its HKEY_LOCAL_MACHINE\\SOFTWARE with reg_to_hive, and times

    hivehound -lm -u -cu -cr -q -vr 'Contoso\\\\[A-C]' 'Contoso Ltd\\\\&'

on each, with its default threads and with HIVEHOUND_THREADS=1, on every processor this process may use and
pinned to two with taskset -c 0,1, taking turns round by round so that load from other work falls on all
alike; the best of ROUNDS (default 5). Each run works on a fresh copy (not timed) in the work folder
(DATA_FOLDER unless --work-folder names another, /dev/shm say, where the write costs next to nothing and
the rows compare the walks). The runs of one file must print the same bytes and leave the same file (a
hive but for the times its commit stamps).
"""
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
COMMAND = ["-lm", "-u", "-cu", "-cr", "-q", "-vr", "Contoso\\\\[A-C]", "Contoso Ltd\\\\&"]


def generate(hivehound_folder, reg_to_hive, folder, values):
    export = os.path.join(folder, "export-%d.reg" % values)
    if not os.path.exists(export):
        subprocess.run([sys.executable, os.path.join(HERE, "registry_gen_export.py"), str(values), export],
                       check=True)
    hive = os.path.join(folder, "software-%d.hive" % values)
    if not os.path.exists(hive):
        subprocess.run([reg_to_hive, "--root", "HKLM\\SOFTWARE", "--name", "SOFTWARE", hive, export], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return {"export": (export, "%s"), "hive": (hive, "HKLM\\SOFTWARE=%s")}


def timed(command, environment):
    start = time.perf_counter()
    done = subprocess.run(command, env=environment, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        sys.exit("failed (%d): %s" % (done.returncode, " ".join(command)))
    return time.perf_counter() - start, done.stdout


def without_times(path):
    data = bytearray(open(path, "rb").read())
    if data.startswith(b"regf"):
        # The times a commit stamps differ from run to run: compare the rest.
        sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
        from threads_test import hive_without_times
        return hive_without_times(data)
    return bytes(data)


def main():
    args = sys.argv[1:]
    work_folder = None
    if "--work-folder" in args:
        at = args.index("--work-folder")
        work_folder = args[at + 1]
        del args[at:at + 2]
    hivehound, reg_to_hive, folder = args[0], args[1], args[2]
    values = int(args[3]) if len(args) > 3 else 1000000
    rounds = int(args[4]) if len(args) > 4 else 5
    os.makedirs(folder, exist_ok=True)
    files = generate(os.path.dirname(hivehound), reg_to_hive, folder, values)
    work_folder = work_folder or folder
    print("%d processors usable, load %s" % (len(os.sched_getaffinity(0)), open("/proc/loadavg").read().split()[0]))
    print("| source | cores | run | time | ratio |")
    print("|---|---|---|---:|---|")
    for shape, (source, naming) in files.items():
        work = os.path.join(work_folder, "replace-threads-work" + os.path.splitext(source)[1])
        for cores, pin in (("all", []), ("2", ["taskset", "-c", "0,1"])):
            runs = {"threads": {}, "HIVEHOUND_THREADS=1": {"HIVEHOUND_THREADS": "1"}}
            best = {name: float("inf") for name in runs}
            printed, written = set(), set()
            for _ in range(rounds):
                for name, extra in runs.items():
                    shutil.copyfile(source, work)
                    environment = dict(os.environ, HIVEHOUND_REGISTRY=naming % work, **extra)
                    seconds, out = timed(["nice"] + pin + [hivehound] + COMMAND, environment)
                    best[name] = min(best[name], seconds)
                    printed.add(out)
                    written.add(without_times(work))
            os.remove(work)
            if len(printed) != 1 or len(written) != 1:
                print("the runs on %s printed or wrote different bytes" % source, file=sys.stderr)
                return 1
            serial = best["HIVEHOUND_THREADS=1"]
            for name, seconds in best.items():
                ratio = "%.2f× one thread" % (seconds / serial) if name == "threads" else ""
                print("| %s | %s | %s | %.2f s | %s |" % (shape, cores, name, seconds, ratio))
    return 0


if __name__ == "__main__":
    sys.exit(main())
