#!/usr/bin/env python3
"""The walk in threads prints what the walk on one thread prints.

Generates whole-machine exports (bench/registry_gen_export.py: one in the registry's order, one shuffled)
and a hive made from one of them, and runs a table of command lines on each with HIVEHOUND_THREADS=1 (the
serial walk) and with 2 and 64 threads, comparing standard output, standard error and the exit status byte
for byte. Also a closed pipe: a reader that takes the first lines and goes must end every run alike.

Usage: threads_test.py HIVEHOUND [REG_TO_HIVE]
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "..", "..", "bench", "registry_gen_export.py")
ROOTS = ["-lm", "-u", "-cr", "-cu"]

CASES = [
    ["-i", "contoso"],
    ["-n", "-i", "--keys", "--types=all", "a"],
    ["--json", "-i", "contoso"],
    ["--json", "--keys", "-n", "--types=all", "x"],
    ["--list-keys", "--keys", "-i", "run"],
    ["--count", "e"],
    ["--count", "--json", "e"],
    ["--max-count=1", "-i", "a"],
    ["--max-count=777", "-n", "--keys", "-i", "a"],
    ["--only-matching", "--color=always", "-i", "v[a-z]+"],
    ["--word", "-i", "--types=sz,multi_sz,dword", "1"],
    ["--since=2000-01-01", "-i", "contoso"],
    ["--key=HKLM\\SOFTWARE\\Classes", "-n", "-i", "clsid"],
    ["-F", "-i", "C:\\"],
    # Patterns whose needed texts let the threads pass over values, and patterns without any.
    ["-i", "contoso|fabrikam"],
    ["-n", "Run"],
    ["-F", "-i", "PROGRAM FILES"],
    ["-i", "caf\u00e9"],
    ["-n", "^[A-Z]"],
    ["--whole", "-n", "-i", "(shell|open)"],
]


def run(hivehound, registry, arguments, threads, stdout=subprocess.PIPE):
    environment = dict(os.environ, HIVEHOUND_REGISTRY=registry, HIVEHOUND_THREADS=str(threads))
    done = subprocess.run([hivehound] + ROOTS + arguments, env=environment, stdout=stdout,
                          stderr=subprocess.PIPE, timeout=300)
    return done.stdout, done.stderr, done.returncode


def long_names_file(path):
    """A registry of 6,000 keys where some values' names are too long to be read: each is reported on
    standard error where the walk meets it, between hits."""
    lines = ["Windows Registry Editor Version 5.00", ""]
    for key in range(6000):
        lines.append("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor%d\\Key%d]" % (key % 7, key))
        lines.append('"hit"="zebra %d"' % key)
        if key % 997 == 0:
            lines.append('"%s"="zebra too"' % ("n" * 70000))
        lines.append("")
    with open(path, "w", encoding="utf-8", newline="\r\n") as out:
        out.write("\n".join(lines))


def run_merged(hivehound, registry, arguments, threads):
    """Standard output and standard error in one pipe, in the order the run wrote them."""
    environment = dict(os.environ, HIVEHOUND_REGISTRY=registry, HIVEHOUND_THREADS=str(threads))
    done = subprocess.run([hivehound, "-lm"] + arguments, env=environment, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=300)
    return done.stdout, done.returncode


def closed_pipe(hivehound, registry, threads):
    """Status and standard error of a run whose reader goes after 10 lines."""
    environment = dict(os.environ, HIVEHOUND_REGISTRY=registry, HIVEHOUND_THREADS=str(threads))
    process = subprocess.Popen([hivehound] + ROOTS + ["-n", "--keys", "--types=all", "."], env=environment,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for _ in range(10):
        process.stdout.readline()
    process.stdout.close()
    said = process.stderr.read()
    return process.wait(timeout=300), said


def main():
    hivehound = sys.argv[1]
    reg_to_hive = sys.argv[2] if len(sys.argv) > 2 else None
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        registries = []
        for name, extra in (("ordered.reg", []), ("shuffled.reg", ["--shuffled"])):
            path = os.path.join(folder, name)
            subprocess.run([sys.executable, GENERATOR, "30000", path, "7"] + extra, check=True)
            registries.append(path)
        if reg_to_hive:
            # Hives are read on one thread whatever the setting; the run must not differ for it.
            hive = os.path.join(folder, "software.hive")
            subprocess.run([reg_to_hive, "--root", "HKLM\\SOFTWARE", hive, registries[0]], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            registries.append("HKLM\\SOFTWARE=" + hive)
        long_names = os.path.join(folder, "long_names.reg")
        long_names_file(long_names)
        for arguments in (["zebra"], ["-n", "zebra"], ["--max-count=3000", "zebra"]):
            serial = run_merged(hivehound, long_names, arguments, 1)
            if b"is passed over" not in serial[0] or serial[1] != 1:
                print("FAIL: the long names were not reported:", arguments)
                failures += 1
            for threads in (2, 64):
                if run_merged(hivehound, long_names, arguments, threads) != serial:
                    print("FAIL: lines about entries passed over stand elsewhere with", threads, "threads:",
                          " ".join(arguments))
                    failures += 1
        patterns = os.path.join(folder, "patterns.txt")
        with open(patterns, "w") as out:
            out.write("contoso\nfabrik[a-z]+\n^Run$\n")
        cases = CASES + [["--patterns=" + patterns, "-i", "-n"], ["--patterns=" + patterns, "--json", "--keys"]]
        for registry in registries:
            for arguments in cases:
                serial = run(hivehound, registry, arguments, 1)
                if not serial[0] and serial[2] != 2:
                    print("no output at all from", arguments, "on", registry, serial[1].decode(errors="replace"))
                    failures += 1
                for threads in (2, 64):
                    if run(hivehound, registry, arguments, threads) != serial:
                        print("FAIL:", " ".join(arguments), "on", os.path.basename(registry), "with", threads,
                              "threads differs from the serial walk")
                        failures += 1
            serial_pipe = closed_pipe(hivehound, registry, 1)
            for threads in (2, 64):
                if closed_pipe(hivehound, registry, threads) != serial_pipe:
                    print("FAIL: a closed pipe ends the run differently with", threads, "threads on", registry)
                    failures += 1
    print("threads_test:", "ok" if failures == 0 else "%d failures" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
