#!/usr/bin/env python3
"""Runs the end-to-end cases against the Windows executables under Wine, on Wine's own registry.

Usage: run_wine_tests.py [--exe32 PATH] [--exe64 PATH] [CASE_NAME ...]

One suite run owns one Wine prefix, made fresh in a temporary folder and removed at the end, with one
wineserver kept running from the first Wine call to the last (`wineserver -p`, then `wineserver -k`).
Booting the prefix is the slow part (10 to 60 seconds), so it happens once.

Steps:
 1. Each executable must import nothing but the system's own DLLs (`objdump -p`): no runtime DLL of the
    compiler may be needed beside it.
 2. Every pattern that a case searches for is first searched with each executable on the clean prefix,
    under all roots, in data and names: it must match nothing in Wine's own registry, so every hit that a
    case expects can only come from its fixtures.
 3. Each case of tests/e2e/cases.py that can run on a real registry (no `linux_only` and no `hives_only`),
    and each case of wine_cases.py, runs with the 32-bit and with the 64-bit executable. Before each run the keys that the
    fixtures own are deleted in both registry views (each with the reg.exe of its own bitness), the keys
    of the case before are checked to be gone from both, and the case's fixtures are imported with
    `reg import` into the view of the executable under test, so cases do not see each other's writes.
    A 32-bit program on 64-bit Windows sees the 32-bit view of HKEY_LOCAL_MACHINE\\Software, so its
    fixtures go there (/reg:32).
 4. The whole standard output and standard error and the exit status must be the expected ones, after the
    one normalisation in `from_platform` and the check of key times in `key_times_checked`; after a
    replacement every value that the case names is read back with `reg query`. A case whose standard output goes to /dev/full or to a closed pipe runs so under Wine
    as well.

 5. Replace mode in threads must print, answer and change exactly what it does on one thread
    (replace_threads.py; its name for a run of it alone: "replace-threads").

The run ends with a count line; the exit status is 1 when any check failed.
"""
import argparse
import concurrent.futures
import datetime
import os
import re
import select
import signal
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(os.path.dirname(HERE), "e2e")
sys.path.insert(0, E2E)
sys.path.insert(0, HERE)
import cases  # noqa: E402  (tests/e2e/cases.py)
import option_cases  # noqa: E402
import replace_threads  # noqa: E402
import wine_cases  # noqa: E402
from run_e2e import diff, show  # noqa: E402  (the Linux runner's report of a differing output)

REPLACE_THREADS = "replace-threads"  # the name that runs replace_threads.py's comparison alone
WINE_TIMEOUT_SECONDS = 120
BOOT_TIMEOUT_SECONDS = 600  # a first boot on a slow machine takes minutes
# Where Debian's wine64 package puts the 64-bit loader when no `wine64` command is on the path.
WINE64_LOADERS = ["/usr/lib/wine/wine64", "/usr/lib64/wine/wine64"]
PROMPT_TIMEOUT_SECONDS = 30
REG_HEADER_5 = "Windows Registry Editor Version 5.00"
ROOT_NAMES = {
    "HKCU": "HKEY_CURRENT_USER", "HKLM": "HKEY_LOCAL_MACHINE", "HKU": "HKEY_USERS", "HKCR": "HKEY_CLASSES_ROOT",
}

# The system's message texts as Wine words them, with the system's own "\r\n", and the Windows wording
# with the bare line end that the expected outputs carry (the POSIX layer prints them so).
WINE_SYSTEM_TEXTS = {
    "Access denied.\r\n": "Access is denied.\n",
    "File not found.\r\n": "The system cannot find the file specified.\n",
}


def from_platform(text):
    """The one normalisation of what the Windows executable prints, and the only place that knows it.

    The Windows runtime writes "\\r\\n" for every "\\n" on standard output; one replacement undoes that
    exactly (a "\\r\\n" that was printed became "\\r\\r\\n" and is "\\r\\n" again). The system's message texts
    (from FormatMessageA, printed after "Failed with error: ") end in "\\r\\n" and are worded by Wine, not
    by Windows. Both are turned into what the POSIX build prints; nothing else is changed.
    """
    text = text.replace("\r\n", "\n")
    for wine_text, windows_text in WINE_SYSTEM_TEXTS.items():
        text = text.replace("Failed with error: " + wine_text, "Failed with error: " + windows_text)
    return text


