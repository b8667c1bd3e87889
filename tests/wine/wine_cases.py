"""Cases that only the Windows executables can show: the start-up's treatment of the command line, and the
stack of the executable at the registry's deepest nesting with the longest data that the walk hands over.

They use the Case record of tests/e2e/cases.py, whose `work_files` go into the working directory of the run
("{exe}" in a text becomes the Windows path of the executable under test), with three more fields: `command`, the program and arguments run instead of the executable (EXE stands for it); `key_security`,
access rules (SDDL) that the driver sets on fixture keys after the import (key_security.c), for keys that
open for reading only or not at all, which no .reg file can say and which Wine enforces as Windows does;
and `answer_prompts`: standard input and output are pipes, and each line of `stdin` is written only once
the output ends in a prompt, so a prompt that stays in the output buffer fails the case.
"""
from dataclasses import dataclass, field
from typing import Dict, Sequence

import cases
import option_cases
from cases import HKCU, Case, banner, changed, note_after, root

EXE = "<hivehound.exe>"


@dataclass
class WineCase(Case):
    command: Sequence[str] = ()
    key_security: Dict[str, str] = field(default_factory=dict)
    answer_prompts: bool = False


def answered_at_each_prompt(name, new_name):
    """The end-to-end case `name`, answered prompt by prompt on pipes."""
    found = [case for case in cases.CASES if case.name == name]
    if not found:
        raise KeyError("tests/e2e/cases.py has no case named %r" % name)
    base = found[0]
    return WineCase(new_name, base.args, base.stdout, base.status, base.fixtures, base.stdin, base.values,
                    answer_prompts=True)


# A chain of keys down to the 512th level below the root, the registry's limit, with 4,095 characters of
# text at the bottom: the most that the walk hands to the matcher. The pattern makes the matcher recurse
# once for each repetition of the group, about 4,000 times, while the walk holds 512 levels.
STACK_DEPTH = 512
STACK_TOP = "Software\\HivehoundStack"
STACK_BOTTOM = STACK_TOP + "\\d" * (STACK_DEPTH - 2)
STACK_DATA = "hhqstack" + "ab" * 2043 + "b"
STACK_PATTERN = "hhqstack(a|b)*b$"


def stack_chain_text():
    return ("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\%s]\r\n\"Data\"=\"%s\"\r\n"
            % (STACK_BOTTOM, STACK_DATA))


# Three sibling keys: one that opens for everything, one for reading only, one not at all.
LOCKED = "Software\\HivehoundTest\\Locked"
READ_ONLY_RULES = "D:P(A;;KR;;;WD)"  # everyone may read, nobody may write
CLOSED_RULES = "D:P"                 # nobody may do anything


def locked_text():
    sections = ['[HKEY_CURRENT_USER\\%s\\%s]\r\n"Data"="hhqlock %s"\r\n' % (LOCKED, name, name.lower())
                for name in ("Closed", "Open", "ReadOnly")]
    return "Windows Registry Editor Version 5.00\r\n\r\n" + "\r\n".join(sections)


GENERATED_FIXTURES = {"stack_chain.reg": stack_chain_text, "locked.reg": locked_text}

TXT_FILES = {"hhqa.txt": "", "hhqb.txt": ""}

CASES = [
    # Expanded, either would become the file names hhqa.txt and hhqb.txt.
    WineCase("a wildcard pattern reaches main as typed", ["hhq*.txt"], banner("hhq*.txt") + root(HKCU, 0),
             work_files=TXT_FILES),
    WineCase("--no-logs is a usage error where the live registry is searched", ["--no-logs", "hhq"], "", 2,
             stderr="hivehound: --no-logs: the live registry is searched, whose hives Windows has loaded with "
                    "their logs; it is for hive files\n"),
    WineCase("--registry is a usage error where the live registry is searched", ["hhq", "--registry=user.reg"],
             "", 2, stderr="hivehound: --registry names registry files to search; on Windows the live registry is "
                           "searched\n"),
    WineCase("a bare *.txt reaches the compiler as typed", ["*.txt"],
             "Regular expression error: ?+* follows nothing\nError compiling the regular expression *.txt\n", 2,
             work_files=TXT_FILES),
    # cmd hands the typed line to the program unsplit, so this is the runtime's own splitting: blanks
    # inside quotes stay, \" is a quote, and 2n+1 backslashes before a quote are n and a quote.
    WineCase("a command line typed at the prompt is split by the platform's rules", [],
             banner("hhq*.txt", "in the key value only", 'a "quoted" x\\"y') + root(HKCU, 0),
             command=["cmd", "/c", "run.bat"], stderr=note_after("*.txt", "replacement text"),
             work_files=dict(TXT_FILES, **{
                 "run.bat": '@"{exe}" -vr hhq*.txt "a \\"quoted\\" x\\\\\\"y" *.txt\r\n'})),
    WineCase("the stack holds the deepest walk and the matcher on the longest data", [STACK_PATTERN],
             banner(STACK_PATTERN) + root(HKCU, 1, "\\%s\\Data: %s\n" % (STACK_BOTTOM, STACK_DATA)),
             fixtures=["stack_chain.reg"]),
    WineCase("a key open for reading only is searched and its write fails, status 1; a closed key is passed over",
             ["-q", "-vr", "hhqlock", "done"],
             banner("hhqlock", "in the key value only", "done") + root(
                 HKCU, 2, "\\%s\\Open\\Data: hhqlock open\n" % LOCKED, changed("done open"),
                 "\\%s\\ReadOnly\\Data: hhqlock readonly\n" % LOCKED,
                 # The system's text ends in a line break of its own, and the format adds one.
                 "Failed with error: Access is denied.\n\n"), 1,
             fixtures=["locked.reg"],
             key_security={"HKCU\\%s\\ReadOnly" % LOCKED: READ_ONLY_RULES,
                           "HKCU\\%s\\Closed" % LOCKED: CLOSED_RULES},
             values=[(HKCU, LOCKED + "\\Open", "Data", "done open"),
                     (HKCU, LOCKED + "\\ReadOnly", "Data", "hhqlock readonly")]),
    answered_at_each_prompt("only the first character of the answer counts, in either case",
                            "each prompt reaches a pipe before its answer is read"),
]


# An undo file written by a replacement restores every value, imported by the tool itself or by `reg import`:
# the registry's dump after the import equals the dump before the run (the commands of tests/e2e/undo_test.py).
def undo_round_trip(name, import_command):
    scope = "--key=HKCU\\Software\\HivehoundTest"
    lines = ['"{exe}" --json --types=all -n -v %s ""' % scope,
             '"{exe}" -q --types=all --undo=undo.reg -vr -i "HHQTYPE|under" "zzz&" > nul',
             '"{exe}" --json --types=all -n -v %s -i zzz' % scope,
             import_command + " > nul 2>&1",
             '"{exe}" --json --types=all -n -v %s ""' % scope]
    return WineCase(name, [], option_cases.types_dump() + option_cases.types_changed_dump() + option_cases.types_dump(),
                    fixtures=["types.reg"], command=["cmd", "/c", "run.bat"],
                    work_files={"run.bat": "".join("@" + line + "\r\n" for line in lines)})


CASES += option_cases.WINE_CASES + [
    undo_round_trip("an undo file imported with --import restores every value", '"{exe}" --import=undo.reg'),
    undo_round_trip("an undo file imported with reg import restores every value", "reg import undo.reg"),
]
