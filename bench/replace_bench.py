#!/usr/bin/env python3
"""Times replace mode on a whole machine's export: a thousand changes under -q against one change.

Usage: replace_bench.py HIVEHOUND DATA_FOLDER [VALUES] [--old OLD_HIVEHOUND] [--baseline BASE_HIVEHOUND]
                        [--work-folder FOLDER]

Makes DATA_FOLDER/export-VALUES.reg with registry_gen_export.py (UTF-16LE, CRLF, the shape of regedit's
export of a whole machine; a million values by default, about 430 MB) unless it is there and newer than the
generator's scripts, and times, on a fresh copy of it each time (the copy is not timed, and the file is in the page cache):

  search     hivehound -lm with the thousand-change pattern, no replacement: loading and the walk;
  1 change   hivehound -lm -q -vr with a pattern that one value matches;
  N changes  hivehound -lm -q -vr 'Contoso\\\\[A-C]' (about 1,100 values of a million);
  rewrite    the file copied to a temporary file beside it, fsynced and renamed over it (the floor of any
             change that must reach the disk), with dd;
  old        with --old, another build (one before changes were written in batches) with one change and
             with five, whose difference gives its cost per change, extrapolated to N.

Each row is the best of three runs. The figures the goal speaks of: N changes against 1 change, and the
time beyond the search that each costs.

Then, over every root (-lm -u -cu -cr, so that the changes fall under several roots of the one file), the
N-change run of this build (and with --baseline of another build) and the bare rewrite, taking turns round
by round, best of ALL_ROOTS_RUNS: the time, the time against the bare rewrite, and the peak memory (the
maximum resident size from wait4) against the file's size. The work copy lies in DATA_FOLDER, or in
--work-folder (/dev/shm, say, where the write costs next to nothing and the rows compare the code).
"""
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MANY_PATTERN = "Contoso\\\\[A-C]"
MANY_REPLACEMENT = "Contoso Ltd\\\\&"
OLD_SAMPLE_CHANGES = 5
RUNS = 3


ALL_ROOTS = ["-lm", "-u", "-cu", "-cr"]
ALL_ROOTS_RUNS = 5


def timed_with_memory(command, env):
    """Wall-clock seconds, peak resident bytes and standard output of one run."""
    start = time.monotonic()
    child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    output = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.monotonic() - start
    child.stdout.close()
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit("failed (%d): %s" % (child.returncode, " ".join(command)))
    return elapsed, usage.ru_maxrss * 1024, output.decode("utf-8", "replace")


def rewrite_once(source, work):
    """One bare rewrite of a fresh copy: copied beside itself, fsynced, renamed over it, the folder fsynced."""
    fresh_copy(source, work)
    temporary = work + ".rewrite"
    start = time.monotonic()
    subprocess.run(["dd", "if=" + work, "of=" + temporary, "bs=4M", "conv=fsync", "status=none"], check=True)
    os.rename(temporary, work)
    folder = os.open(os.path.dirname(work), os.O_RDONLY)
    os.fsync(folder)
    os.close(folder)
    return time.monotonic() - start


def all_roots_rows(builds, source, work):
    """The N-change run over every root for each (name, binary) of `builds`, the same search without the
    changes for the first build, and the bare rewrite, taking turns round by round; returns {name: (best
    time, peak bytes of that run, changes)} ("search" for the search) and the best rewrite."""
    best = {}
    rewrite = None
    changing = ALL_ROOTS + ["-q", "-vr", MANY_PATTERN, MANY_REPLACEMENT]
    runs = [(name, binary, changing) for name, binary in builds] + [("search", builds[0][1], ALL_ROOTS + [MANY_PATTERN])]
    for _ in range(ALL_ROOTS_RUNS):
        for name, binary, arguments in runs:
            fresh_copy(source, work)
            env = dict(os.environ, HIVEHOUND_REGISTRY=work)
            elapsed, peak, output = timed_with_memory(["nice", binary] + arguments, env)
            if name not in best or elapsed < best[name][0]:
                best[name] = (elapsed, peak, changes_in(output))
        elapsed = rewrite_once(source, work)
        rewrite = elapsed if rewrite is None else min(rewrite, elapsed)
    return best, rewrite


def timed(command, env):
    start = time.monotonic()
    result = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    elapsed = time.monotonic() - start
    if result.returncode != 0:
        sys.exit("failed (%d): %s" % (result.returncode, " ".join(command)))
    return elapsed, result.stdout.decode("utf-8", "replace")


def fresh_copy(source, work):
    shutil.copyfile(source, work)
    for leftover in (work + ".hivehound-lock",):
        if os.path.exists(leftover):
            os.unlink(leftover)


def best_of(source, work, command):
    best, output = None, ""
    for _ in range(RUNS):
        fresh_copy(source, work)
        env = dict(os.environ, HIVEHOUND_REGISTRY=work)
        elapsed, output = timed(command, env)
        best = elapsed if best is None else min(best, elapsed)
    return best, output


def changes_in(output):
    return output.count("\nChanged to: ") + output.startswith("Changed to: ")


