#!/usr/bin/env python3
"""A run whose standard output nobody reads (`hivehound ... | sleep 60`) still commits its changes, and
SIGTERM still ends it at once.

Usage: blocked_output_test.py BINARY REG_TO_HIVE

For a .reg file and for a hive built from it by REG_TO_HIVE: a replacement of many values (-q -vr, far more
output than a pipe holds) runs with standard output on a pipe whose reader never reads, so the run blocks
in a write. The first change must be in the file within CHANGE_SECONDS of the start, while the run is
still blocked; a SIGTERM must then end the run within END_SECONDS, by that signal, with no change lost of
those in the file before it (it commits what it accepted, if anything, and takes nothing back).
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

VALUES = 3000
CHANGE_SECONDS = 2.0
END_SECONDS = 1.0
KEY = "HKEY_CURRENT_USER\\Software\\HivehoundTest\\Blocked"


def fixture_text():
    lines = ["Windows Registry Editor Version 5.00", "", "[%s]" % KEY]
    lines += ['"v%04d"="hhqblock number %d, with some words after it"' % (i, i) for i in range(VALUES)]
    return "\r\n".join(lines) + "\r\n"


def changed_count(path, hive):
    """How many values of the file hold the replacement text."""
    if hive:
        listing = subprocess.run(["reglookup", "-H", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return listing.stdout.count(b"hhqdone number")
    with open(path, "rb") as data:
        return data.read().count(b"hhqdone number")


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def check(binary, builder, hive):
    name = "hive" if hive else ".reg file"
    folder = tempfile.mkdtemp(prefix="hivehound-blocked-")
    reader, writer = os.pipe()
    tool = None
    try:
        source = os.path.join(folder, "blocked.reg")
        with open(source, "w", encoding="utf-8", newline="") as out:
            out.write(fixture_text())
        path, named = source, "blocked.reg"
        if hive:
            path, named = os.path.join(folder, "HKCU.hive"), "HKCU=HKCU.hive"
            subprocess.run([builder, "--root", "HKCU", path, source], check=True, stderr=subprocess.DEVNULL)
        env = dict(os.environ, HIVEHOUND_REGISTRY=named)
        tool = subprocess.Popen([binary, "-q", "-vr", "hhqblock", "hhqdone"], cwd=folder, env=env,
                                stdin=subprocess.DEVNULL, stdout=writer, stderr=subprocess.PIPE)
        os.close(writer)
        writer = None
        problems = []
        if not wait_until(lambda: changed_count(path, hive) > 0, CHANGE_SECONDS):
            problems.append("no change is in the file %.1f s after the start" % CHANGE_SECONDS)
        before = changed_count(path, hive)
        if tool.poll() is not None:
            return ["[%s] the run ended (status %d) although nobody read its output" % (name, tool.returncode)]
        sent = time.monotonic()
        tool.send_signal(signal.SIGTERM)
        try:
            status = tool.wait(timeout=10)
        except subprocess.TimeoutExpired:
            tool.kill()
            status = tool.wait()
        took = time.monotonic() - sent
        if took > END_SECONDS:
            problems.append("SIGTERM took %.1f s to end the run" % took)
        if status != -signal.SIGTERM:
            problems.append("the run ended with status %d, not by SIGTERM" % status)
        changed = changed_count(path, hive)
        if changed < before:
            problems.append("%d changes were in the file before the signal, %d after it" % (before, changed))
        errors = tool.stderr.read()
        if errors:
            problems.append("standard error: %r" % errors)
        return ["[%s] %s" % (name, problem) for problem in problems]
    finally:
        if tool and tool.poll() is None:
            tool.kill()
            tool.wait()
        if tool:
            tool.stderr.close()
        os.close(reader)
        if writer is not None:
            os.close(writer)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    binary, builder = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    problems = check(binary, builder, False) + check(binary, builder, True)
    for problem in problems:
        print("FAIL " + problem)
    print("blocked output: %d failed" % len(problems))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
