#!/usr/bin/env python3
"""The walk in threads prints what the walk on one thread prints.

Generates whole-machine exports (bench/registry_gen_export.py: one in the registry's order, one shuffled)
and a hive made from one of them, and, from two smaller exports, a hive mounted over an export (views of
two layers), a Windows folder, and a damaged hive (values that cannot be read, damaged subkey and value
lists, some seen again through HKEY_CLASSES_ROOT). It runs a table of command lines on each (on the
smaller ones, each option once) with HIVEHOUND_THREADS=1 (the serial walk) and with 2 and 64 threads, comparing standard output, standard error and the exit status byte for byte,
and on the damaged hive also both streams in one pipe, where the reports of damage must stand between the
hits exactly where the serial walk puts them. Also a closed pipe: a reader that takes the first lines and
goes must end every run alike. And replace mode, on fresh copies for each run: answers on standard input,
-q, --dry-run, --global, --max-count, --json; the files afterwards (a .reg file's bytes, a hive's keys and
values) and the undo file must be those of the serial walk, also where one hive is mounted twice;
SIGINT at a prompt ends every run alike, with the change accepted before it written.

Usage: threads_test.py HIVEHOUND [REG_TO_HIVE]
"""
import os
import select
import shutil
import signal
import struct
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


# The options once each, for the hives made of smaller exports: a Windows folder, a hive over an export,
# a damaged hive.
HIVE_CASES = [
    ["-i", "contoso"],
    ["-n", "--keys", "-i", "run"],
    ["--json", "-i", "contoso"],
    ["--since=2000-01-01", "-i", "e"],
    ["--max-count=333", "-n", "-i", "a"],
    ["--count", "e"],
    ["--list-keys", "--keys", "-i", "shell"],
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


def run_merged(hivehound, registry, arguments, threads, roots=("-lm",)):
    """Standard output and standard error in one pipe, in the order the run wrote them."""
    environment = dict(os.environ, HIVEHOUND_REGISTRY=registry, HIVEHOUND_THREADS=str(threads))
    done = subprocess.run([hivehound] + list(roots) + arguments, env=environment, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=300)
    return done.stdout, done.returncode


CLOSED_PIPE_CASE = ["-n", "--keys", "--types=all", "."]


def closed_pipe(hivehound, registry, threads):
    """Status and standard error of a run whose reader goes after 10 lines."""
    environment = dict(os.environ, HIVEHOUND_REGISTRY=registry, HIVEHOUND_THREADS=str(threads))
    process = subprocess.Popen([hivehound] + ROOTS + CLOSED_PIPE_CASE, env=environment,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for _ in range(10):
        process.stdout.readline()
    process.stdout.close()
    said = process.stderr.read()
    return process.wait(timeout=300), said


HIVE_BINS = 4096
FAR_AWAY = 0x7FFFF000


def hive_cells(data):
    """(offset, signature) of each allocated cell of a hive's bins."""
    end = HIVE_BINS + struct.unpack_from("<I", data, 0x28)[0]
    at = HIVE_BINS
    while at < end and data[at:at + 4] == b"hbin":
        bin_end = at + struct.unpack_from("<I", data, at + 8)[0]
        cell = at + 32
        while cell < bin_end:
            size = struct.unpack_from("<i", data, cell)[0]
            if size == 0:
                break
            if size < 0:
                yield cell, bytes(data[cell + 4:cell + 6])
            cell += abs(size)
        at = bin_end


def damage_hive(source, path):
    """A copy of the hive at `source` with damage spread through it: every 37th value whose data lie in a
    cell of their own points its data outside the hive, every 41st key with two subkeys or more its second
    subkey, every 43rd key with two values or more its second value, and one key's subkey list is no list;
    and the root's second subkey with subkeys of its own takes the name of the first (same_name)."""
    data = bytearray(open(source, "rb").read())
    values = keys = listed = 0
    broken_list = False
    for cell, signature in list(hive_cells(data)):
        if signature == b"vk":
            size = struct.unpack_from("<I", data, cell + 8)[0]
            if size & 0x80000000 or size <= 4:
                continue
            values += 1
            if values % 37 == 0:
                struct.pack_into("<I", data, cell + 12, FAR_AWAY)
        elif signature == b"nk":
            subkeys = struct.unpack_from("<I", data, cell + 24)[0]
            value_count = struct.unpack_from("<I", data, cell + 40)[0]
            if subkeys >= 2:
                keys += 1
                subkey_list = HIVE_BINS + struct.unpack_from("<I", data, cell + 32)[0]
                if data[subkey_list + 4:subkey_list + 6] in (b"lf", b"lh"):
                    if keys % 41 == 0:
                        struct.pack_into("<I", data, subkey_list + 16, FAR_AWAY)
                    elif keys % 41 == 20 and not broken_list:
                        data[subkey_list + 4] = ord("x")
                        broken_list = True
            if value_count >= 2:
                listed += 1
                if listed % 43 == 0:
                    struct.pack_into("<I", data, HIVE_BINS + struct.unpack_from("<I", data, cell + 44)[0] + 8,
                                     FAR_AWAY)
    same_name(data)
    with open(path, "wb") as out:
        out.write(data)


def same_name(data):
    """Gives the root's second subkey that has subkeys the name of the first such (when no longer than its
    own): two keys of one path, each walked as it is listed."""
    def name(cell):
        length = struct.unpack_from("<H", data, cell + 76)[0]
        return bytes(data[cell + 80:cell + 80 + length])
    root = HIVE_BINS + struct.unpack_from("<I", data, 36)[0]
    subkey_list = HIVE_BINS + struct.unpack_from("<I", data, root + 32)[0]
    count = struct.unpack_from("<H", data, subkey_list + 6)[0]
    keys = [HIVE_BINS + struct.unpack_from("<I", data, subkey_list + 8 + 8 * i)[0] for i in range(count)]
    keys = [key for key in keys if data[key + 4:key + 6] == b"nk" and struct.unpack_from("<I", data, key + 24)[0] >= 2]
    first = keys[0]
    second = next(key for key in keys[1:] if len(name(key)) >= len(name(first)))
    struct.pack_into("<H", data, second + 76, len(name(first)))
    data[second + 80:second + 80 + len(name(first))] = name(first)


def build_hive(reg_to_hive, root, path, source, name=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run([reg_to_hive, "--root", root] + (["--name", name] if name else []) + [path, source],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def hive_registries(reg_to_hive, folder, exports):
    """HIVEHOUND_REGISTRY values of the hives above (of the two exports, one in the registry's order and one
    shuffled), and of the damaged hive alone and over an export."""
    hive = os.path.join(folder, "small.hive")
    build_hive(reg_to_hive, "HKLM\\SOFTWARE", hive, exports[0], "SOFTWARE")
    machine = os.path.join(folder, "machine")
    build_hive(reg_to_hive, "HKLM\\SOFTWARE", os.path.join(machine, "Windows", "System32", "config", "SOFTWARE"),
               exports[1], "SOFTWARE")
    build_hive(reg_to_hive, "HKCU", os.path.join(machine, "Users", "bob", "NTUSER.DAT"), exports[0], "NTUSER.DAT")
    damaged = os.path.join(folder, "damaged.hive")
    damage_hive(hive, damaged)
    damaged = "HKLM\\SOFTWARE=" + damaged
    return ["HKLM\\SOFTWARE=" + hive + ";" + exports[1], machine], [damaged, damaged + ";" + exports[1]]


# Replace mode: (arguments, answers on standard input or None). UNDO stands for the undo file's path.
UNDO = "@undo"
REPLACE_CASES = [
    (["-q", "-i", "-vr", "--undo=" + UNDO, "contoso", "c&"], None),  # the new text matches again
    (["-i", "-vr", "--undo=" + UNDO, "northwind", "N"], b"y\nn\ny\n"),  # then the input ends
    (["-i", "-vr", "fabrikam", "F&"], b"n\ny\nN\na\n"),
    (["--dry-run", "-i", "-vr", "litware", "L"], None),
    (["-q", "--global", "-i", "-vr", "--undo=" + UNDO, "contoso|fabrikam", "X&"], None),
    (["-q", "--max-count=50", "-i", "-vr", "tailspin", "T"], None),
    (["-q", "--json", "-n", "--keys", "-i", "-vr", "contoso", "c"], None),
]


def replace_run(hivehound, work, files, registry, arguments, answers, threads):
    """One replace run on fresh copies of `files` ({name in `work`: source}): both streams, the status, the
    files afterwards and the undo file."""
    for name, source in files.items():
        shutil.copyfile(source, os.path.join(work, name))
    undo = os.path.join(work, "undo.reg")
    if os.path.exists(undo):
        os.remove(undo)
    arguments = [argument.replace(UNDO, undo) for argument in arguments]
    environment = dict(os.environ, HIVEHOUND_REGISTRY=registry, HIVEHOUND_THREADS=str(threads))
    done = subprocess.run([hivehound] + ROOTS + arguments, env=environment, input=answers or b"",
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    undone = open(undo, "rb").read() if os.path.exists(undo) else None
    return done.stdout, done.stderr, done.returncode, files_after(hivehound, work, files, registry), undone


def files_after(hivehound, work, files, registry):
    """The files of a run: a .reg file's bytes; a hive's contents, every key and value as a search of
    everything on one thread prints them (how its cells lie depends on how its changes fell into commits,
    which a slow run, under ThreadSanitizer, makes at other moments)."""
    after = []
    for name in sorted(files):
        with open(os.path.join(work, name), "rb") as read:
            data = read.read()
        if data.startswith(b"regf"):
            data = run(hivehound, registry, ["--keys", "--types=all", "^"], 1)
        after.append(data)
    return after


def replace_rows(hivehound, work, sources):
    """Every replace case on each source, with 2 and 64 threads against the serial walk."""
    failures = 0
    for files, registry, cases in sources:
        for arguments, answers in cases:
            serial = replace_run(hivehound, work, files, registry, arguments, answers, 1)
            if b"hange" not in serial[0] and b'"outcome"' not in serial[0]:
                print("FAIL: nothing to change:", " ".join(arguments), "on", registry)
                failures += 1
            for threads in (2, 64):
                parallel = replace_run(hivehound, work, files, registry, arguments, answers, threads)
                for part, what in enumerate(("standard output", "standard error", "status", "files", "undo file")):
                    if parallel[part] != serial[part]:
                        print("FAIL: replace", " ".join(arguments), "on", registry, "with", threads,
                              "threads: its", what, "differs from the serial walk's")
                        failures += 1
    return failures


def interrupted_at_prompt(hivehound, work, files, registry, threads):
    """A replacement that takes "y" at its first prompt and gets SIGINT at its second, while the threads
    read ahead: its status, what it printed and the files afterwards."""
    for name, source in files.items():
        shutil.copyfile(source, os.path.join(work, name))
    environment = dict(os.environ, HIVEHOUND_REGISTRY=registry, HIVEHOUND_THREADS=str(threads))
    process = subprocess.Popen([hivehound] + ROOTS + ["-i", "-vr", "northwind", "N"], env=environment,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    printed = b""
    for answer in (b"y\n", None):
        while printed.count(b"(y/n/a) ?: ") < (1 if answer else 2):
            if not select.select([process.stdout], [], [], 300)[0]:
                break
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                break
            printed += chunk
        if answer:
            process.stdin.write(answer)
            process.stdin.flush()
    process.send_signal(signal.SIGINT)
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        # ThreadSanitizer holds a signal back until its next intercepted call, which a read of standard
        # input inside the C library never makes: the end of the input lets the run get there.
        process.stdin.close()
    process.stdout.read()
    process.wait(timeout=300)
    return process.returncode, printed, files_after(hivehound, work, files, registry)


def interrupted_rows(hivehound, work, sources):
    """SIGINT at a prompt ends the run by the signal, with the change accepted before it in its file."""
    failures = 0
    for files, registry, _ in sources[:2]:
        serial = interrupted_at_prompt(hivehound, work, files, registry, 1)
        for name, source in files.items():
            shutil.copyfile(source, os.path.join(work, name))
        before = files_after(hivehound, work, files, registry)
        if serial[0] != -signal.SIGINT or serial[1].count(b"Changed to: ") != 1 or serial[2] == before:
            print("FAIL: SIGINT at a prompt did not end the run with its change written, on", registry)
            failures += 1
        for threads in (2, 64):
            if interrupted_at_prompt(hivehound, work, files, registry, threads) != serial:
                print("FAIL: SIGINT at a prompt ends the run differently with", threads, "threads on", registry)
                failures += 1
    return failures


def replace_sources(work, export, hive, damaged):
    """(files to copy, HIVEHOUND_REGISTRY, cases) for replace mode: the export, the hive made of it, that
    hive mounted twice (a value changed under one place is met again under the other), a damaged hive."""
    sources = [({"work.reg": export}, os.path.join(work, "work.reg"), REPLACE_CASES)]
    if hive:
        work_hive = os.path.join(work, "work.hive")
        sources.append(({"work.hive": hive}, "HKLM\\SOFTWARE=" + work_hive, REPLACE_CASES))
        sources.append(({"work.hive": hive}, "HKLM\\SOFTWARE=%s;HKLM\\Mirror=%s" % (work_hive, work_hive),
                        REPLACE_CASES[:3]))
        work_damaged = os.path.join(work, "damaged.hive")
        sources.append(({"damaged.hive": damaged}, "HKLM\\SOFTWARE=" + work_damaged,
                        [REPLACE_CASES[0], REPLACE_CASES[2]]))
    return sources


def main():
    hivehound = sys.argv[1]
    reg_to_hive = sys.argv[2] if len(sys.argv) > 2 else None
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        patterns = os.path.join(folder, "patterns.txt")
        with open(patterns, "w") as out:
            out.write("contoso\nfabrik[a-z]+\n^Run$\n")
        cases = CASES + [["--patterns=" + patterns, "-i", "-n"], ["--patterns=" + patterns, "--json", "--keys"]]
        registries = []  # (HIVEHOUND_REGISTRY, the command lines run on it)
        for name, extra in (("ordered.reg", []), ("shuffled.reg", ["--shuffled"])):
            path = os.path.join(folder, name)
            subprocess.run([sys.executable, GENERATOR, "30000", path, "7"] + extra, check=True)
            registries.append((path, cases))
        if reg_to_hive:
            hive = os.path.join(folder, "software.hive")
            build_hive(reg_to_hive, "HKLM\\SOFTWARE", hive, registries[0][0], "SOFTWARE")
            registries.append(("HKLM\\SOFTWARE=" + hive, cases))
            small = []
            for name, extra in (("small.reg", []), ("small_shuffled.reg", ["--shuffled"])):
                small.append(os.path.join(folder, name))
                subprocess.run([sys.executable, GENERATOR, "8000", small[-1], "11"] + extra, check=True)
            hives, damaged_hives = hive_registries(reg_to_hive, folder, small)
            damaged_file = damaged_hives[0].split("=", 1)[1]
            registries += [(registry, HIVE_CASES) for registry in hives + damaged_hives[:1]]
            for damaged in damaged_hives:
                for arguments in (["-i", "contoso"], ["-n", "--keys", "-i", "a"], ["--json", "-i", "e"],
                                  ["--max-count=500", "-i", "e"]):
                    serial = run_merged(hivehound, damaged, arguments, 1, ROOTS)
                    if serial[0].count(b"cannot be read") < 10 or serial[1] != 1:
                        print("FAIL: the damage was not reported:", arguments, "on", damaged)
                        failures += 1
                    for threads in (2, 64):
                        if run_merged(hivehound, damaged, arguments, threads, ROOTS) != serial:
                            print("FAIL: reports of damage stand elsewhere with", threads, "threads:",
                                  " ".join(arguments), "on", damaged)
                            failures += 1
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
        for registry, registry_cases in registries:
            for arguments in registry_cases:
                serial = run(hivehound, registry, arguments, 1)
                if not serial[0] and serial[2] != 2:
                    print("no output at all from", arguments, "on", registry, serial[1].decode(errors="replace"))
                    failures += 1
                for threads in (2, 64):
                    if run(hivehound, registry, arguments, threads) != serial:
                        print("FAIL:", " ".join(arguments), "on", os.path.basename(registry), "with", threads,
                              "threads differs from the serial walk")
                        failures += 1
            # How far a walk gets before its reader goes depends on timing: where the walk reports damage,
            # what it said is the start of what the whole walk says, in that walk's order.
            serial_pipe = closed_pipe(hivehound, registry, 1)
            whole = run(hivehound, registry, CLOSED_PIPE_CASE, 1, subprocess.DEVNULL)[1]
            for threads in (2, 64):
                status, said = closed_pipe(hivehound, registry, threads)
                if status != serial_pipe[0] or (said != serial_pipe[1] and not (
                        b"cannot be read" in whole and whole.startswith(said))):
                    print("FAIL: a closed pipe ends the run differently with", threads, "threads on", registry)
                    failures += 1
        work = os.path.join(folder, "work")
        os.makedirs(work)
        sources = replace_sources(work, registries[0][0], hive if reg_to_hive else None,
                                  damaged_file if reg_to_hive else None)
        failures += replace_rows(hivehound, work, sources) + interrupted_rows(hivehound, work, sources)
    print("threads_test:", "ok" if failures == 0 else "%d failures" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