KEY_TIME = re.compile(r'"modified":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"')
# Key times are whole seconds, and the clock may step a little between the host's view and Wine's.
KEY_TIME_SLACK = datetime.timedelta(seconds=5)


def key_times_checked(text, earliest, latest):
    """Each key time of the JSON lines, which under Wine is the time the case's fixtures were imported,
    checked to lie from `earliest` to `latest` (UTC) and replaced by option_cases.SEEN_KEY_TIME, which the
    expected lines hold. Returns the text and the problems found; a time of another form is left as it is,
    and the comparison shows it."""
    problems = []

    def seen(match):
        time = datetime.datetime.strptime(match.group(1), "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
        if not earliest - KEY_TIME_SLACK <= time <= latest + KEY_TIME_SLACK:
            problems.append("key time %s is not a time of this run (%s to %s)" % (match.group(1), earliest, latest))
        return '"modified":"%s"' % option_cases.SEEN_KEY_TIME

    return KEY_TIME.sub(seen, text), problems


# The "source" that begins every JSON line is the computer's name, which is the host's under Wine.
SOURCE = re.compile(r'^\{"source":"((?:[^"\\]|\\.)*)",', re.M)


def sources_checked(text):
    """Each JSON line's "source" replaced by option_cases.SOURCE, which the expected lines hold, once checked:
    one computer's name, not empty, on every line. Returns the text and the problems found."""
    names = set()

    def seen(match):
        names.add(match.group(1))
        return '{"source":"%s",' % option_cases.SOURCE

    text = SOURCE.sub(seen, text)
    problems = ["a JSON line names no computer: its \"source\" is empty"] if "" in names else []
    if len(names) > 1:
        problems.append("the JSON lines name several computers: %s" % ", ".join(sorted(names)))
    return text, problems


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


# ---------------------------------------------------------------------------------------------------------
# The prefix and the Wine calls.

class Wine:
    """A fresh prefix in `folder` with one wineserver for all calls; `close` ends the server.

    The prefix is a 64-bit one, as 64-bit Windows: 32-bit programs run in it with the 32-bit registry view.
    Debian's `wine` command starts the 32-bit loader, which hands a 64-bit executable on to `wine64` by
    itself, so both builds start through `wine`. A bare name such as `reg` it resolves to the 32-bit
    program, though, and the 32-bit reg.exe does not apply a deletion line ([-key]) of an imported file to
    the 64-bit view even under /reg:64: it reports success and leaves the key. So `reg` for the 64-bit view
    goes through the 64-bit loader (`wine64`), which starts the 64-bit reg.exe. No display is needed for
    console programs.
    """

    def __init__(self, folder):
        self.prefix = os.path.join(folder, "prefix")
        os.mkdir(self.prefix)
        self.env = {key: value for key, value in os.environ.items() if not key.startswith(("WINE", "DISPLAY"))}
        self.env.update(WINEPREFIX=self.prefix, WINEARCH="win64", WINEDEBUG="-all",
                        # Skip the Mono and Gecko installers, which would ask on a display.
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.server_started = False
        self.loader64 = shutil.which("wine64") or next(
            (path for path in WINE64_LOADERS if os.access(path, os.X_OK)), None)

    def start(self):
        # Wine's background processes (the server, services, devices) inherit the standard handles of the
        # call that starts them and keep them open: nothing of theirs may be a pipe that a caller reads to
        # its end, so they get /dev/null, and each call's output goes through files.
        subprocess.run(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=WINE_TIMEOUT_SECONDS)
        self.server_started = True
        self.run(["wineboot", "--init"], check=True, timeout=BOOT_TIMEOUT_SECONDS)

    def close(self):
        if self.server_started:
            subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=WINE_TIMEOUT_SECONDS)

    def run(self, args, stdin=b"", cwd=None, check=False, timeout=WINE_TIMEOUT_SECONDS, loader="wine"):
        result = until_launched(lambda: self.run_once(args, stdin, cwd, timeout, loader),
                                lambda result: result.stdout + result.stderr)
        if check and result.returncode != 0:
            raise RuntimeError("wine %s failed (%d): %s" % (" ".join(args), result.returncode,
                                                          result.stderr.decode("latin-1")))
        return result

    def run_once(self, args, stdin, cwd, timeout, loader):
        with tempfile.TemporaryFile() as given, tempfile.TemporaryFile() as out, \
                tempfile.TemporaryFile() as err:
            given.write(stdin)
            given.seek(0)
            code = subprocess.run([loader] + list(args), stdin=given, stdout=out, stderr=err, cwd=cwd or self.prefix,
                                  env=self.env, timeout=timeout).returncode
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(args, code, out.read(), err.read())

    def run_answering(self, args, answers, cwd):
        """Runs a program on pipes and writes each answer line only once the output so far ends in a
        prompt ("?: "), so a prompt still held in a buffer stops the run. Returns (status, stdout, stderr,
        problem or None)."""
        return until_launched(lambda: self.run_answering_once(args, answers, cwd),
                              lambda result: result[1] + result[2])

    def run_answering_once(self, args, answers, cwd):
        with tempfile.TemporaryFile() as err:
            process = subprocess.Popen(["wine"] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=err, cwd=cwd, env=self.env)
            out, problem = b"", None
            pending = list(answers)
            while True:
                ready, _, _ = select.select([process.stdout], [], [], PROMPT_TIMEOUT_SECONDS)
                if not ready:
                    problem = "no prompt on the pipe after %d seconds" % PROMPT_TIMEOUT_SECONDS
                    process.kill()
                    break
                chunk = os.read(process.stdout.fileno(), 65536)
                if not chunk:
                    break
                out += chunk
                if out.endswith(b"?: ") and process.stdin:
                    if pending:
                        process.stdin.write(pending.pop(0).encode("latin-1"))
                        process.stdin.flush()
                    else:
                        process.stdin.close()
                        process.stdin = None
            if process.stdin:
                process.stdin.close()
            status = process.wait(timeout=WINE_TIMEOUT_SECONDS)
            err.seek(0)
            return status, out, err.read(), problem

    def run_redirected(self, args, stdin, cwd, stdout_to):
        """Runs a program with standard output on /dev/full or on a pipe whose reader has gone; returns
        (status, stderr), a death by SIGPIPE as status 1."""
        return until_launched(lambda: self.run_redirected_once(args, stdin, cwd, stdout_to),
                              lambda result: result[1])

    def run_redirected_once(self, args, stdin, cwd, stdout_to):
        with tempfile.TemporaryFile() as given, tempfile.TemporaryFile() as err:
            given.write(stdin)
            given.seek(0)
            if stdout_to == cases.DEV_FULL:
                with open("/dev/full", "wb") as full:
                    code = subprocess.run(["wine"] + list(args), stdin=given, stdout=full, stderr=err, cwd=cwd,
                                          env=self.env, timeout=WINE_TIMEOUT_SECONDS).returncode
            else:
                reader, writer = os.pipe()
                os.close(reader)
                try:
                    code = subprocess.run(["wine"] + list(args), stdin=given, stdout=writer, stderr=err, cwd=cwd,
                                          env=self.env, timeout=WINE_TIMEOUT_SECONDS,
                                          restore_signals=stdout_to == cases.CLOSED_PIPE).returncode
                finally:
                    os.close(writer)
            err.seek(0)
            return (1 if code == -signal.SIGPIPE else code), err.read()

    def reg(self, view, *args):
        """reg.exe of the given bitness (32 or 64) on the registry view of the same bitness."""
        if view == 32:
            return self.run(["reg"] + list(args) + ["/reg:32"])
        if not self.loader64:
            raise RuntimeError("no 64-bit Wine loader (wine64) to start the 64-bit reg.exe with")
        return self.run(["reg"] + list(args) + ["/reg:64"], loader=self.loader64)


# On a loaded machine Wine's launcher now and then fails to start a program at all, before any of it runs;
# such a run is tried again, up to this many times in all.
LAUNCH_ATTEMPTS = 3
LAUNCH_FAILURES = (b"ShellExecuteEx failed", b"Application could not be started")


def until_launched(run_once, output_of):
    """What run_once() returns, tried again while output_of(it) shows that Wine could not start the program."""
    for _ in range(LAUNCH_ATTEMPTS):
        result = run_once()
        if not any(failure in output_of(result) for failure in LAUNCH_FAILURES):
            break
    return result


def windows_path(path):
    """The prefix maps drive Z: to the Unix root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# ---------------------------------------------------------------------------------------------------------
# Fixtures: their text, the keys they own, and the import.

def fixture_text(name):
    if name in cases.GENERATED_FIXTURES:
        return cases.GENERATED_FIXTURES[name]()
    if name in wine_cases.GENERATED_FIXTURES:
        return wine_cases.GENERATED_FIXTURES[name]()
    return cases.fixture_text(name)


def importable_bytes(text):
    """A version 5 file as Windows' own export writes it: UTF-16LE with a byte-order mark.

    Wine's importer reads a version 5 file without the mark as ANSI text and widens the bytes of hex(2):
    and hex(7): data one by one, which turns their UTF-16LE bytes into other text. REGEDIT4 files are ANSI by
    definition and go as they are.
    """
    if text.lstrip("\ufeff").startswith(REG_HEADER_5):
        return b"\xff\xfe" + text.encode("utf-16-le")
    return text.encode("latin-1")


def sections(text):
    """Yields (full key name, [value names]) for every section of a .reg text."""
    key, names = None, []
    for line in text.replace("\r\n", "\n").split("\n"):
        if line.startswith("[") and line.rstrip().endswith("]"):
            if key is not None:
                yield key, names
            key, names = line.strip()[1:-1], []
        elif key is not None and line.startswith("@="):
            names.append("")
        elif key is not None and line.startswith('"'):
            names.append(re.match(r'"((?:[^"\\]|\\.)*)"', line).group(1))
    if key is not None:
        yield key, names


def owned_entries(fixture_names):
    """What the fixtures own: keys (below a root, up to the first name that begins with "Hivehound"), and
    values that they put into keys they do not own (directly under a root). Returns two sorted lists."""
    keys, values = set(), set()
    for name in fixture_names:
        for key, value_names in sections(fixture_text(name)):
            parts = key.lstrip("-").split("\\")  # a deletion line names a key the fixture owns too
            parts[0] = ROOT_NAMES.get(parts[0].upper(), parts[0].upper())
            own = next((i for i, part in enumerate(parts) if i > 0 and part.lower().startswith("hivehound")), None)
            if own is not None:
                keys.add("\\".join(parts[:own + 1]))
            else:
                values.update(("\\".join(parts), value) for value in value_names)
    return sorted(keys), sorted(values)


def removal_text(keys, values):
    lines = [REG_HEADER_5, ""]
    lines += ["[-%s]" % key for key in keys]
    for key in sorted({key for key, _ in values}):
        lines += ["", "[%s]" % key]
        lines += ['%s=-' % ('@' if not value else '"%s"' % value) for k, value in values if k == key]
    return "\r\n".join(lines) + "\r\n"


# ---------------------------------------------------------------------------------------------------------
# Checks.

def search_text_of(args):
    """The search text and the -i switch of a command line, as the tool reads them; None without one."""
    if len(args) == 1 and args[0] in ("-?", "/?"):
        return None  # a help request
    for arg in args:
        if arg.startswith("--regexp="):
            return arg[len("--regexp="):], "-i" in args
    args = [arg for arg in args if not arg.startswith("--")]  # long options stand anywhere
    index = 0
    while index < len(args) and args[index].startswith("-"):
        index += 1
    if index == len(args):
        return None
    return args[index], "-i" in args[:index]


def query_value(wine, view, root, key, name):
    """The string data of a value as `reg query` shows them, or a text in <> saying why there are none."""
    target = ["/ve"] if name == "" else ["/v", name]
    result = wine.reg(view, "query", "%s\\%s" % (root, key), *target)
    text = result.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    if result.returncode != 0:
        return "<missing>"
    for line in text.split("\n"):
        match = re.match(r"^    (.*?)    (REG_[A-Z_]+)    ?(.*)$", line)
        if match and match.group(2) in ("REG_SZ", "REG_EXPAND_SZ", "REG_MULTI_SZ"):
            return match.group(3)
    return "<not a string value: %r>" % text


# What a self-contained executable may import: the system's own DLLs, none of the compiler's runtime.
SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "user32.dll", "msvcrt.dll"}
OBJDUMP = {32: "i686-w64-mingw32-objdump", 64: "x86_64-w64-mingw32-objdump"}


def check_imports(view, exe):
    result = subprocess.run([OBJDUMP[view], "-p", exe], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        return ["[win%d] objdump -p failed: %s" % (view, result.stderr.decode("latin-1").strip())]
    dump = result.stdout.decode("latin-1")
    problems = []
    if ("Magic\t\t\t%s" % ("010b" if view == 32 else "020b")) not in dump:
        problems.append("[win%d] %s is not a %d-bit executable" % (view, exe, view))
    dlls = re.findall(r"DLL Name: (\S+)", dump)
    foreign = sorted(dll for dll in dlls if dll.lower() not in SYSTEM_DLLS)
    if foreign or not dlls:
        problems.append("[win%d] imports DLLs other than the system's: %s" % (view, ", ".join(foreign) or "none"))
    return problems


def build_key_security(folder):
    """The helper that sets a key's access rules (key_security.c), built for this run."""
    exe = os.path.join(folder, "key_security.exe")
    subprocess.run(["i686-w64-mingw32-gcc", "-O2", "-static", "-o", exe, os.path.join(HERE, "key_security.c"),
                    "-ladvapi32"], check=True)
    return exe


OPEN_TO_ALL = "D:P(A;;KA;;;WD)"


def check_patterns_absent(wine, executables, runnable):
    """Every pattern must match nothing in the clean prefix, in any root, in data or in names."""
    searches = set()
    for case in runnable:
        found = search_text_of(case.args)
        if found is not None and case.status != 2:
            searches.add(found)
    jobs = [(view, exe, text, ignore_case) for view, exe in executables for text, ignore_case in sorted(searches)]

    def search(job):
        view, exe, text, ignore_case = job
        args = [exe, "-lm", "-u", "-n", "-v"] + (["-i"] if ignore_case else []) + ["--regexp=" + text]
        result = wine.run(args)
        out = from_platform(result.stdout.decode("latin-1"))
        counts = re.findall(r"^HKEY_\w+: (\d+) matches$", out, re.M)
        if result.returncode != 0 or counts != ["0", "0"]:
            return "[win%d] pattern %r matches in Wine's own registry:\n%s" % (view, show(text), show(out))
        return None

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        return [problem for problem in pool.map(search, jobs) if problem]


def run_case(wine, view, exe, case, removal, folder):
    problems = []
    # Keys that an earlier case locked are opened up again, so that the removal can delete them.
    for key in wine.locked_keys:
        wine.run([wine.key_security, key, OPEN_TO_ALL])
    for other_view in (32, 64):
        wine.reg(other_view, "import", windows_path(removal))
    # The removal must have worked in both views, or this case could see what the case before it left.
    left = [(other_view, key) for other_view in (32, 64) for key in wine.previous_keys
            if wine.reg(other_view, "query", key).returncode == 0]
    problems += ["key %s is still in the %d-bit view after the removal" % (key, v) for v, key in left]
    wine.previous_keys = owned_entries(case.fixtures)[0]
    for index, name in enumerate(case.fixtures):
        path = os.path.join(folder, "fixture%d.reg" % index)
        with open(path, "wb") as out:
            out.write(importable_bytes(fixture_text(name)))
        result = wine.reg(view, "import", windows_path(path))
        if result.returncode != 0:
            problems.append("reg import of %s failed: %s" % (name, result.stderr.decode("latin-1").strip()))
    for key, rules in getattr(case, "key_security", {}).items():
        result = wine.run([wine.key_security, key, rules, "/reg:%d" % view])
        if result.returncode != 0:
            problems.append("access rules %s on %s: %s" % (rules, key, result.stderr.decode("latin-1").strip()))
    work = os.path.join(folder, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.mkdir(work)
    for file_name, content in getattr(case, "work_files", {}).items():
        with open(os.path.join(work, file_name), "wb") as out:
            out.write(content if isinstance(content, bytes) else
                      content.replace("{exe}", windows_path(exe)).encode("utf-8"))

    command = list(getattr(case, "command", None) or [exe] + list(case.args))
    command = [exe if part == wine_cases.EXE else part for part in command]
    if case.stdout_to:
        status, err = wine.run_redirected(command, case.stdin.encode("latin-1"), work, case.stdout_to)
        out = b""
    elif getattr(case, "answer_prompts", False):
        status, out, err, problem = wine.run_answering(command, case.stdin.splitlines(True), work)
        if problem:
            problems.append(problem)
    else:
        result = wine.run(command, stdin=case.stdin.encode("latin-1"), cwd=work)
        status, out, err = result.returncode, result.stdout, result.stderr
    stdout, time_problems = key_times_checked(from_platform(out.decode("latin-1")), wine.started, utc_now())
    problems += time_problems
    stdout, source_problems = sources_checked(stdout)
    problems += source_problems
    if stdout != case.stdout:
        problems.append("standard output differs:\n" + diff(case.stdout, stdout))
    if status != case.status:
        problems.append("exit status %d, expected %d" % (status, case.status))
    stderr = from_platform(err.decode("latin-1"))
    if stderr != case.stderr:
        problems.append("standard error differs:\n" + diff(case.stderr, stderr))
    for root, key, name, data in case.values:
        actual = query_value(wine, view, root, key, name)
        if actual != data:
            problems.append("value %s\\%s\\%s is %r, expected %r" % (root, key, name, show(actual), show(data)))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--exe32", help="the i686 build of hivehound.exe")
    parser.add_argument("--exe64", help="the x86_64 build of hivehound.exe")
    parser.add_argument("names", nargs="*", help="run only these cases")
    options = parser.parse_args()
    executables = [(view, os.path.abspath(exe)) for view, exe in ((32, options.exe32), (64, options.exe64)) if exe]
    if not executables:
        parser.error("name at least one executable")

    all_cases = [case for case in cases.CASES if not case.linux_only and not case.hives_only] + wine_cases.CASES
    unknown = set(options.names) - {case.name for case in all_cases} - {REPLACE_THREADS}
    if unknown:
        sys.exit("no such case (or it runs on Linux only): %s" % ", ".join(sorted(unknown)))
    runnable = [case for case in all_cases if not options.names or case.name in options.names]

    folder = tempfile.mkdtemp(prefix="hivehound-wine-")
    wine = Wine(folder)
    wine.started = utc_now()  # every key of a case is imported after this
    passed = failed = 0
    try:
        for view, exe in executables:
            for problem in check_imports(view, exe):
                failed += 1
                print("FAIL " + problem)
        wine.start()
        for problem in check_patterns_absent(wine, executables, runnable):
            failed += 1
            print("FAIL " + problem)

        wine.key_security = build_key_security(folder)
        wine.locked_keys = sorted({key for case in all_cases for key in getattr(case, "key_security", {})})
        wine.previous_keys = []
        removal = os.path.join(folder, "remove.reg")
        with open(removal, "wb") as out:
            out.write(importable_bytes(removal_text(*owned_entries(
                {name for case in all_cases for name in case.fixtures}))))
        for view, exe in executables:
            for case in runnable:
                problems = run_case(wine, view, exe, case, removal, folder)
                if problems:
                    failed += 1
                    print("FAIL [win%d] %s\n  %s" % (view, case.name,
                                                     "\n  ".join("\n  ".join(p.splitlines()) for p in problems)))
                else:
                    passed += 1
                sys.stdout.flush()
        if not options.names or REPLACE_THREADS in options.names:
            threads_passed, threads_failures = replace_threads.check(wine, executables, folder, importable_bytes)
            passed += threads_passed
            failed += len(threads_failures)
            for failure in threads_failures:
                print("FAIL " + failure)
    finally:
        wine.close()
        shutil.rmtree(folder, ignore_errors=True)
    print("wine: %d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
