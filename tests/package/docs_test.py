#!/usr/bin/env python3
"""The man page and the bash completion hold what the tool offers, as `hivehound --help` names it.

Usage: docs_test.py BINARY MAN_PAGE COMPLETION

- The man page renders with groff without a warning, and has an entry (a tag line of its own) for every
  switch and every long option of --help.
- The completion offers every switch and every long option of --help, with a closing "=" where the option
  takes a value (both forms where the value may be left out), and a space after it only where none follows.
- After --key= it offers the root names that the tool itself lists (long and short), after --types= the
  type names of --help, after its last comma too, after --color= choices the tool takes, and after
  --import= file names.

So a long option added to --help fails here until the man page and the completion have their line.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Runs the completion function as bash would for the words given (the last is the word under the cursor),
# and prints each reply on a line, then the compopt settings it asked for.
COMPLETE = r'''
compopt() { _test_compopt+=" $*"; }
source "$1"; shift
COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
_hivehound hivehound "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
printf 'compopt:%s\n' "${_test_compopt:-}"
'''


# A switch or a long option's name in a man page's tag: "-lm", "--key" of "--key=PATH", "-c" of "-c, --count".
OPTION_WORD = re.compile(r"(?<![\w-])(--?[A-Za-z?][\w-]*)")


def run(args, **options):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          timeout=60, **options)


class Checks:
    def __init__(self, binary, completion):
        self.binary, self.completion, self.problems = binary, completion, []
        self.help = run([binary, "--help"]).stdout

    def expect(self, what, wanted, got):
        if wanted != got:
            self.problems.append("%s: wanted %r, got %r" % (what, wanted, got))

    def complete(self, *words, folder=None):
        result = run(["bash", "--norc", "--noprofile", "-c", COMPLETE, "bash", self.completion] + list(words),
                     cwd=folder)
        if result.returncode != 0 or result.stderr:
            self.problems.append("completing %r: status %d, %s" % (words, result.returncode, result.stderr))
        lines = result.stdout.splitlines()
        return [line for line in lines[:-1] if line], lines[-1].split(":", 1)[1].split() if lines else []

    def accepted(self, argument):
        """True when the tool takes the option's value: a bad value ends the run before --version."""
        return run([self.binary, argument, "--version"]).returncode == 0

    # The switches and long options of --help: the words that begin its lines, and every "--name" in it with
    # what follows the name ("=PATH", "[=WHEN]" or nothing).
    def switches(self):
        return re.findall(r"^\s+(-[^-\s][^\s,]*)", self.help, re.M)

    def long_options(self):
        found = {}
        for name, value in re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*)(\[?=)?", self.help):
            found[name] = found.get(name) or value
        return found


def check_man_page(checks, page):
    rendered = run(["groff", "-man", "-Tascii", "-ww", "-P-c", "-P-b", "-P-o", "-P-u", page])
    checks.expect("groff's warnings on the man page", "", rendered.stderr)
    # The entries of the sections SWITCHES and LONG OPTIONS: the lines that begin with a dash at the indent
    # of a tag.
    sections = re.split(r"^(?=[A-Z])", rendered.stdout, flags=re.M)
    entries = "".join(text for text in sections if text.startswith(("SWITCHES", "LONG OPTIONS")))
    tags = set()
    for line in re.findall(r"^ {7}(-.*)", entries, re.M):
        tags.update(OPTION_WORD.findall(re.split(r"\s\s", line)[0]))
    for option in checks.switches() + sorted(checks.long_options()):
        if option not in tags:
            checks.problems.append("the man page has no entry for %s, which --help names" % option)


def check_options(checks):
    offered, _ = checks.complete("-")
    for switch in checks.switches():
        if switch not in offered:
            checks.problems.append("the completion does not offer %s, which --help names" % switch)
    for name, value in sorted(checks.long_options().items()):
        forms = {"": [name], "=": [name + "="], "[=": [name, name + "="]}[value]
        for form in forms:
            if form not in offered:
                checks.problems.append("the completion does not offer %s, which --help names" % form)
    checks.expect("completions of --ke", (["--key=", "--keys"], []), checks.complete("--ke"))
    checks.expect("completions of --vers", (["--version"], []), checks.complete("--vers"))
    checks.expect("completions of --impo", (["--import="], ["-o", "nospace"]), checks.complete("--impo"))


def check_values(checks):
    listing = run([checks.binary, "--key=NOROOT", "x"]).stderr
    roots = sorted(name for pair in re.findall(r"(HKEY_\w+) \((HK\w+)\)", listing) for name in pair)
    checks.expect("the roots that --key names", 8, len(roots))
    checks.expect("completions of --key=", (roots, ["-o", "nospace"]),
                  (sorted(checks.complete("--key", "=", "")[0]), checks.complete("--key", "=", "")[1]))
    checks.expect("completions of --key=HKC, one word", ["--key=HKCR", "--key=HKCU"], checks.complete("--key=HKC")[0])

    types = re.search(r"--types=LIST\s+[^:]*:\s*(\S+)", checks.help).group(1).split(",")
    checks.expect("completions of --types=", sorted(types), sorted(checks.complete("--types", "=", "")[0]))
    checks.expect("completions of --types=sz,mu", ["sz,multi_sz"], checks.complete("--types", "=", "sz,mu")[0])
    checks.expect("completions of --types=sz,mu, one word", ["--types=sz,multi_sz"],
                  checks.complete("--types=sz,mu")[0])
    for name in types:
        if not checks.accepted("--types=" + name):
            checks.problems.append("the completion offers the type %s, which the tool refuses" % name)

    choices, _ = checks.complete("--color", "=", "")
    checks.expect("the number of --color choices", 3, len(choices))
    for choice in choices:
        if not checks.accepted("--color=" + choice):
            checks.problems.append("the completion offers --color=%s, which the tool refuses" % choice)
    if checks.accepted("--color=sometimes"):
        checks.problems.append("the tool takes --color=sometimes: the choices cannot be checked by it")

    folder = tempfile.mkdtemp(prefix="hivehound-completion-")
    try:
        for name in ("undo.reg", "unrelated.txt"):
            open(os.path.join(folder, name), "w").close()
        files, settings = checks.complete("--import", "=", "un", folder=folder)
        checks.expect("completions of --import=un", (["undo.reg", "unrelated.txt"], ["-o", "filenames"]),
                      (sorted(files), settings))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    checks = Checks(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[3]))
    check_man_page(checks, sys.argv[2])
    check_options(checks)
    check_values(checks)
    for problem in checks.problems:
        print("FAIL " + problem)
    print("man page and completion: %d failed" % len(checks.problems))
    sys.exit(1 if checks.problems else 0)


if __name__ == "__main__":
    main()
