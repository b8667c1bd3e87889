#!/usr/bin/env python3
"""Times hivehound over generated .reg registries of growing size, beside grep -c on the same files.

Usage: registry_bench.py HIVEHOUND DATA_DIR [VALUES ...]   (default sizes 250000 500000 1000000)

For each size it generates a registry (registry_gen.py, fixed seed) and runs, once each:
  load      hivehound -u on it: the file is read and parsed in full, and the empty HKEY_USERS walked;
  walk      hivehound -lm -cu with a pattern that never matches: load, walk of every key, every text searched;
  search    hivehound -lm -cu -i contoso: as walk, with about 1 value in 150 matching and printed;
  grep -c   grep -c -i contoso on the file;
a replace with -q on a copy of the smallest registry (once: it rewrites the file for every change);
a search over one key of 200,000 values beside one over 2,000 keys of 100; and the search once more on the
largest registry in UTF-16LE, the form regedit exports.
Wall time, CPU time (user + system) and peak resident memory come from wait4() of each child; each run is
made three times and the best time is shown. grep counts matching lines, key lines among them, so its
count is a little above hivehound's count of matching values. Prints a Markdown table.
"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPEATS = 3  # the best of three: the machine may be shared, and a slow run says more about it than about us


def measure(argv, env=None):
    """Runs argv with stdout to a scratch file; returns (wall seconds, CPU seconds, peak KiB, exit status)."""
    # Not /dev/null: GNU grep sees that and stops at the first match.
    with tempfile.TemporaryFile() as sink:
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdout=sink, stderr=subprocess.DEVNULL, env=env)
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    return seconds, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, child.returncode


def count_lines(argv, env):
    return int(subprocess.run(argv, env=env, capture_output=True, text=True).stdout.count("\n"))


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    hivehound, data = sys.argv[1], sys.argv[2]
    sizes = [int(v) for v in sys.argv[3:]] or [250000, 500000, 1000000]
    os.makedirs(data, exist_ok=True)
    print("| values | file MiB | keys | run | wall s | CPU s | peak RSS MiB | CPU µs per value | matches |")
    print("|---:|---:|---:|---|---:|---:|---:|---:|---:|")
    for size in sizes:
        path = os.path.join(data, "registry-%d.reg" % size)
        if not os.path.exists(path):
            subprocess.run([sys.executable, os.path.join(HERE, "registry_gen.py"), str(size), path], check=True)
        env = dict(os.environ, HIVEHOUND_REGISTRY=path)
        megabytes = os.path.getsize(path) / 2**20
        with open(path, "rb") as f:
            keys = sum(1 for line in f if line.startswith(b"["))
        runs = [
            ("load", [hivehound, "-u", "contoso"]),
            ("walk", [hivehound, "-lm", "-cu", "qx7zz#never"]),
            ("search", [hivehound, "-lm", "-cu", "-i", "contoso"]),
            ("grep -c", ["grep", "-c", "-i", "contoso", path]),
        ]
        for name, argv in runs:
            trials = [measure(argv, env) for _ in range(REPEATS)]
            seconds = min(t[0] for t in trials)
            cpu = min(t[1] for t in trials)
            peak_kib = max(t[2] for t in trials)
            status = max(t[3] for t in trials)
            if status != 0 and name != "grep -c":
                sys.exit("%s failed with status %d" % (" ".join(argv), status))
            matches = ""
            if name == "search":
                matches = str(count_lines(argv, env) - 6)  # banner, blank line, two headers, two counts
            elif name == "grep -c":
                matches = subprocess.run(argv, capture_output=True, text=True).stdout.strip()
            print("| %d | %.0f | %d | %s | %.3f | %.3f | %.0f | %.2f | %s |" %
                  (size, megabytes, keys, name, seconds, cpu, peak_kib / 1024, cpu * 1e6 / size, matches))
            sys.stdout.flush()
    # Replace mode on a copy of the smallest registry: every accepted change rewrites the whole file (checked
    # under its lock against what the run last wrote, written beside it, flushed, renamed), so the cost is
    # per change.
    size = sizes[0]
    copy = os.path.join(data, "replace-%d.reg" % size)
    with open(os.path.join(data, "registry-%d.reg" % size), "rb") as f, open(copy, "wb") as out:
        out.write(f.read())
    argv = [hivehound, "-q", "-lm", "-cu", "-vr", "Contoso.Studio", "Contoso\\Studio Pro"]
    env = dict(os.environ, HIVEHOUND_REGISTRY=copy)
    seconds, cpu, peak_kib, status = measure(argv, env)
    with open(copy, encoding="utf-8") as f:
        changes = f.read().count("Contoso\\\\Studio Pro")
    print("| %d | %.0f | | replace, %d changes written | %.3f | %.3f | %.0f | %.0f ms per change | %d |" %
          (size, os.path.getsize(copy) / 2**20, changes, seconds, cpu, peak_kib / 1024,
           seconds * 1000 / max(changes, 1), changes))
    os.remove(copy)
    # One key of 200,000 values beside 2,000 keys of 100: enumeration by index must cost the same per value.
    for name, keys, per_key in (("one key of 200,000 values", 1, 200000), ("2,000 keys of 100 values", 2000, 100)):
        path = os.path.join(data, "shape-%dx%d.reg" % (keys, per_key))
        with open(path, "w", encoding="utf-8", newline="\n") as out:
            out.write("Windows Registry Editor Version 5.00\n")
            for k in range(keys):
                out.write("\n[HKEY_CURRENT_USER\\Software\\Shape%d]\n" % k)
                for i in range(per_key):
                    out.write('"Value%d"="C:\\\\Program Files\\\\Vendor %d\\\\app.exe"\n' % (i, k * per_key + i))
        argv = [hivehound, "-i", "vendor 1999"]
        env = dict(os.environ, HIVEHOUND_REGISTRY=path)
        trials = [measure(argv, env) for _ in range(REPEATS)]
        cpu = min(t[1] for t in trials)
        print("| %d | %.0f | %d | search, %s | %.3f | %.3f | %.0f | %.2f | %d |" %
              (keys * per_key, os.path.getsize(path) / 2**20, keys, name, min(t[0] for t in trials), cpu,
               max(t[2] for t in trials) / 1024, cpu * 1e6 / (keys * per_key), count_lines(argv, env) - 4))
    # The largest registry once more as regedit itself exports: UTF-16LE with a byte-order mark.
    size = sizes[-1]
    utf16 = os.path.join(data, "registry-%d-utf16.reg" % size)
    if not os.path.exists(utf16):
        with open(os.path.join(data, "registry-%d.reg" % size), encoding="utf-8") as f, open(utf16, "wb") as out:
            out.write(b"\xff\xfe" + f.read().encode("utf-16-le"))
    argv = [hivehound, "-lm", "-cu", "-i", "contoso"]
    env = dict(os.environ, HIVEHOUND_REGISTRY=utf16)
    trials = [measure(argv, env) for _ in range(REPEATS)]
    cpu = min(t[1] for t in trials)
    print("| %d | %.0f | | search, UTF-16LE | %.3f | %.3f | %.0f | %.2f | %d |" %
          (size, os.path.getsize(utf16) / 2**20, min(t[0] for t in trials), cpu, max(t[2] for t in trials) / 1024,
           cpu * 1e6 / size, count_lines(argv, env) - 6))


if __name__ == "__main__":
    main()
