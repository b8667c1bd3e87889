#!/usr/bin/env python3
"""Times --patterns=FILE on the 1,000,000-value export against one pattern, beside rg -c -f.

Usage: patterns_bench.py HIVEHOUND EXPORT.reg LIST_DIR

Writes two lists into LIST_DIR (fixed seed): 10,000 literal lines (random tokens of 8 to 16 letters and
digits, as in a list of indicators, with "Contoso", a vendor that about 1 value in 100 names, as the last
line) and 100 ordinary patterns (sets, repeats and alternatives over random tokens, the last one
"Contos[eo]"). Then times, taking turns, each run REPEATS times, all with --count over the four roots:
  one literal      hivehound -F Contoso, the base of every ratio;
  10,000 literals  hivehound -F --patterns=LIST, and with -i (beside one literal with -i);
  one pattern      hivehound Contos[eo];
  100 patterns     hivehound --patterns=LIST;
and rg -c -F -f LIST (and rg -c -f for the patterns) on the same file, with rg -c -F Contoso as rg's own
base (rg counts matching lines, hivehound matching values: the counts differ by the lines that are not
values). Each figure is the best of its runs. Prints a Markdown table.
"""
import os
import random
import subprocess
import sys
import tempfile
import time

REPEATS = 5
LITERAL_LINES = 10000
PATTERN_LINES = 100
ROOTS = ["-lm", "-cu", "-u", "-cr", "--count"]


def token(rng, low, high):
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    return "".join(rng.choice(letters) for _ in range(rng.randrange(low, high + 1)))


def write_lists(folder):
    rng = random.Random(20270102)
    literals = [token(rng, 8, 16) for _ in range(LITERAL_LINES - 1)] + ["Contoso"]
    shapes = ["%s[0-9]*%s", "%s|%s", "(%s)+x%s", "%s.*%s", "[a-f]%s[^\\\\]*%s"]
    patterns = [rng.choice(shapes) % (token(rng, 4, 8), token(rng, 3, 6)) for _ in range(PATTERN_LINES - 1)]
    patterns.append("Contos[eo]")
    paths = (os.path.join(folder, "literals.txt"), os.path.join(folder, "patterns.txt"))
    for path, lines in zip(paths, (literals, patterns)):
        with open(path, "w", newline="\n") as out:
            out.write("\n".join(lines) + "\n")
    return paths


def measure(argv, env):
    with tempfile.TemporaryFile() as sink:
        start = time.perf_counter()
        subprocess.run(argv, stdout=sink, stderr=subprocess.DEVNULL, env=env)
        seconds = time.perf_counter() - start
        sink.seek(0)
        return seconds, sink.read()


def hivehound_count(output):
    return sum(int(line.rsplit(b":", 1)[1].split()[0]) for line in output.splitlines() if line.strip())


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    hivehound, export, folder = sys.argv[1:]
    os.makedirs(folder, exist_ok=True)
    literals, patterns = write_lists(folder)
    env = dict(os.environ, HIVEHOUND_REGISTRY=export)
    runs = [
        ("one literal: -F Contoso", [hivehound] + ROOTS + ["-F", "Contoso"], "hivehound"),
        ("10,000 literals: -F --patterns", [hivehound] + ROOTS + ["-F", "--patterns=" + literals], "hivehound"),
        ("one literal: -F -i Contoso", [hivehound] + ROOTS + ["-F", "-i", "Contoso"], "hivehound"),
        ("10,000 literals: -F -i --patterns", [hivehound] + ROOTS + ["-F", "-i", "--patterns=" + literals], "hivehound"),
        ("one pattern: Contos[eo]", [hivehound] + ROOTS + ["Contos[eo]"], "hivehound"),
        ("100 patterns: --patterns", [hivehound] + ROOTS + ["--patterns=" + patterns], "hivehound"),
        ("rg -c -F Contoso", ["rg", "-c", "-F", "Contoso", export], "rg"),
        ("rg -c -F -f (10,000 literals)", ["rg", "-c", "-F", "-f", literals, export], "rg"),
        ("rg -c -f (100 patterns)", ["rg", "-c", "-f", patterns, export], "rg"),
    ]
    subprocess.run(["cat", export], stdout=subprocess.DEVNULL, check=True)  # every run finds the file cached
    best = {}
    for _ in range(REPEATS):
        for name, argv, kind in runs:
            seconds, output = measure(argv, env)
            if name not in best or seconds < best[name][0]:
                best[name] = (seconds, output)
    base = {"hivehound": best[runs[0][0]][0], "rg": best["rg -c -F Contoso"][0]}
    print("| run | time | matches | ratio to one literal |")
    print("|---|---:|---:|---:|")
    for name, argv, kind in runs:
        seconds, output = best[name]
        count = hivehound_count(output) if kind == "hivehound" else int(output.strip() or 0)
        print("| %s | %.3f s | %d | %.2f |" % (name, seconds, count, seconds / base[kind]))


if __name__ == "__main__":
    main()
