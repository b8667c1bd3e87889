#!/usr/bin/env python3
"""An undo file restores the registry: a replacement run with --undo, then --import of its undo file, leaves
every value as it was before the run.

Usage: undo_test.py BINARY REG_TO_HIVE

For each storage (.reg files in UTF-8 and in UTF-16LE, and a hive built from the fixture by REG_TO_HIVE), a copy of the fixtures is dumped with --json (every
value of every type), changed with -q -vr --undo, dumped again (it must differ), restored with --import and
dumped a third time: the first and the last dump must be equal but for the keys' times (a write sets its
key's time, on a hive as on Windows, and an undo restores values, not times). The undo file must be a
version-5 UTF-16LE file with its byte-order mark, and the dumps must read with jq.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DUMP = ["--json", "--types=all", "-n", "-v", "--key=HKCU\\Software\\HivehoundTest", ""]
CHANGE = ["-q", "--types=all", "--undo=undo.reg", "-vr", "-i", "HHQTYPE|under", "zzz&"]


def utf16_copy(source, target):
    text = open(source, encoding="utf-8").read().replace("\n", "\r\n")
    with open(target, "wb") as out:
        out.write(b"\xff\xfe" + text.encode("utf-16-le"))


def hive_storage(builder):
    def make(source, target):
        subprocess.run([builder, "--root", "HKCU", target, source], check=True)
    return make


def without_key_times(dump):
    return re.sub(rb',"modified":"[^"]*"', b"", dump)


def run(binary, args, folder, env):
    result = subprocess.run([binary] + args, cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            timeout=60)
    if result.returncode != 0 or result.stderr:
        raise AssertionError("%s: status %d, standard error %r" % (" ".join(args), result.returncode, result.stderr))
    return result.stdout


def check_storage(binary, name, make_fixture, file_name="types.reg", named="types.reg"):
    folder = tempfile.mkdtemp(prefix="hivehound-undo-")
    try:
        make_fixture(os.path.join(HERE, "fixtures", "types.reg"), os.path.join(folder, file_name))
        env = dict(os.environ, HIVEHOUND_REGISTRY=named)
        before = run(binary, DUMP, folder, env)
        run(binary, CHANGE, folder, env)
        changed = run(binary, DUMP, folder, env)
        undo = open(os.path.join(folder, "undo.reg"), "rb").read()
        run(binary, ["--import=undo.reg"], folder, env)
        after = run(binary, DUMP, folder, env)
        problems = []
        if changed == before:
            problems.append("the replacement changed nothing")
        if not undo.startswith(b"\xff\xfe" + "Windows Registry Editor Version 5.00\r\n".encode("utf-16-le")):
            problems.append("the undo file does not begin with the byte-order mark and the version-5 header")
        if without_key_times(after) != without_key_times(before):
            problems.append("the registry after the import differs from before the run:\n%s\n%s"
                            % (before.decode("utf-8", "replace"), after.decode("utf-8", "replace")))
        jq = subprocess.run(["jq", "-r", 'select(.name == "List") | .data[1]'], input=before, stdout=subprocess.PIPE)
        if jq.returncode != 0 or jq.stdout != b"second D:\\hhqtype\n":
            problems.append("jq does not read the dump: %r" % jq.stdout)
        return ["[%s] %s" % (name, problem) for problem in problems]
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    problems = (check_storage(binary, ".reg in UTF-8", shutil.copy) +
                check_storage(binary, ".reg in UTF-16LE", utf16_copy) +
                check_storage(binary, "hive", hive_storage(os.path.abspath(sys.argv[2])), "HKCU.hive", "HKCU=HKCU.hive"))
    for problem in problems:
        print("FAIL " + problem)
    print("undo: %d failed" % len(problems))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
