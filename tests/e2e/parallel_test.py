#!/usr/bin/env python3
"""Runs the README's sweep of many machines with GNU parallel, exactly as the README gives it.

Usage: parallel_test.py HIVEHOUND REG_TO_HIVE README

The README's `parallel` command line and the `jq` line after it are taken from README.md, so that the two
cannot drift apart. In a temporary folder, cases/ holds three collections of two machines each (Windows
folders whose hives reg_to_hive builds; one machine has a user profile, one has no hit at all); the
command runs there with the built hivehound first on PATH. Every merged JSON line must name one of the six
machines, each machine must have its own hits and exactly one counts line with their number, and the jq
line must print each hit once with its machine.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HIT = "C:\\\\Tools\\\\MiMiKatz.exe"  # as a .reg file writes it; the search is for "mimikatz" under -i

# Per collection and machine: the SOFTWARE hive's values, and the values of a user's NTUSER.DAT, if any.
MACHINES = {
    ("c1", "m1"): ({"Tool": HIT, "Note": "clean"}, None),
    ("c1", "m2"): ({"Note": "clean"}, None),
    ("c2", "m1"): ({"Tool": HIT, "Copy": "D:\\\\mimikatz\\\\x64"}, None),
    ("c2", "m2"): ({"Note": "clean"}, {"Recent": HIT}),
    ("c3", "m1"): ({"Tool": HIT}, None),
    ("c3", "m2"): ({"Copy": "D:\\\\mimikatz\\\\x64"}, None),
}


def reg_text(root_key, values):
    lines = ["Windows Registry Editor Version 5.00", "", "[%s\\Software\\HivehoundTest]" % root_key]
    lines += ['"%s"="%s"' % (name, data) for name, data in values.items()]
    return "\r\n".join(lines) + "\r\n"


def build_hive(reg_to_hive, folder, root, name, path, text):
    source = os.path.join(folder, "source.reg")
    with open(source, "w", encoding="utf-8", newline="") as out:
        out.write(text)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run([reg_to_hive, "--root", root, "--name", name, path, source], check=True)
    os.remove(source)


def build_cases(reg_to_hive, folder):
    """The collections; returns {machine's source text: set of (root, key, name) it must hit}."""
    expected = {}
    for (collection, machine), (software, user) in MACHINES.items():
        top = os.path.join(folder, "cases", collection, machine)
        build_hive(reg_to_hive, folder, "HKLM\\SOFTWARE", "SOFTWARE",
                   os.path.join(top, "Windows", "System32", "config", "SOFTWARE"),
                   reg_text("HKEY_LOCAL_MACHINE", software))
        hits = {("HKEY_LOCAL_MACHINE", "\\SOFTWARE\\HivehoundTest", name) for name, data in software.items()
                if "mimikatz" in data.lower()}
        if user:
            build_hive(reg_to_hive, folder, "HKCU", "NTUSER.DAT", os.path.join(top, "Users", "bob", "NTUSER.DAT"),
                       reg_text("HKEY_CURRENT_USER", user))
            hits |= {("HKEY_USERS", "\\bob\\Software\\HivehoundTest", name) for name in user}
        # parallel hands each collection over as "cases/cN/", which the machine's folder name follows.
        expected["cases/%s/%s" % (collection, machine)] = hits
    return expected


def readme_commands(readme):
    """The README's parallel command and the jq line right after it, as shell command lines."""
    lines = [line.strip() for line in open(readme, encoding="utf-8")]
    for index, line in enumerate(lines):
        if line.startswith("$ parallel "):
            following = lines[index + 1] if index + 1 < len(lines) else ""
            if not following.startswith("$ jq "):
                sys.exit("README.md: the parallel command is not followed by a jq line")
            return line[2:], following[2:]
    sys.exit("README.md holds no parallel command")


def check(expected, hits_file, jq_output):
    problems = []
    found = {source: set() for source in expected}
    counts = {source: [] for source in expected}
    for line in open(hits_file, encoding="utf-8"):
        record = json.loads(line)
        first = next(iter(record), None)
        if first != "source":
            problems.append("a line does not begin with its source: %s" % line.strip())
            continue
        source = record["source"]
        if source not in expected:
            problems.append("a line names a source that is no machine of the sweep: %s" % line.strip())
        elif "counts" in record:
            counts[source].append(sum(record["counts"].values()))
        else:
            found[source].add((record["root"], record["key"], record["name"]))
    for source, hits in expected.items():
        if found[source] != hits:
            problems.append("%s: hits %s, expected %s" % (source, sorted(found[source]), sorted(hits)))
        if counts[source] != [len(hits)]:
            problems.append("%s: counts lines %s, expected one of %d" % (source, counts[source], len(hits)))
    wanted = sorted("%s: %s\\%s" % (source, key, name) for source, hits in expected.items() for _, key, name in hits)
    if sorted(jq_output.splitlines()) != wanted:
        problems.append("the jq line printed:\n%s\nexpected (in any order):\n%s" % (jq_output, "\n".join(wanted)))
    return problems


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    hivehound, reg_to_hive, readme = (os.path.abspath(argument) for argument in sys.argv[1:])
    if not shutil.which("parallel"):
        sys.exit("GNU parallel is not installed (the Debian package \"parallel\"; tools/install-deps.sh installs "
                 "it): the README's sweep of many machines cannot be run")
    sweep, report = readme_commands(readme)
    folder = tempfile.mkdtemp(prefix="hivehound-parallel-")
    try:
        expected = build_cases(reg_to_hive, folder)
        env = dict(os.environ, PATH=os.path.dirname(hivehound) + os.pathsep + os.environ.get("PATH", ""))
        env.pop("HIVEHOUND_REGISTRY", None)
        run = subprocess.run(["bash", "-c", sweep], cwd=folder, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=120)
        if run.returncode != 0:
            sys.exit("the sweep ended with status %d:\n%s" % (run.returncode, run.stderr.decode("latin-1")))
        jq = subprocess.run(["bash", "-c", report], cwd=folder, env=env, stdout=subprocess.PIPE, check=True,
                            timeout=60)
        problems = check(expected, os.path.join(folder, "hits.jsonl"), jq.stdout.decode("utf-8"))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if problems:
        sys.exit("\n".join(problems))
    print("the README's sweep found every hit of the six machines")


if __name__ == "__main__":
    main()
