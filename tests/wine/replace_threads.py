"""Replace mode in threads against the walk on one thread, on Wine's own registry.

For each command line of RUNS and each executable, the fixture is imported afresh before every run, the run
is made with HIVEHOUND_THREADS=1, 2 and 64, and standard output, standard error, the exit status and the
fixture's keys afterwards (`reg export`) must be the same bytes for every number of threads. The one
normalisation is the key times of --json, which are those of each run's import.

The fixture lies under HKLM\\System\\CurrentControlSet\\Services, and a link (key_link.c) shows it a second
time as HKLM\\System\\HivehoundThreadsLink, which comes after it in the walk, as CurrentControlSet shows
ControlSet001 on Windows: a walk of HKEY_LOCAL_MACHINE meets each of its values twice, the second time after
the first meeting changed it. The replacement of the plain runs keeps the match, so
the second meeting replaces again what the first one wrote; --global's removes it, so the second meeting
must find nothing. One key opens for reading only (key_security.c), where each write fails as it does on
one thread.
"""
import os
import re
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))

TOP = "HKLM\\System\\CurrentControlSet\\Services\\HivehoundThreads"
LINK = "HKLM\\System\\HivehoundThreadsLink"
LINK_TARGET = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\HivehoundThreads"
READ_ONLY = TOP + "\\Group03\\Item007"
READ_ONLY_RULES = "D:P(A;;KR;;;WD)"
OPEN_TO_ALL = "D:P(A;;KA;;;WD)"
GROUPS, ITEMS, VALUES = 12, 40, 4  # 480 keys, 1,920 values; one value in six holds the token
THREAD_COUNTS = ("1", "2", "64")
PATTERN = "hhthr-[0-9]+"

RUNS = [
    ("answers", ["-lm", "-vr", PATTERN, "&x"], "y\nn\ny\nn\na\n"),
    ("quiet", ["-lm", "-q", "-vr", PATTERN, "&x"], ""),
    ("dry run", ["-lm", "-q", "--dry-run", "-vr", PATTERN, "&x"], ""),
    ("global", ["-lm", "-q", "--global", "-vr", PATTERN, "gone"], ""),
    ("max count", ["-lm", "-q", "--max-count=9", "-vr", PATTERN, "&x"], ""),
    ("json", ["-lm", "-q", "--json", "-vr", PATTERN, "&x"], ""),
]

KEY_TIME = re.compile(rb'"modified":"[^"]*"')


def fixture_text():
    lines = ["Windows Registry Editor Version 5.00", ""]
    number = 0
    for group in range(GROUPS):
        for item in range(ITEMS):
            lines.append("[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\HivehoundThreads\\Group%02d\\Item%03d]"
                         % (group, item))
            for value in range(VALUES):
                number += 1
                if number % 6 == 0:
                    data = "C:\\\\Tools\\\\hhthr-%d\\\\hhthr-%d.dll" % (number, number + 1)
                else:
                    data = "C:\\\\Tools\\\\plain-%d.dll" % number
                lines.append('"Value%d"="%s"' % (value, data))
            lines.append("")
    return "\r\n".join(lines) + "\r\n"


def build_key_link(folder):
    """The helper that makes a registry link (key_link.c), built for this run."""
    exe = os.path.join(folder, "key_link.exe")
    subprocess.run(["i686-w64-mingw32-gcc", "-O2", "-static", "-o", exe, os.path.join(HERE, "key_link.c"),
                    "-ladvapi32"], check=True)
    return exe


def reset(wine, fixture):
    wine.run([wine.key_security, READ_ONLY, OPEN_TO_ALL])
    wine.run(["reg", "delete", TOP, "/f"])
    problems = []
    if wine.run(["reg", "import", fixture]).returncode != 0:
        problems.append("reg import of the fixture failed")
    if wine.run([wine.key_security, READ_ONLY, READ_ONLY_RULES]).returncode != 0:
        problems.append("could not make %s read-only" % READ_ONLY)
    return problems


def exported(wine, folder):
    path = os.path.join(folder, "threads-export.reg")
    if os.path.exists(path):
        os.remove(path)
    result = wine.run(["reg", "export", TOP, windows_path(path), "/y"])
    if result.returncode != 0:
        return b"<reg export failed>"
    with open(path, "rb") as exported_file:
        return exported_file.read()


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def outcome(wine, exe, args, stdin, threads, folder, fixture):
    problems = reset(wine, fixture)
    env = dict(wine.env, HIVEHOUND_THREADS=threads)
    saved, wine.env = wine.env, env
    try:
        result = wine.run([exe] + args, stdin=stdin.encode("latin-1"), cwd=folder)
    finally:
        wine.env = saved
    out = KEY_TIME.sub(b'"modified":"<time>"', result.stdout)
    return problems, (out, result.stderr, result.returncode, exported(wine, folder))


def check(wine, executables, folder, importable_bytes):
    """Returns (passed, failures); each failure a text."""
    fixture = os.path.join(folder, "threads.reg")
    with open(fixture, "wb") as out:
        out.write(importable_bytes(fixture_text()))
    fixture = windows_path(fixture)
    passed, failures = 0, []
    setup = reset(wine, fixture)
    link = build_key_link(folder)
    if wine.run([link, LINK, LINK_TARGET]).returncode != 0 or wine.run(["reg", "query", LINK]).returncode != 0:
        setup.append("the link %s to the fixture could not be made" % LINK)
    if setup:
        return 0, ["replace in threads: " + "; ".join(setup)]
    for view, exe in executables:
        for name, args, stdin in RUNS:
            problems = []
            outcomes = {}
            for threads in THREAD_COUNTS:
                run_problems, outcomes[threads] = outcome(wine, exe, args, stdin, threads, folder, fixture)
                problems += run_problems
            serial = outcomes["1"]
            if b"HivehoundThreadsLink" not in serial[0] and name != "max count":
                problems.append("the run on one thread did not meet the fixture through the link:\n%s"
                                % serial[0].decode("latin-1")[-2000:])
            for threads in THREAD_COUNTS[1:]:
                for part, label in enumerate(("standard output", "standard error", "exit status", "registry")):
                    if outcomes[threads][part] != serial[part]:
                        problems.append("%s with HIVEHOUND_THREADS=%s differs from one thread:\n%r\nagainst\n%r"
                                        % (label, threads, outcomes[threads][part][:2000], serial[part][:2000]))
            if problems:
                failures.append("[win%d] replace in threads, %s\n  %s" % (view, name, "\n  ".join(problems)))
            else:
                passed += 1
    wine.run([wine.key_security, READ_ONLY, OPEN_TO_ALL])
    wine.run(["reg", "delete", TOP, "/f"])
    return passed, failures