def one_value_patterns(binary, work, count):
    """GUID texts that exactly one value under HKEY_LOCAL_MACHINE holds each, `count` of them."""
    env = dict(os.environ, HIVEHOUND_REGISTRY=work)
    _, output = timed([binary, "-lm", "^{[0-9A-F-]*}$"], env)
    seen = {}
    for line in output.splitlines():
        match = re.search(r": (\{[0-9A-F-]+\})$", line)
        if match:
            seen[match.group(1)] = seen.get(match.group(1), 0) + 1
    unique = [text[1:-1] for text, times in seen.items() if times == 1][:count]
    if len(unique) < count:
        sys.exit("too few GUID texts that one value alone holds")
    return unique


def bare_rewrite(source, work):
    return min(rewrite_once(source, work) for _ in range(RUNS))


def main():
    args = sys.argv[1:]
    options = {}
    for flag in ("--old", "--baseline", "--work-folder"):
        if flag in args:
            at = args.index(flag)
            options[flag] = args[at + 1]
            del args[at:at + 2]
    old = options.get("--old")
    if len(args) not in (2, 3):
        sys.exit(__doc__)
    binary, data = args[0], args[1]
    values = int(args[2]) if len(args) == 3 else 1000000
    os.makedirs(data, exist_ok=True)
    source = os.path.join(data, "export-%d.reg" % values)
    generators = [os.path.join(HERE, name) for name in ("registry_gen_export.py", "registry_gen.py")]
    if not os.path.exists(source) or any(os.path.getmtime(g) > os.path.getmtime(source) for g in generators):
        subprocess.run([sys.executable, generators[0], str(values), source], check=True)
    work = os.path.join(options.get("--work-folder", data), "work.reg")
    fresh_copy(source, work)
    few = one_value_patterns(binary, work, OLD_SAMPLE_CHANGES)
    one = few[0]

    search, _ = best_of(source, work, [binary, "-lm", MANY_PATTERN])
    single, output = best_of(source, work, [binary, "-lm", "-q", "-vr", one, "&"])
    assert changes_in(output) == 1, output[-500:]
    many, output = best_of(source, work, [binary, "-lm", "-q", "-vr", MANY_PATTERN, MANY_REPLACEMENT])
    count = changes_in(output)
    rewrite = bare_rewrite(source, work)

    size_mb = os.path.getsize(source) / 1e6
    print("file: %s, %d values, %.0f MB" % (os.path.basename(source), values, size_mb))
    print("| run | time | beyond the search |")
    print("|---|---:|---:|")
    print("| search (load and walk, no change) | %.2f s | |" % search)
    print("| 1 change under -q | %.2f s | %.2f s |" % (single, single - search))
    print("| %d changes under -q | %.2f s | %.2f s |" % (count, many, many - search))
    print("| bare rewrite (copy, fsync, rename) | %.2f s | |" % rewrite)
    if old:
        # The other build writes the whole file for each change: a few changes show its cost per change.
        old_single, output = best_of(source, work, [old, "-lm", "-q", "-vr", few[0], "&"])
        old_few, output = best_of(source, work, [old, "-lm", "-q", "-vr", "|".join(few), "&"])
        assert changes_in(output) == len(few), output[-500:]
        per_change = (old_few - old_single) / (len(few) - 1)
        print("| old build: 1 change under -q | %.2f s | %.2f s |" % (old_single, old_single - search))
        print("| old build: %d changes under -q | %.2f s | %.2f s a change after the first |"
              % (len(few), old_few, per_change))
        print("| old build: %d changes, extrapolated | %.0f s | |" % (count, old_single + (count - 1) * per_change))
    print()
    print("%d changes / 1 change: %.2f; beyond the search: %.2f; %d changes / bare rewrite: %.2f"
          % (count, many / single, (many - search) / max(single - search, 1e-9), count, many / rewrite))

    builds = [("this build", binary)]
    if "--baseline" in options:
        builds.append(("baseline", options["--baseline"]))
    best, rewrite = all_roots_rows(builds, source, work)
    size = os.path.getsize(source)
    print()
    print("over every root (%s), in %s, best of %d, taking turns:" % (" ".join(ALL_ROOTS), os.path.dirname(work),
                                                                      ALL_ROOTS_RUNS))
    print("| run | changes | time | / bare rewrite | beyond the search / bare rewrite | peak memory | / file |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    search_time, search_peak, _ = best["search"]
    print("| search alone (this build) | | %.2f s | | | %.0f MiB | %.2f |"
          % (search_time, search_peak / 2**20, search_peak / size))
    for name, _ in builds:
        elapsed, peak, changes = best[name]
        print("| %s | %d | %.2f s | %.2f | %.2f | %.0f MiB | %.2f |" % (
            name, changes, elapsed, elapsed / rewrite, (elapsed - search_time) / rewrite, peak / 2**20, peak / size))
    print("| bare rewrite (copy, fsync, rename) | | %.2f s | 1.00 | | | |" % rewrite)
    print("file: %.0f MiB" % (size / 2**20))
    os.unlink(work)


if __name__ == "__main__":
    main()
