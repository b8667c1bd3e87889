#!/usr/bin/env python3
"""Times a search of whole-machine exports against rg -c, iconv | grep -c and an earlier build.

Usage: registry_bench_export.py HIVEHOUND BASELINE DATA_DIR [VALUES ...]   (default 250000 ... 3000000)

For each size it generates an export with registry_gen_export.py (fixed seed: UTF-16LE, CRLF, about 0.6
keys per value, hex data about half of the bytes) and times, in one run and taking turns round by round:
  hivehound       hivehound -lm -cu -u -cr -i contoso on all the processors this process may use;
  rg -c           rg -c -i contoso on the same file (rg reads the byte-order mark and decodes UTF-16);
  1 core          both of these pinned with taskset to one processor:
                  hivehound, and iconv -f UTF-16LE -t UTF-8 | grep -c -i contoso;
  baseline        the same search with BASELINE, an earlier build (at 1,000,000 values only: it is slow).
Then the 1,000,000-value export once more with its sections shuffled (registry_gen_export.py --shuffled),
a file whose order is not the registry's. A last row does the same for the older benchmark shape
(registry_gen.py: UTF-8, LF, 300 values a key) with grep -c in place of iconv | grep -c. Each figure is the best of three runs (the baseline's of two);
peak memory is the maximum resident size, and "beyond the file" subtracts the file's size, since the
file is mapped and every page of it is read. Prints a Markdown table.
"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPEATS = 3
PATTERN = "contoso"


def measure(argv, env=None):
    """Runs argv with stdout to a scratch file; returns (wall seconds, peak KiB, output)."""
    with tempfile.TemporaryFile() as sink:
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdout=sink, stderr=subprocess.DEVNULL, env=env)
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.perf_counter() - start
        sink.seek(0)
        output = sink.read()
    if os.waitstatus_to_exitcode(status) not in (0, 1):
        sys.exit("%s failed with status %d" % (" ".join(argv), os.waitstatus_to_exitcode(status)))
    return seconds, usage.ru_maxrss, output


def hivehound_matches(output):
    # Banner, blank line, then a header and a count line for each of the two roots searched.
    return output.count(b"\n") - 6


def one_processor():
    return sorted(os.sched_getaffinity(0))[-1]


def run_size(rows, label, path, values, runs, baseline_runs):
    """Times `runs` (name -> (argv, env)) REPEATS times, taking turns; adds one row per run."""
    best = {name: None for name in runs}
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)  # every run finds the file cached
    schedule = [(name, run) for _ in range(REPEATS) for name, run in runs.items()]
    schedule += [(name, run) for _ in range(2) for name, run in baseline_runs.items()]
    best.update({name: None for name in baseline_runs})
    for name, (argv, env) in schedule:
        result = measure(argv, env)
        if best[name] is None or result[0] < best[name][0]:
            best[name] = result
    size = os.path.getsize(path)
    for name, (seconds, peak_kib, output) in best.items():
        if name.startswith("hivehound") or name.startswith("baseline"):
            matches = hivehound_matches(output)
            beyond = (peak_kib * 1024 - size) / values
            memory = "%.0f MiB, %.0f B/value beyond the file" % (peak_kib / 1024, beyond)
        else:
            matches = int(output.strip() or 0)
            memory = "%.0f MiB" % (peak_kib / 1024)
        rows.append((label, values, size, name, seconds, memory, matches))


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    hivehound, baseline, data = sys.argv[1], sys.argv[2], sys.argv[3]
    sizes = [int(v) for v in sys.argv[4:]] or [250000, 500000, 1000000, 2000000, 3000000]
    os.makedirs(data, exist_ok=True)
    core = str(one_processor())
    rows = []

    def bench(label, generator, path, size, one_core_peer, with_baseline, options=()):
        """Generates `path` when missing and times the runs of one row group."""
        if not os.path.exists(path):
            subprocess.run([sys.executable, os.path.join(HERE, generator), str(size), path] + list(options), check=True)
        env = dict(os.environ, HIVEHOUND_REGISTRY=path)
        search = [hivehound, "-lm", "-cu", "-u", "-cr", "-i", PATTERN]
        runs = {
            "hivehound": (search, env),
            "rg -c": (["rg", "-c", "-i", PATTERN, path], None),
            "hivehound, 1 core": (["taskset", "-c", core] + search, env),
            one_core_peer[0]: (["taskset", "-c", core] + one_core_peer[1], None),
        }
        baseline_runs = {"baseline": ([baseline] + search[1:], env)} if with_baseline else {}
        run_size(rows, label, path, size, runs, baseline_runs)

    def iconv_grep(path):
        return ("iconv | grep -c, 1 core",
                ["sh", "-c", "iconv -f UTF-16LE -t UTF-8 \"$0\" | grep -c -i %s" % PATTERN, path])

    for size in sizes:
        path = os.path.join(data, "export-%d.reg" % size)
        bench("export", "registry_gen_export.py", path, size, iconv_grep(path), size == 1000000)
    # The same registry with its sections out of the registry's order, as no export writes them.
    path = os.path.join(data, "export-shuffled-1000000.reg")
    bench("export, shuffled", "registry_gen_export.py", path, 1000000, iconv_grep(path), False, ["--shuffled"])
    # The older shape, as a second row.
    path = os.path.join(data, "registry-1000000.reg")
    bench("older shape", "registry_gen.py", path, 1000000, ("grep -c, 1 core", ["grep", "-c", "-i", PATTERN, path]), True)

    print("| shape | values | file | run | time | peak memory | matches | ratio |")
    print("|---|---:|---:|---|---:|---|---:|---:|")
    peers = {"hivehound": "rg -c", "hivehound, 1 core": "iconv | grep -c, 1 core", "baseline": "hivehound"}
    for label, values, size, name, seconds, memory, matches in rows:
        ratio = ""
        peer_name = peers.get(name)
        if label == "older shape" and name == "hivehound, 1 core":
            peer_name = "grep -c, 1 core"
        if peer_name:
            peer = [r for r in rows if r[0] == label and r[1] == values and r[3] == peer_name]
            if peer:
                ratio = "%.2f× %s" % (seconds / peer[0][4], peer_name)
        print("| %s | %d | %.0f MiB | %s | %.3f s | %s | %d | %s |" %
              (label, values, size / 2**20, name.replace("|", "\\|"), seconds, memory, matches,
               ratio.replace("|", "\\|")))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
