#!/usr/bin/env python3
"""An undo file restores the registry: a replacement run with --undo, then --import of its undo file, leaves
every value as it was before the run.

Usage: undo_test.py BINARY REG_TO_HIVE

For each storage (.reg files in UTF-8 and in UTF-16LE, and a hive built from the fixture by REG_TO_HIVE), a copy of the fixtures is dumped with --json (every
value of every type), changed with -q -vr --undo, dumped again (it must differ), restored with --import and
dumped a third time: the first and the last dump must be equal but for the keys' times (a write sets its
key's time, on a hive as on Windows, and an undo restores values, not times). The undo file must be a
version-5 UTF-16LE file with its byte-order mark, and the dumps must read with jq.

The undo file holds the registry file's old values, so no one may read it who may not read that file: for
registry files of several modes and owners (another user's only where this test runs as root), the undo
file must have the file's mode at most, under a umask of 022, and the file's owner where root gives it.
"""
import os
import re
import stat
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


# (what the registry file is, its storage, its mode, its owner and group or None for this process's, the
# undo file's expected mode)
MODE_CASES = [
    ("a .reg file only its owner may read", "reg", 0o600, None, 0o600),
    ("a .reg file everyone may read", "reg", 0o644, None, 0o644),
    ("a .reg file its group may write and everyone read, under the umask", "reg", 0o664, None, 0o644),
    ("a hive only its owner may read", "hive", 0o600, None, 0o600),
    ("another user's .reg file that their group may read", "reg", 0o640, (54321, 54321), 0o640),
]


def check_modes(binary, builder):
    problems = []
    for what, storage, mode, owner, expected in MODE_CASES:
        if owner and os.geteuid() != 0:
            print("SKIP [%s]: giving a file to another user needs root" % what)
            continue
        folder = tempfile.mkdtemp(prefix="hivehound-undo-mode-")
        try:
            source = os.path.join(HERE, "fixtures", "types.reg")
            if storage == "hive":
                path, named = os.path.join(folder, "HKCU.hive"), "HKCU=HKCU.hive"
                hive_storage(builder)(source, path)
            else:
                path, named = os.path.join(folder, "types.reg"), "types.reg"
                shutil.copy(source, path)
            os.chmod(path, mode)
            if owner:
                os.chown(path, *owner)
            result = subprocess.run([binary] + CHANGE, cwd=folder, env=dict(os.environ, HIVEHOUND_REGISTRY=named),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60,
                                    preexec_fn=lambda: os.umask(0o022))
            undo = os.stat(os.path.join(folder, "undo.reg"))
            wanted_owner = owner or (os.geteuid(), os.getegid())
            if result.returncode != 0 or result.stderr:
                problems.append("[%s] status %d, standard error %r" % (what, result.returncode, result.stderr))
            if stat.S_IMODE(undo.st_mode) != expected:
                problems.append("[%s] the undo file's mode is %o, not %o" % (what, stat.S_IMODE(undo.st_mode), expected))
            if (undo.st_uid, undo.st_gid) != wanted_owner:
                problems.append("[%s] the undo file belongs to %d:%d, not %d:%d"
                                % ((what, undo.st_uid, undo.st_gid) + tuple(wanted_owner)))
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return problems


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    problems = (check_storage(binary, ".reg in UTF-8", shutil.copy) +
                check_storage(binary, ".reg in UTF-16LE", utf16_copy) +
                check_storage(binary, "hive", hive_storage(os.path.abspath(sys.argv[2])), "HKCU.hive", "HKCU=HKCU.hive") +
                check_modes(binary, os.path.abspath(sys.argv[2])))
    for problem in problems:
        print("FAIL " + problem)
    print("undo: %d failed" % len(problems))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
