#!/usr/bin/env python3
"""Runs the end-to-end cases of cases.py against a built hivehound binary.

Usage: run_e2e.py BINARY [--hive REG_TO_HIVE] [CASE_NAME ...]

Each case gets a fresh temporary folder with copies of its fixtures, named in HIVEHOUND_REGISTRY by their
file names (the tool runs in that folder, so its messages name them so); the tool runs there with the case's
arguments and standard input. The whole standard output and standard error and the exit status must be the
expected ones; after a write, the values named in the case must hold their expected data (read back from the
fixture files) and a fixture whose whole text the case gives must read exactly so. A case may send standard
output to /dev/full or to a pipe whose reader is gone; a run killed by SIGPIPE then counts as exit status 1.
Every failing case is reported with a diff, and the run ends with a count line. A case that edits a fixture
while the run commits holds that fixture's lock file, waits until the tool waits for it (has the lock file
open), edits the file and lets the lock go. A case on a full disk runs in a small tmpfs mounted for it,
filled up before the run; where no tmpfs can be mounted (not root, or no permission to mount) it is skipped,
and the reason is printed.

Where a case's arguments hold cases.REGISTRY_OPTIONS, the entries go into --registry options there instead, and
the variable names a file that does not exist.

With --hive the same cases run on hive storage: the case's fixtures are merged into one hive per root by the
reg_to_hive tool (every key with the time cases.HIVE_KEY_TIME, or the case's own for its `key_times`) and
mounted with ROOT=FILE entries, and the output must be the same. A second reader
(reglookup) reads every hive back after the run and must find every key and value it found before; the
values written are checked through it; a fixture's whole .reg text is not compared. Cases
about loading .reg files (their messages, missing files) are left out; cases about key times (`hives_only`)
run here alone, and so do cases that name hives of their own (`hives`), on those hives.
"""
import copy
import difflib
import fcntl
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases  # noqa: E402
import option_cases  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
TIMEOUT_SECONDS = 30

ROOT_NAMES = {
    "HKCU": "HKEY_CURRENT_USER", "HKLM": "HKEY_LOCAL_MACHINE", "HKU": "HKEY_USERS", "HKCR": "HKEY_CLASSES_ROOT",
}


def byte_order_mark(path):
    head = open(path, "rb").read(3)
    return head[:2] if head.startswith(b"\xff\xfe") else head if head == b"\xef\xbb\xbf" else b""


def logical_lines(text):
    """Joins the lines that a trailing backslash continues (hex data), as regedit writes them."""
    pending = ""
    for line in text.replace("\r\n", "\n").split("\n"):
        if pending:
            line = pending + line.lstrip()
            pending = ""
        if re.search(r"=hex(\([0-9a-fA-F]+\))?:.*\\$", line):
            pending = line[:-1]
            continue
        yield line


def parse_quoted(text):
    """Reads a quoted .reg string at the start of `text`; returns (string, rest)."""
    assert text[0] == '"', text
    out, i = [], 1
    while text[i] != '"':
        if text[i] == "\\":
            i += 1
        out.append(text[i])
        i += 1
    return "".join(out), text[i + 1:]


def decode_data(data):
    """String data of a value line; None for data that are not text."""
    if data.startswith('"'):
        return parse_quoted(data)[0]
    match = re.match(r"hex\((1|2|7)\):(.*)", data)
    if match:
        raw = bytes(int(b, 16) for b in match.group(2).split(",") if b.strip())
        text = raw.decode("utf-16-le", "surrogatepass")
        if match.group(1) == "7":  # a list, shown as `reg query` shows it
            return "\\0".join(text.rstrip("\0").split("\0"))
        return text.split("\0")[0]
    return None


def read_values(paths):
    """Maps (root, lowercased key path, lowercased value name) to the string data, over every file."""
    values = {}
    for path in paths:
        key = None
        for line in logical_lines(cases.read_reg_text(path)):
            if line.startswith("[") and line.rstrip().endswith("]"):
                parts = line.strip()[1:-1].split("\\", 1)
                root = ROOT_NAMES.get(parts[0].upper(), parts[0].upper())
                key = (root, parts[1].lower() if len(parts) > 1 else "")
            elif key and (line.startswith('"') or line.startswith("@=")):
                if line.startswith("@="):
                    name, rest = "", line[1:]
                else:
                    name, rest = parse_quoted(line)
                values[key + (name.lower(),)] = decode_data(rest[1:])
    return values


def show(text):
    return text if len(text) < 400 else text[:180] + " ...[%d chars]... " % len(text) + text[-180:]


def diff(expected, actual):
    lines = difflib.unified_diff([show(l) for l in expected.splitlines(True)],
                                 [show(l) for l in actual.splitlines(True)], "expected", "actual")
    return "".join(lines) or "(texts differ only in line ends)\n"


