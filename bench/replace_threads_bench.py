#!/usr/bin/env python3
"""Replace mode with -q, the walk in threads against the walk on one thread, in one run (bench/README.md).

Usage: replace_threads_bench.py HIVEHOUND REG_TO_HIVE DATA_FOLDER [VALUES] [ROUNDS] [--work-folder FOLDER]

Generates (once, into DATA_FOLDER) the regedit-order export of VALUES values (default 1,000,000) with
bench/registry_gen_export.py, and the hive of hive_bench.sh (bench/registry_gen.py's registry of VALUES
values, HKEY_CURRENT_USER moved under HKLM\\USER, made by reg_to_hive and mounted at HKLM), and times

    hivehound -lm -u -cu -cr -q -vr 'Contoso\\\\[A-C]' 'Contoso Ltd\\\\&'

on each, with its default threads and with HIVEHOUND_THREADS=1, on every processor this process may use and
pinned to two with taskset -c 0,1, taking turns round by round so that load from other work falls on all
alike; the best of ROUNDS (default 5). Each run works on a fresh copy (not timed) in the work folder
(DATA_FOLDER unless --work-folder names another, /dev/shm say, where the write costs next to nothing and
the rows compare the walks). The runs of one file must print the same bytes, and on the export leave the
same file.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
COMMAND = ["-lm", "-u", "-cu", "-cr", "-q", "-vr", "Contoso\\\\[A-C]", "Contoso Ltd\\\\&"]


def generate(reg_to_hive, folder, values):
    export = os.path.join(folder, "export-%d.reg" % values)
    if not os.path.exists(export):
        subprocess.run([sys.executable, os.path.join(HERE, "registry_gen_export.py"), str(values), export],
                       check=True)
    hive = os.path.join(folder, "values-%d.hive" % values)
    if not os.path.exists(hive):
        source = os.path.join(folder, "values-%d.reg" % values)
        subprocess.run([sys.executable, os.path.join(HERE, "registry_gen.py"), str(values), source], check=True)
        subprocess.run(["sed", "-i", "s/^\\[HKEY_CURRENT_USER/[HKEY_LOCAL_MACHINE\\\\USER/", source], check=True)
        subprocess.run([reg_to_hive, "--root", "HKLM", "--name", "SOFTWARE", hive, source], check=True,
                       stdout=subprocess.DEVNULL)
    return {"export": (export, "%s"), "hive": (hive, "HKLM=%s")}


def timed(command, environment):
    start = time.perf_counter()
    done = subprocess.run(command, env=environment, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        sys.exit("failed (%d): %s" % (done.returncode, " ".join(command)))
    return time.perf_counter() - start, done.stdout


def digest(path):
    """The file's digest; none for a hive, whose cells lie as its changes fell into commits."""
    with open(path, "rb") as read:
        if read.read(4) == b"regf":
            return None
        read.seek(0)
        return hashlib.file_digest(read, "sha256").hexdigest()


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
    files = generate(reg_to_hive, folder, values)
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
                    written.add(digest(work))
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
