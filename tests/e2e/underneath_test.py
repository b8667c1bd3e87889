#!/usr/bin/env python3
"""A hive that another program rewrites or cuts short while the tool runs: never a crash, never a lost change.

Usage: underneath_test.py BINARY REG_TO_HIVE

A second program changes the hive at a chosen moment of a run: `truncate -s 4096`, or libhivex's own commit
(hivexregedit --merge), which truncates the file and rewrites it in place. The moment is
 - during a search: the tool's output is read until part of it has come, while the walk is held up by the
   full pipe, and the rest after the change;
 - during a replace run: at its first prompt, before the answer "a" accepts every change.
The search must print what the hive held when it was read, every line of it; a replace run must write every
change whose value the other program left alone and report the others as conflicts. Either way standard
error says once that the file changed while it was searched, and the status is 1.
"""
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

WAIT_SECONDS = 20
NOTE_END = b"; what was searched is the hive as it was read\n"


def reg_text(keys, values):
    lines = ["Windows Registry Editor Version 5.00", ""]
    for k in range(keys):
        lines.append("[HKEY_CURRENT_USER\\Software\\K%03d]" % k)
        lines += ['"v%d"="hhq value %d of key %d long enough to fill the output"' % (v, v, k) for v in range(values)]
        lines.append("")
    return "\r\n".join(lines) + "\r\n"


def make_hive(builder, folder, keys, values):
    source = os.path.join(folder, "source.reg")
    with open(source, "w") as out:
        out.write(reg_text(keys, values))
    subprocess.run([builder, "--name", "NTUSER.DAT", os.path.join(folder, "NTUSER.DAT"), source], check=True)


def rewrite_with_libhivex(hive):
    """libhivex's commit, as hivexsh and hivexregedit make it: one value changed, the file rewritten in place."""
    merge = os.path.join(os.path.dirname(hive), "merge.reg")
    with open(merge, "w") as out:
        out.write('Windows Registry Editor Version 5.00\r\n\r\n[\\Software\\K001]\r\n"v1"="theirs"\r\n')
    subprocess.run(["hivexregedit", "--merge", "--prefix", "HKEY_CURRENT_USER", hive, merge], check=True)


def cut_short(hive):
    subprocess.run(["truncate", "-s", "4096", hive], check=True)


def read_some(stream, until, seen):
    deadline = time.monotonic() + WAIT_SECONDS
    while not until(seen):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            raise AssertionError("the tool went quiet; output so far ends %r" % bytes(seen[-200:]))
        chunk = os.read(stream.fileno(), 65536)
        if not chunk:
            raise AssertionError("output ended early: %r" % bytes(seen[-200:]))
        seen += chunk


def finish(process, seen):
    rest, errors = process.communicate(timeout=WAIT_SECONDS)
    return bytes(seen) + rest, errors, process.returncode


def string_values(hive):
    listing = subprocess.run(["reglookup", "-H", "-t", "SZ", hive], stdout=subprocess.PIPE, check=True).stdout
    return {fields[0]: fields[2] for fields in (line.split(b",") for line in listing.splitlines()) if fields[1:2] == [b"SZ"]}


def check_note(errors, status, problems, what):
    if status != 1:
        problems.append("%s: status %d (135 is a crash by SIGBUS)" % (what, status))
    notes = [line for line in errors.splitlines(True) if b"changed while it was searched (" in line]
    if len(notes) != 1 or not notes[0].endswith(NOTE_END):
        problems.append("%s: one note on the change expected; standard error was %r" % (what, errors))


def search_case(binary, builder, change, what):
    folder = tempfile.mkdtemp(prefix="hivehound-underneath-")
    try:
        make_hive(builder, folder, 400, 40)  # about 1.3 MB of output: far more than a pipe holds
        env = dict(os.environ, HIVEHOUND_REGISTRY="NTUSER.DAT")
        args = [binary, "-cu", "hhq"]
        whole = subprocess.run(args, cwd=folder, env=env, stdout=subprocess.PIPE, check=True).stdout
        process = subprocess.Popen(args, cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        seen = bytearray()
        read_some(process.stdout, lambda text: len(text) >= 100000, seen)
        change(os.path.join(folder, "NTUSER.DAT"))
        output, errors, status = finish(process, seen)
        problems = []
        if output != whole:
            problems.append("%s: the output differs from the hive's as read (%d bytes, not %d)"
                            % (what, len(output), len(whole)))
        check_note(errors, status, problems, what)
        return problems
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def replace_case(binary, builder, change, what, expect_written):
    folder = tempfile.mkdtemp(prefix="hivehound-underneath-")
    try:
        make_hive(builder, folder, 3, 3)
        hive = os.path.join(folder, "NTUSER.DAT")
        process = subprocess.Popen([binary, "-cu", "-vr", "hhq", "dog"], cwd=folder,
                                   env=dict(os.environ, HIVEHOUND_REGISTRY="NTUSER.DAT"),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        seen = bytearray()
        read_some(process.stdout, lambda text: text.endswith(b"(y/n/a) ?: "), seen)
        change(hive)
        after_change = open(hive, "rb").read()
        process.stdin.write(b"a\n")
        process.stdin.flush()
        output, errors, status = finish(process, seen)
        problems = []
        check_note(errors, status, problems, what)
        if expect_written:
            values = string_values(hive)
            for k in range(3):
                for v in range(3):
                    name = b"/Software/K%03d/v%d" % (k, v)
                    wanted = b"theirs" if (k, v) == (1, 1) else b"dog value %d of key %d long enough to fill the output" % (v, k)
                    if values.get(name) != wanted:
                        problems.append("%s: %s holds %r, not %r" % (what, name, values.get(name), wanted))
            if b'value "v1" of key \\Software\\K001 was changed by another program' not in errors:
                problems.append("%s: the other program's value is not reported as a conflict: %r" % (what, errors))
        elif open(hive, "rb").read() != after_change:
            problems.append("%s: the hive that another program cut short was written over" % what)
        return problems
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    binary, builder = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    problems = (search_case(binary, builder, cut_short, "search, cut short") +
                search_case(binary, builder, rewrite_with_libhivex, "search, rewritten by libhivex") +
                replace_case(binary, builder, rewrite_with_libhivex, "replace, rewritten by libhivex", True) +
                replace_case(binary, builder, cut_short, "replace, cut short", False))
    if problems:
        sys.exit("FAIL:\n" + "\n".join(problems))
    print("a hive changed underneath a search or a replace run: a note and status 1, every change kept")


if __name__ == "__main__":
    main()