def named_source_marked(stdout, named):
    """The output with the "source" of each JSON line that names the registry the run named (the entries of
    the variable or of the --registry options, joined by ";", which both give the same text) replaced by
    option_cases.SOURCE, as the cases expect it; a line of another source stays as it is."""
    spelled = option_cases.utf8(json.dumps(named, ensure_ascii=False))
    return stdout.replace('{"source":%s,' % spelled, '{"source":"%s",' % option_cases.SOURCE)


def run_tool(binary, case, folder, env):
    """Runs the tool as the case says; returns (status, stdout, stderr), a SIGPIPE death as status 1."""
    stdin = case.stdin.encode("latin-1")
    if cases.REGISTRY_OPTIONS in case.args:
        case = copy.copy(case)
        named = env["HIVEHOUND_REGISTRY"].split(";")
        env = dict(env, HIVEHOUND_REGISTRY=cases.UNREAD_SOURCE)
        at = list(case.args).index(cases.REGISTRY_OPTIONS)
        case.args = list(case.args[:at]) + ["--registry=" + entry for entry in named] + list(case.args[at + 1:])
    if case.stdout_to == cases.DEV_FULL:
        with open("/dev/full", "wb") as full:
            result = subprocess.run([binary] + list(case.args), input=stdin, cwd=folder, env=env, stdout=full,
                                    stderr=subprocess.PIPE, timeout=TIMEOUT_SECONDS)
        return result.returncode, "", result.stderr
    if case.stdout_to in (cases.CLOSED_PIPE, cases.CLOSED_PIPE_SIGPIPE_IGNORED):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            # The runner itself ignores SIGPIPE (Python does); without restore_signals the tool inherits that.
            result = subprocess.run([binary] + list(case.args), input=stdin, cwd=folder, env=env, stdout=writer,
                                    stderr=subprocess.PIPE, timeout=TIMEOUT_SECONDS,
                                    restore_signals=case.stdout_to == cases.CLOSED_PIPE)
        finally:
            os.close(writer)
        status = 1 if result.returncode == -signal.SIGPIPE else result.returncode
        return status, "", result.stderr
    if case.stdout_to == cases.PIPE_CLOSED_AFTER_CHANGE:
        return run_until_change_line(binary, case, folder, env, stdin)
    if case.changed_while_committing:
        return run_changing_while_committing(binary, case, folder, env, stdin)
    result = subprocess.run([binary] + list(case.args), input=stdin, cwd=folder, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=TIMEOUT_SECONDS)
    return result.returncode, result.stdout.decode("latin-1"), result.stderr


def run_until_change_line(binary, case, folder, env, stdin):
    """Reads the tool's output up to its first "Changed to:" line, then closes the pipe, as `| head` would."""
    with tempfile.TemporaryFile() as errors:
        tool = subprocess.Popen([binary] + list(case.args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=errors, cwd=folder, env=env)
        tool.stdin.write(stdin)
        tool.stdin.close()
        for line in tool.stdout:
            if line.startswith(b"Changed to: "):
                break
        tool.stdout.close()
        status = tool.wait(timeout=TIMEOUT_SECONDS)
        errors.seek(0)
        stderr = errors.read()
    return (1 if status == -signal.SIGPIPE else status), "", stderr


def waits_for_lock(pid, lock_path):
    """True when process `pid` has the lock file open: it takes the lock with a non-blocking flock that it
    tries again until it has it, so it shows in no "->" line of /proc/locks, but it opens the file first."""
    folder = "/proc/%d/fd" % pid
    try:
        names = os.listdir(folder)
    except OSError:
        return False
    for name in names:
        try:
            if os.readlink(os.path.join(folder, name)) == lock_path:
                return True
        except OSError:
            pass
    return False


def run_changing_while_committing(binary, case, folder, env, stdin):
    """Holds the lock of the fixture's commits; once the tool waits for it, edits the fixture as another
    program would (which takes no lock) and lets the tool go on."""
    fixture, old, new = case.changed_while_committing
    path = os.path.join(folder, fixture)
    with open(path + ".hivehound-lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with tempfile.TemporaryFile() as answers:
            answers.write(stdin)
            answers.seek(0)
            tool = subprocess.Popen([binary] + list(case.args), stdin=answers, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, cwd=folder, env=env)
        lock_path = os.path.realpath(path + ".hivehound-lock")
        for _ in range(TIMEOUT_SECONDS * 100):
            if tool.poll() is not None or waits_for_lock(tool.pid, lock_path):
                break
            time.sleep(0.01)
        with open(path, "rb") as original:
            text = original.read()
        assert old.encode("utf-8") in text, "%s does not hold %r" % (fixture, old)
        with open(path, "wb") as edited:
            edited.write(text.replace(old.encode("utf-8"), new.encode("utf-8")))
        fcntl.flock(lock, fcntl.LOCK_UN)
        stdout, stderr = tool.communicate(timeout=TIMEOUT_SECONDS)
    return tool.returncode, stdout.decode("latin-1"), stderr


FULL_DISK_BYTES = 1 << 20


def mount_full_disk(folder):
    """Mounts a small tmpfs on `folder`; returns None, or why it cannot be done here."""
    if os.geteuid() != 0:
        return "mounting a tmpfs needs root"
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % FULL_DISK_BYTES, "tmpfs", folder],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        return "no tmpfs can be mounted here: " + result.stdout.decode("latin-1").strip()
    return None


def fill_disk(folder):
    """Writes a file into `folder` until its file system has no space left."""
    with open(os.path.join(folder, "filler"), "wb", buffering=0) as filler:
        block = b"\0" * 4096
        try:
            while True:
                filler.write(block)
        except OSError:
            pass


def reglookup_values(hives):
    """Maps (root, lowercased key path, lowercased value name) to the string data of every hive; `hives`
    maps the key that each hive holds ("HKLM", "HKLM\\SYSTEM") to its file."""
    values = {}
    unescape = lambda text: re.sub(r"%([0-9A-Fa-f]{2})", lambda m: chr(int(m.group(1), 16)), text)
    for place, path in hives.items():
        root, _, below = place.partition("\\")
        listing = subprocess.run(["reglookup", "-H", path], stdout=subprocess.PIPE, check=True).stdout
        for line in listing.decode("utf-8", "replace").splitlines():
            fields = line.split(",")
            if len(fields) < 4 or fields[1] not in ("SZ", "EXPAND_SZ", "MULTI_SZ"):
                continue
            key, _, name = fields[0].rpartition("/")
            key = "\\".join(part for part in [below, unescape(key).strip("/").replace("/", "\\")] if part)
            # A list's strings are joined by "|" there, and by \0 as `reg query` shows them here.
            data = "\\0".join(unescape(part) for part in fields[2].split("|"))
            values[(ROOT_NAMES[root], key.lower(), unescape(name).lower())] = data
            if root == "HKLM" and key.lower().startswith("software\\classes\\"):  # the classes root's keys
                classes_key = key[len("software\\classes\\"):].lower()
                values[(ROOT_NAMES["HKCR"], classes_key, unescape(name).lower())] = data
    return values


def second_reader_entries(hives):
    """Every key and value path that reglookup lists in each hive, and the problems it reports."""
    entries, problems = set(), []
    for root, path in hives.items():
        result = subprocess.run(["reglookup", "-H", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if result.returncode != 0 or b"ERROR" in result.stderr:
            problems.append("reglookup cannot read %s: %s" % (root, result.stderr.decode("latin-1")))
        entries |= {(root, line.split(",")[0]) for line in result.stdout.decode("latin-1").splitlines()}
    return entries, problems


def build_hives(builder, folder, paths, read_only, key_times):
    """One hive per root from the case's .reg files; returns {root: path}. The classes lie in the machine's."""
    hives = {}
    for root in ("HKCU", "HKLM", "HKU"):
        path = os.path.join(folder, root + ".hive")
        # A hive of a whole root has no place of Windows' own; a user's hive fits HKCU.
        times = ["--name", "NTUSER.DAT" if root == "HKCU" else root, "--time", cases.HIVE_KEY_TIME]
        for (key_root, key), time in key_times.items():
            if key_root == ROOT_NAMES[root]:
                times += ["--key-time", "%s=%s" % (key, time)]
        subprocess.run([builder, "--root", root] + times + [path] + paths, check=True, stderr=subprocess.DEVNULL)
        if read_only:
            os.chmod(path, stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
        hives[root] = path
    return hives


# Fixtures that no hive can hold, with the reason; the cases that use them run on .reg storage alone.
NOT_FOR_HIVES = {"long_values.reg": "a value of a million bytes, above the most libhivex stores in one value",
                 "raw_bytes.reg": "a text with a byte that is not UTF-8, which a hive's UTF-16 cannot hold"}


def runs_on_hives(case):
    # JSON lines name the file a value came from: the fixture here, a hive of the run there.
    return case.hives or case.hives_only or (not case.stderr and not case.missing and not NOT_FOR_HIVES.keys() & set(case.fixtures) and
                          '"file":' not in case.stdout)


def build_case_hives(builder, folder, case):
    """The hives that the case names, built from fixtures copied beside them; returns {key held: path}."""
    sources = tempfile.mkdtemp(prefix="fixtures-", dir=folder)
    hives = {}
    for place, key, file_name, fixtures in case.hives:
        for fixture in fixtures:
            shutil.copy(os.path.join(FIXTURES, fixture), sources)
        path = os.path.join(folder, place)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run([builder, "--root", key, "--name", file_name, "--time", cases.HIVE_KEY_TIME, path] +
                       [os.path.join(sources, fixture) for fixture in fixtures], check=True, stderr=subprocess.DEVNULL)
        assert key not in hives, "two hives of one case hold %s" % key
        hives[key] = path
    return hives


def run_case(binary, case, builder=None):
    """Returns the problems found, or the reason the case cannot run here (a string) for a case skipped."""
    problems = []
    folder = tempfile.mkdtemp(prefix="hivehound-e2e-")
    mounted = False
    try:
        if case.full_disk:
            reason = mount_full_disk(folder)
            if reason:
                return reason
            mounted = True
        paths = []
        for fixture in case.fixtures:
            path = os.path.join(folder, fixture)
            if fixture in cases.GENERATED_FIXTURES:
                with open(path, "w", encoding="utf-8", newline="") as out:
                    out.write(cases.GENERATED_FIXTURES[fixture]())
            elif fixture not in case.missing:
                shutil.copy(os.path.join(FIXTURES, fixture), folder)
            if fixture in case.read_only:
                os.chmod(path, stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
            paths.append(path)
        for name, content in case.work_files.items():
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            with open(os.path.join(folder, name), "wb") as out:
                out.write(content if isinstance(content, bytes) else content.encode("utf-8"))
        if case.hives:
            hives = build_case_hives(builder, folder, case)
            for place, _, _, _ in case.hives:
                if place in case.read_only:
                    os.chmod(os.path.join(folder, place), stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
            named = list(case.registry)
        else:
            hives = build_hives(builder, folder, paths, bool(case.read_only), case.key_times) if builder and paths else {}
            named = ["%s=%s" % (root, os.path.basename(path)) for root, path in hives.items()] if hives else \
                [os.path.basename(path) for path in paths]
        env = dict(os.environ, HIVEHOUND_REGISTRY=";".join(named))
        if case.full_disk:
            fill_disk(folder)
        before, _ = second_reader_entries(hives)
        status, stdout, stderr = run_tool(binary, case, folder, env)
        stdout = named_source_marked(stdout, ";".join(named))
        after, unreadable = second_reader_entries(hives)
        problems += unreadable
        if before - after:
            problems.append("after the run the hives lack %s" % sorted(before - after)[:5])
        if stdout != case.stdout:
            problems.append("standard output differs:\n" + diff(case.stdout, stdout))
        if status != case.status:
            problems.append("exit status %d, expected %d" % (status, case.status))
        stderr = stderr.decode("latin-1")
        if stderr != case.stderr:
            problems.append("standard error differs:\n" + diff(case.stderr, stderr))
        if case.values:
            found = reglookup_values(hives) if hives else read_values([path for path in paths if os.path.exists(path)])
            for root, key, name, data in case.values:
                actual = found.get((root, key.lower(), name.lower()), "<missing>")
                if actual != data:
                    problems.append("value %s\\%s\\%s is %r, expected %r" % (root, key, name, show(actual or ""),
                                                                           show(data)))
        for fixture, text in ({} if hives else case.files or {}).items():
            actual = cases.read_reg_text(os.path.join(folder, fixture))
            if actual != text:
                problems.append("file %s after the run differs:\n%s" % (fixture, diff(text, actual)))
            if byte_order_mark(os.path.join(FIXTURES, fixture)) != byte_order_mark(os.path.join(folder, fixture)):
                problems.append("file %s changed its encoding" % fixture)
    except subprocess.TimeoutExpired:
        problems.append("no end after %d seconds" % TIMEOUT_SECONDS)
    finally:
        if mounted:
            subprocess.run(["umount", folder], check=False)
        shutil.rmtree(folder, ignore_errors=True)
    return problems


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    arguments = sys.argv[2:]
    builder = None
    if arguments[:1] == ["--hive"]:
        builder, arguments = os.path.abspath(arguments[1]), arguments[2:]
    wanted = set(arguments)
    names = [case.name for case in cases.CASES]
    duplicates = {name for name in names if names.count(name) > 1}
    if duplicates:
        sys.exit("duplicate case names: %s" % ", ".join(sorted(duplicates)))
    unknown = wanted - set(names)
    if unknown:
        sys.exit("no such case: %s" % ", ".join(sorted(unknown)))
    passed = failed = 0
    for case in cases.CASES:
        if wanted and case.name not in wanted or (not runs_on_hives(case) if builder else case.hives or case.hives_only):
            continue
        problems = run_case(binary, case, builder)
        if isinstance(problems, str):
            print("SKIP %s: %s" % (case.name, problems))
            continue
        if problems:
            failed += 1
            print("FAIL %s\n  %s" % (case.name, "\n  ".join("\n  ".join(p.splitlines()) for p in problems)))
        else:
            passed += 1
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
