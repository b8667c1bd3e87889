"""End-to-end cases: a plain table of runs of the tool and what each must print and leave behind.

Each Case names its fixtures (files in fixtures/, all named in HIVEHOUND_REGISTRY, in order), the arguments,
the standard input, the whole expected standard output and standard error, and the exit status. Fixtures
named in `missing` are named in the variable but not put in place; those in `read_only` (and the places of
`hives` named there) are made read-only.
`stdout_to` sends standard output elsewhere (DEV_FULL, or a pipe whose reader has gone, with SIGPIPE taking
its default action or ignored, or a pipe whose reader goes once it has read the first "Changed to:" line);
the standard output expected is then empty. After a replacement, `values`
lists (root, key path, value name, expected string data) to read back, and `files` may give the whole text
that a fixture must have after the run. Every fixture key lies under Software\\HivehoundTest (or directly
under a root where the case is about that) and every pattern uses tokens like "zebra42" or "hhq" that a stock
registry does not hold, so the same cases can run against a real registry after importing the fixtures.
A case that cannot run there says why in `linux_only`. A fixture named in GENERATED_FIXTURES is not a file in
fixtures/ but the text that its function returns, written into the case's folder before the run. `stderr` is the
whole expected standard error. A case about key times, which a .reg file does not hold, says so in
`hives_only` and runs on hive storage alone, where every key has HIVE_KEY_TIME unless `key_times` gives it
another ({(root, key path): time}). A case with `hives` runs on hive storage alone too: the runner builds each
hive (its path in the case's folder, the key whose keys it holds, the file name in its header, and the
fixtures it is built from) and names `registry` in HIVEHOUND_REGISTRY, for what only the layout of hive files
shows. A case with `changed_while_committing` (a fixture, a text in it and the text that replaces it) has
another program make that edit while the run waits for the lock of its first commit of that fixture, after
it has accepted its changes; REGISTRY_OPTIONS among the arguments names the sources in --registry options
instead of the variable; a case with `full_disk` runs in a folder on a file system with no space left
(a small tmpfs, where the runner may mount one; skipped with the reason where it may not).
"""
import os
from dataclasses import dataclass, field
from typing import Dict, Optional, Sequence, Tuple, Union


@dataclass
class Case:
    name: str
    args: Sequence[str]
    stdout: str
    status: int = 0
    fixtures: Sequence[str] = ()
    stdin: str = ""
    values: Sequence[Tuple[str, str, str, str]] = ()
    files: Optional[Dict[str, str]] = None
    linux_only: Optional[str] = None
    stderr: str = ""
    missing: Sequence[str] = ()
    read_only: Sequence[str] = ()
    stdout_to: Optional[str] = None
    # Files put into the working folder of the run (not named in HIVEHOUND_REGISTRY); bytes are written as
    # they are, text as UTF-8.
    work_files: Dict[str, Union[str, bytes]] = field(default_factory=dict)
    hives_only: Optional[str] = None
    key_times: Dict[Tuple[str, str], str] = field(default_factory=dict)
    hives: Sequence[Tuple[str, str, str, Sequence[str]]] = ()
    registry: Sequence[str] = ()
    changed_while_committing: Optional[Tuple[str, str, str]] = None
    full_disk: bool = False


HIVE_KEY_TIME = "2024-05-01T12:00:00Z"

# In a case's arguments: where the runner puts one --registry=ENTRY option for each entry that it would name in
# HIVEHOUND_REGISTRY. The variable then names UNREAD_SOURCE, a file that does not exist, so a run that read
# the variable would say that it cannot read it.
REGISTRY_OPTIONS = "<--registry for each source>"
UNREAD_SOURCE = "not-read.reg"

DEV_FULL = "/dev/full"
CLOSED_PIPE = "a closed pipe"
CLOSED_PIPE_SIGPIPE_IGNORED = "a closed pipe, SIGPIPE ignored"
PIPE_CLOSED_AFTER_CHANGE = "a pipe closed after the first change line"


USAGE = (
    "Syntax: Hivehound [-lm -u -cr -cu -n -v[r] -i -q] <search> [<replace>]\n"
    "  -lm search HKEY_LOCAL_MACHINE\n"
    "  -u  search HKEY_USERS\n"
    "  -cr search HKEY_CLASSES_ROOT (included in HKEY_LOCAL_MACHINE)\n"
    "  -cu search HKEY_CURRENT_USER (included in HKEY_USERS)\n"
    "  -n  search the key names\n"
    "  -v  search the key values (default)\n"
    "  -vr replace strings in the key values\n"
    "  -i  search is not case sensitive\n"
    "  -q  do not prompt when replacing\n"
)
NO_SEARCH = "A search string must be supplied\n" + USAGE
NO_REPLACEMENT = "If -vr is specified a replacement string must be supplied\n" + USAGE

VALUE_ONLY = "in the key value only"
NAME_ONLY = "in the key name only"
NAME_AND_VALUE = "in the key name and value"

HKLM, HKU, HKCR, HKCU = "HKEY_LOCAL_MACHINE", "HKEY_USERS", "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER"
T = "\\Software\\HivehoundTest"
EDIT = "Software\\HivehoundTest\\Edit"


def banner(search, mode=VALUE_ONLY, replacement=None):
    if replacement is None:
        return 'Searching for "%s" %s\n\n' % (search, mode)
    return 'Searching for "%s" %s and replacing with "%s" in the key value\n\n' % (search, mode, replacement)


def root(name, count, *lines):
    return "%s\n%s%s: %d matches\n" % (name, "".join(lines), name, count)


def note_letters(argument, taken_as, ignored):
    return 'hivehound: "%s" is read as %s; "%s" is ignored\n' % (argument, taken_as, ignored)


def note_after(argument, after="search text"):
    if argument.startswith("-"):
        return 'hivehound: "%s" is ignored: switches go before the search text\n' % argument
    return 'hivehound: "%s" is ignored: nothing is read after the %s\n' % (argument, after)


def prompt(new_value):
    return 'Change to "%s" (y/n/a) ?: ' % new_value


def changed(new_value):
    return "Changed to: %s\n" % new_value


# The values of each fixture key are stored in the order of their names (without regard to case), which is
# the order in which Wine's registry enumerates them, so that the same expected output holds there.
#
# basic.reg, in walk order: subkeys sorted without regard to case (alpha, Beta, Empty), each key's subkeys
# before its own values. Binary, number and list values hold the token too and are never searched.
LEAF = T + "\\alpha\\Deep\\Leaf: deep zebra42 and zebra42 again\n"
CAPITALS = T + "\\alpha\\Name: ZEBRA42 in capitals\n"
NAME_HIT = T + "\\alpha\\zebra42name\n"
EXPAND = T + "\\alpha\\Expand: %HOME%\\zebra42\n"
DEFAULT = T + "\\Beta\\: zebra42 default\n"
PATH = T + "\\Beta\\Path: C:\\Program Files\\Zebra42\n"
TOP = T + "\\Top: zebra42 at the top\n"
BASIC_HITS = root(HKCU, 4, LEAF, EXPAND, DEFAULT, TOP)

# sizes.reg: keys with names of 255 and 250 characters, a path of more than 1,023 characters, and values
# that do not fit the enumeration's buffers (5,120 bytes of binary data, a 300-character name, 5,000
# characters of text) among values that do.
LONG_NAME = "K" * 200 + "".join(chr(ord("a") + i % 26) for i in range(55))
LONG_PATH = T + "\\Sizes" + ("\\" + LONG_NAME[:250]) * 5
SIZES = T + "\\Sizes\\"

# replace.reg: one value under HKEY_LOCAL_MACHINE, the rest under HKEY_CURRENT_USER.
ONE = T + "\\Edit\\One: hhqcat and hhqcat\n"
TWO = T + "\\Edit\\Two: HHQCAT in capitals\n"
EXPAND_EDIT = T + "\\Edit\\Expand: %TEMP%\\hhqcat.txt\n"
MACHINE = T + "\\Edit\\Machine: hhqcat on the machine\n"
UNCHANGED = [(HKCU, EDIT, "One", "hhqcat and hhqcat"), (HKCU, EDIT, "Two", "HHQCAT in capitals"),
             (HKCU, EDIT, "Expand", "%TEMP%\\hhqcat.txt")]

# both.reg is UTF-16LE with CRLF line ends, as Windows' own export writes; a write keeps it so.
BOTH = T + "\\Both\\"
BOTH_KEY = "Software\\HivehoundTest\\Both"


def read_reg_text(path):
    """The text of a .reg file: UTF-16LE after its byte-order mark, else UTF-8 with or without one."""
    raw = open(path, "rb").read()
    if raw.startswith(b"\xff\xfe"):
        return raw[2:].decode("utf-16-le")
    if raw.startswith(b"\xef\xbb\xbf"):
        raw = raw[3:]
    return raw.decode("utf-8")


def fixture_text(name):
    return read_reg_text(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", name))


BOTH_TEXT = fixture_text("both.reg")

# classes.reg fills the machine's Software\Classes through both roots' names, and deletes one key there
# through the classes root's name.
CLASSES_IN_MACHINE = "\\Software\\Classes"
CLASSES_HITS = [T + "\\Machine\\Where: hhqclasses written under the machine\n",
                T + "\\Short\\Where: hhqclasses written under the classes root\n"]
CLASSES_CHANGED = [(HKLM, "Software\\Classes\\Software\\HivehoundTest\\Machine", "Where", "hhqdone written under the machine"),
                   (HKCR, "Software\\HivehoundTest\\Short", "Where", "hhqdone written under the classes root")]

# user_classes.reg fills the user's Software\Classes: one key that classes.reg fills under the machine's
# too, and one of its own. The classes root shows the user's values where both hold a key.
USER_CLASSES = "Software\\Classes\\Software\\HivehoundTest\\"
MERGED_CLASSES_HITS = [T + "\\Machine\\Where: hhqclasses the user's own\n", CLASSES_HITS[1],
                       T + "\\User\\Where: hhqclasses only the user holds\n"]
NOT_ON_WINE_CLASSES = "Wine's classes root shows the machine's classes alone, without the user's"

# control_set.reg: two control sets, and Select\Current naming the second. A SYSTEM hive built from it
# serves the second under \SYSTEM\CurrentControlSet too, as Windows does.
CONTROL_SETS = ["ControlSet001", "ControlSet002", "CurrentControlSet"]
LINK_DATA = ["hhqlink in the first control set", "hhqlink in the second control set", "hhqlink in the second control set"]
LINK_HITS = ["\\SYSTEM\\%s\\Services\\HivehoundLink\\Where: %s\n" % (name, data)
             for name, data in zip(CONTROL_SETS, LINK_DATA)]
SYSTEM_HIVE = ("SYSTEM", "HKLM\\SYSTEM", "SYSTEM", ["control_set.reg"])
NO_LINK_ON_WINE = "Wine's CurrentControlSet is a key of its own, with no control set behind it"

# The notes on the sources (at the end of CASES).
EMPTY_CURRENT_USER = ("hivehound: HKEY_CURRENT_USER is empty in the registry searched; HKEY_LOCAL_MACHINE (-lm) "
                      "holds keys\n")
NOT_EMPTY_ON_WINE = "Wine's registry fills every root"
READ_ONLY_REASON = "it is read-only (its mode grants no one write permission)"

LONG_DATA = "hhqlong " + "z" * 3000
WIDE = "w" * 1200

# deep_chain.reg, written at run time: a chain of keys 512 levels deep from the root (the registry's limit),
# each with one value. The walk prints them from the bottom up, and the deepest paths pass 1,023 characters.
CHAIN_DEPTH = 512
CHAIN_TOP = "Software\\HivehoundTest\\Chain"
CHAIN_KEYS = [CHAIN_TOP + "\\d" * level for level in range(CHAIN_DEPTH - CHAIN_TOP.count("\\"))]


def deep_chain_text():
    sections = ['[HKEY_CURRENT_USER\\%s]\r\n"Level"="hhqdeep %d"\r\n' % (key, key.count("\\") + 1)
                for key in CHAIN_KEYS]
    return "Windows Registry Editor Version 5.00\r\n\r\n" + "\r\n".join(sections)


def deep_chain_hits():
    return ["\\%s\\Level: hhqdeep %d\n" % (key, key.count("\\") + 1) for key in reversed(CHAIN_KEYS)]


# long_values.reg, written at run time: texts of the lengths where the walk's buffers change (4,095
# characters and the terminator fill the fixed 4,096-byte buffer; every longer text is read again into a block
# of its own) up to 1,000,000, and names of 255, 256 and 16,383 characters (the registry's longest), each
# with its token at the very end, where a cut copy would lose it. The names sort in the order listed.
LONG_KEY = "Software\\HivehoundTest\\LongValues"
LONG_DATA_LENGTHS = [4095, 4096, 4097, 65536, 1000000]
LONG_NAME_LENGTHS = [255, 256, 16383]


def long_data(length, token="hhqedge"):
    return "x" * (length - len(token)) + token


def long_data_name(length):
    return "Data %07d" % length


def long_name(length):
    head = "Name%05d " % length
    return head + "n" * (length - len(head) - len("hhqname")) + "hhqname"


def long_values_text():
    lines = ['"%s"="%s"' % (long_data_name(n), long_data(n)) for n in LONG_DATA_LENGTHS]
    lines += ['"%s"="hhqedge named %d"' % (long_name(n), n) for n in LONG_NAME_LENGTHS]
    return "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\%s]\r\n%s\r\n" % (
        LONG_KEY, "\r\n".join(lines))


def long_values(token):
    """(name, data) of every value of long_values.reg, the data's token replaced by `token`."""
    return ([(long_data_name(n), long_data(n, token)) for n in LONG_DATA_LENGTHS] +
            [(long_name(n), "%s named %d" % (token, n)) for n in LONG_NAME_LENGTHS])


def long_hits(changed_to=None):
    lines = []
    for (name, data), (_, new_data) in zip(long_values("hhqedge"), long_values(changed_to or "hhqedge")):
        lines.append("\\%s\\%s: %s\n" % (LONG_KEY, name, data))
        if changed_to:
            lines.append(changed(new_data))
    return lines


def long_values_left(token):
    return [(HKCU, LONG_KEY, name, data) for name, data in long_values(token)]


# Fixtures that a runner writes into the case's folder (UTF-8 text) instead of copying them from fixtures/.
GENERATED_FIXTURES = {"deep_chain.reg": deep_chain_text, "long_values.reg": long_values_text,
                      "broken.reg": lambda: "Windows Registry Editor Version 5.00\r\n\r\nnot a value line\r\n"}

NO_SPACE = "hivehound: cannot write the output: No space left on device\n"
# The system's texts of a change that failed, each followed by the blank line that its own line end makes.
WRITE_FAULT = "The system cannot write to the specified device.\n\n"
DISK_FULL = "There is not enough space on the disk.\n\n"
HELD_CHANGES = "accepted changes wait in memory only in the POSIX layer; Windows writes each at once"

PATTERN_255 = "zebra42 at " + "t?" * 122
PATTERN_312 = "(" + "x?" * 150 + ")zebra42 at"

CASES = [
    # The command line: help, switches, argument checks, in the order they are made.
    Case("no arguments", [], NO_SEARCH, 2),
    Case("only switches", ["-i", "-lm"], NO_SEARCH, 2),
    Case("-vr alone lacks the search text first", ["-vr"], NO_SEARCH, 2),
    Case("-vr without a replacement", ["-vr", "zebra42"], NO_REPLACEMENT, 2),
    Case("a word beginning with vr is -vr", ["-vrz", "zebra42"], NO_REPLACEMENT, 2,
         stderr=note_letters("-vrz", "-vr", "z")),
    Case("-vr without a replacement is reported before a bad pattern", ["-vr", "hhq("], NO_REPLACEMENT, 2),
    Case("help with a dash", ["-?"], USAGE),
    Case("help with a slash", ["/?"], USAGE),
    Case("a help argument with more after it is a flag", ["-?x"], "Unknown flag: -?x\n", 2),
    Case("-? before a search text is a flag", ["-?", "zebra42"], "Unknown flag: -?\n", 2),
    Case("unknown flag before a missing search text", ["-x"], "Unknown flag: -x\n", 2),
    Case("lone dash", ["-", "zebra42"], "Unknown flag: -\n", 2),
    Case("double dash", ["--", "zebra42"], "Unknown flag: --\n", 2),
    Case("capital switch", ["-LM", "zebra42"], "Unknown flag: -LM\n", 2),
    Case("exact switch with more after it", ["-i", "-uu", "zebra42"], "Unknown flag: -uu\n", 2),
    Case("-qq is no -q", ["-qq", "zebra42"], "Unknown flag: -qq\n", 2),
    Case("rejected pattern shows the text as typed", ["-i", "-n", "ZEBRA(42"],
         "Regular expression error: unmatched ()\nError compiling the regular expression ZEBRA(42\n", 2),
    Case("/? before another argument is the search text", ["/?", "zebra42"],
         banner("/?") + root(HKCU, 0), fixtures=["empty.reg"], stderr=note_after("zebra42"),
         linux_only="the pattern matches every string value"),

    # Search modes over one tree.
    Case("data search by default", ["zebra42"], banner("zebra42") + BASIC_HITS, fixtures=["basic.reg"]),
    Case("-v searches the data", ["-v", "zebra42"], banner("zebra42") + BASIC_HITS, fixtures=["basic.reg"]),
    Case("a word beginning with v is -v", ["-verbose", "zebra42"], banner("zebra42") + BASIC_HITS,
         fixtures=["basic.reg"], stderr=note_letters("-verbose", "-v", "erbose")),
    Case("a switch after the search text is ignored", ["zebra42", "-i"], banner("zebra42") + BASIC_HITS,
         fixtures=["basic.reg"], stderr=note_after("-i")),
    Case("-n searches the names only", ["-n", "zebra42"], banner("zebra42", NAME_ONLY) + root(HKCU, 1, NAME_HIT),
         fixtures=["basic.reg"]),
    Case("a word beginning with n is -n", ["-names", "zebra42"],
         banner("zebra42", NAME_ONLY) + root(HKCU, 1, NAME_HIT), fixtures=["basic.reg"],
         stderr=note_letters("-names", "-n", "ames")),
    Case("-n -v tries the name only where the data do not match", ["-n", "-v", "zebra42"],
         banner("zebra42", NAME_AND_VALUE) + root(HKCU, 5, LEAF, EXPAND, NAME_HIT, DEFAULT, TOP),
         fixtures=["basic.reg"]),
    Case("-i matches capitals and the banner keeps them", ["-i", "ZEBRA42"],
         banner("ZEBRA42") + root(HKCU, 6, LEAF, EXPAND, CAPITALS, DEFAULT, PATH, TOP), fixtures=["basic.reg"]),
    Case("-i lowercases the pattern's sets too", ["-i", "[Y-Z]EBRA42"],
         banner("[Y-Z]EBRA42") + root(HKCU, 6, LEAF, EXPAND, CAPITALS, DEFAULT, PATH, TOP), fixtures=["basic.reg"]),
    Case("empty pattern matches every string value", [""],
         banner("") + root(HKCU, 7, LEAF, EXPAND, CAPITALS, T + "\\alpha\\zebra42name: plain\n", DEFAULT, PATH,
                           TOP),
         fixtures=["basic.reg"], linux_only="the pattern matches every string value"),
    Case("the unnamed value by name", ["-n", "^$"],
         banner("^$", NAME_ONLY) + root(HKCU, 1, T + "\\Beta\\\n"), fixtures=["basic.reg"],
         linux_only="every unnamed value matches"),
    Case("a search text of 255 characters", [PATTERN_255], banner(PATTERN_255) + root(HKCU, 1, TOP),
         fixtures=["basic.reg"]),
    Case("a search text of 312 characters is compiled whole", [PATTERN_312],
         banner(PATTERN_312) + root(HKCU, 1, TOP), fixtures=["basic.reg"]),
    Case("values of two files meet in one key", ["zebra42|hhqcu"],
         banner("zebra42|hhqcu") + root(HKCU, 5, LEAF, EXPAND, DEFAULT, TOP, T + "\\Where: hhqcu user\n"),
         fixtures=["basic.reg", "roots.reg"]),

    Case("-n -v prints one data line for a value whose data and name both match", ["-n", "-v", "hhqboth"],
         banner("hhqboth", NAME_AND_VALUE) + root(
             HKCU, 2, BOTH + "hhqboth name: hhqboth data\n", BOTH + "hhqboth only the name\n"),
         fixtures=["both.reg"]),
    Case("-i -n -v matches data and names in any case and prints them as stored", ["-i", "-n", "-v", "HHQBOTH"],
         banner("HHQBOTH", NAME_AND_VALUE) + root(
             HKCU, 4, BOTH + "Data: only the data: HHQBOTH\n", BOTH + "HHQBOTH CAPS\n",
             BOTH + "hhqboth name: hhqboth data\n", BOTH + "hhqboth only the name\n"),
         fixtures=["both.reg"]),

    # Entries larger than the enumeration's buffers are read again and searched like any other; long key
    # names and paths print whole.
    Case("entries larger than the buffers are searched like the rest", ["hhqsize"],
         banner("hhqsize") + root(
             HKCU, 9, LONG_PATH + "\\Deep: hhqsize at the end of a long path\n",
             SIZES + LONG_NAME + "\\Named: hhqsize under a long name\n", SIZES + "1 before: hhqsize before\n",
             SIZES + "3 after the blob: hhqsize after\n", SIZES + "4 full: " + "x" * 4088 + "hhqsize\n",
             SIZES + "5 long text: " + "y" * 4993 + "hhqsize\n",
             SIZES + "6 no terminator: hhqsize unended\n",
             SIZES + "7 " + "V" * 298 + ": hhqsize behind a long name\n", SIZES + "8 last: hhqsize last\n"),
         fixtures=["sizes.reg"]),

    Case("data and names of every length are searched and printed whole", ["hhqedge"],
         banner("hhqedge") + root(HKCU, 8, *long_hits()), fixtures=["long_values.reg"]),
    Case("data and names of every length are searched under -i", ["-i", "HHQEDGE"],
         banner("HHQEDGE") + root(HKCU, 8, *long_hits()), fixtures=["long_values.reg"]),
    Case("a pattern that backtracks over the whole text finds the longest values too", ["(x|y)*hhqedge"],
         banner("(x|y)*hhqedge") + root(HKCU, 8, *long_hits()), fixtures=["long_values.reg"]),
    Case("names of every length are searched by -n", ["-n", "hhqname$"],
         banner("hhqname$", NAME_ONLY) + root(HKCU, 3, *["\\%s\\%s\n" % (LONG_KEY, long_name(n))
                                                       for n in LONG_NAME_LENGTHS]),
         fixtures=["long_values.reg"]),
    Case("data and names of every length are replaced", ["-i", "-q", "-vr", "HHQEDGE", "hhqdone"],
         banner("HHQEDGE", VALUE_ONLY, "hhqdone") + root(HKCU, 8, *long_hits("hhqdone")),
         fixtures=["long_values.reg"], values=long_values_left("hhqdone")),
    Case("a chain of keys 512 levels deep is walked to the bottom", ["hhqdeep"],
         banner("hhqdeep") + root(HKCU, len(CHAIN_KEYS), *deep_chain_hits()), fixtures=["deep_chain.reg"]),

    # Roots: the fixed order and the two skips.
    Case("roots come in table order", ["-cu", "-lm", "hhq(lm|cu)"],
         banner("hhq(lm|cu)") + root(HKLM, 1, T + "\\Where: hhqlm machine\n") +
         root(HKCU, 1, T + "\\Where: hhqcu user\n"), fixtures=["roots.reg"]),
    Case("-cr alone", ["-cr", "hhqcr"], banner("hhqcr") + root(HKCR, 1, T + "\\Where: hhqcr classes\n"),
         fixtures=["roots.reg"]),
    Case("-lm -cr searches the machine, which holds the classes", ["-lm", "-cr", "hhq"],
         banner("hhq") + root(HKLM, 2, CLASSES_IN_MACHINE + T + "\\Where: hhqcr classes\n",
                              T + "\\Where: hhqlm machine\n"), fixtures=["roots.reg"]),
    Case("-u -cu searches both, since a file's current user is no profile under HKEY_USERS", ["-u", "-cu", "hhq"],
         banner("hhq") + root(HKU, 1, T + "\\Where: hhqu users\n") + root(HKCU, 1, T + "\\Where: hhqcu user\n"),
         fixtures=["roots.reg"], linux_only="on Windows HKEY_USERS holds the current user's profile"),
    Case("all four roots", ["-cu", "-cr", "-u", "-lm", "hhq"],
         banner("hhq") + root(HKLM, 2, CLASSES_IN_MACHINE + T + "\\Where: hhqcr classes\n",
                              T + "\\Where: hhqlm machine\n") +
         root(HKU, 1, T + "\\Where: hhqu users\n") + root(HKCU, 1, T + "\\Where: hhqcu user\n"),
         fixtures=["roots.reg"], linux_only="on Windows HKEY_USERS holds the current user's profile"),
    # The classes root is the machine's Software\Classes: both views show the same keys, whichever root the
    # file's sections name, and a change through either lands in the line that holds the value.
    Case("-cr shows the machine's classes key", ["-cr", "hhqclasses"],
         banner("hhqclasses") + root(HKCR, 2, *CLASSES_HITS), fixtures=["classes.reg"]),
    Case("-lm finds classes sections below Software\\Classes", ["-lm", "hhqclasses"],
         banner("hhqclasses") + root(HKLM, 2, *(CLASSES_IN_MACHINE + hit for hit in CLASSES_HITS)),
         fixtures=["classes.reg"]),
    Case("a change through the classes root goes to the line that holds the value",
         ["-cr", "-q", "-vr", "hhqclasses", "hhqdone"],
         banner("hhqclasses", VALUE_ONLY, "hhqdone") + root(
             HKCR, 2, CLASSES_HITS[0], changed("hhqdone written under the machine"),
             CLASSES_HITS[1], changed("hhqdone written under the classes root")),
         fixtures=["classes.reg"], values=CLASSES_CHANGED,
         files={"classes.reg": fixture_text("classes.reg").replace('"hhqclasses w', '"hhqdone w')}),
    Case("a change through the machine root goes to the line that holds the value",
         ["-lm", "-q", "-vr", "hhqclasses", "hhqdone"],
         banner("hhqclasses", VALUE_ONLY, "hhqdone") + root(
             HKLM, 2, CLASSES_IN_MACHINE + CLASSES_HITS[0], changed("hhqdone written under the machine"),
             CLASSES_IN_MACHINE + CLASSES_HITS[1], changed("hhqdone written under the classes root")),
         fixtures=["classes.reg"], values=CLASSES_CHANGED,
         files={"classes.reg": fixture_text("classes.reg").replace('"hhqclasses w', '"hhqdone w')}),
    # The user's Software\Classes merged over the machine's: a write goes to the file that holds the value.
    Case("-cr shows the user's classes over the machine's", ["-cr", "hhqclasses"],
         banner("hhqclasses") + root(HKCR, 3, *MERGED_CLASSES_HITS), fixtures=["classes.reg", "user_classes.reg"],
         linux_only=NOT_ON_WINE_CLASSES),
    Case("a change through the classes root goes to the user's file where the user's value is shown",
         ["-cr", "-q", "-vr", "hhqclasses", "hhqdone"],
         banner("hhqclasses", VALUE_ONLY, "hhqdone") + root(
             HKCR, 3, MERGED_CLASSES_HITS[0], changed("hhqdone the user's own"),
             MERGED_CLASSES_HITS[1], changed("hhqdone written under the classes root"),
             MERGED_CLASSES_HITS[2], changed("hhqdone only the user holds")),
         fixtures=["classes.reg", "user_classes.reg"],
         values=[(HKCU, USER_CLASSES + "Machine", "Where", "hhqdone the user's own"),
                 (HKLM, "Software\\Classes\\Software\\HivehoundTest\\Machine", "Where", "hhqclasses written under the machine"),
                 CLASSES_CHANGED[1], (HKCU, USER_CLASSES + "User", "Where", "hhqdone only the user holds")],
         files={"classes.reg": fixture_text("classes.reg").replace('"hhqclasses written under the classes',
                                                                   '"hhqdone written under the classes'),
                "user_classes.reg": fixture_text("user_classes.reg").replace('"hhqclasses', '"hhqdone')},
         linux_only=NOT_ON_WINE_CLASSES),
    Case("-u -cr", ["-u", "-cr", "hhq"],
         banner("hhq") + root(HKU, 1, T + "\\Where: hhqu users\n") +
         root(HKCR, 1, T + "\\Where: hhqcr classes\n"), fixtures=["roots.reg"],
         linux_only="there the current user lies inside HKEY_USERS"),
    Case("values directly under a root come last with the empty path", ["hhqtop"],
         banner("hhqtop") + root(HKCU, 2, T + "\\Below: hhqtop below\n", "\\HivehoundTop: hhqtop under the root\n"),
         fixtures=["root_values.reg"],
         linux_only="it puts a value directly under HKEY_CURRENT_USER, outside the test's own key"),

    # The exit status (0 whatever was found, 1 when something failed, 2 for usage errors) and the notes on
    # standard error for arguments that are ignored; standard output stays what it is without them.
    Case("a run that finds nothing ends with status 0", ["hhqnothing"], banner("hhqnothing") + root(HKCU, 0),
         fixtures=["basic.reg"]),
    Case("-vri is -vr and its i is ignored", ["-vri", "hhqcat", "dog"],
         banner("hhqcat", VALUE_ONLY, "dog") + root(
             HKCU, 2, EXPAND_EDIT, prompt("%TEMP%\\dog.txt"), ONE, prompt("dog and hhqcat")),
         fixtures=["replace.reg"], stdin="n\nn\n", values=UNCHANGED, stderr=note_letters("-vri", "-vr", "i")),
    Case("-vq is -v and its q is ignored", ["-vq", "zebra42"], banner("zebra42") + BASIC_HITS,
         fixtures=["basic.reg"], stderr=note_letters("-vq", "-v", "q")),
    Case("each argument after the replacement text gets a note of its own",
         ["-vr", "hhqcat", "dog", "more", "-i", ""],
         banner("hhqcat", VALUE_ONLY, "dog") + root(
             HKCU, 2, EXPAND_EDIT, prompt("%TEMP%\\dog.txt"), ONE, prompt("dog and hhqcat")),
         fixtures=["replace.reg"], stdin="n\nn\n", values=UNCHANGED,
         stderr=note_after("more", "replacement text") + note_after("-i") + note_after("", "replacement text")),
    Case("no registry named: every root is empty, a note says why, status 0", ["zebra42"],
         banner("zebra42") + root(HKCU, 0),
         stderr='hivehound: no registry is named, so every root key is empty. Set HIVEHOUND_REGISTRY to the .reg '
                'files to search, separated by ";", for example HIVEHOUND_REGISTRY="user.reg;machine.reg".\n',
         linux_only="it is about the registry files"),
    Case("a registry file that cannot be read ends a completed run with status 1", ["zebra42"],
         banner("zebra42") + BASIC_HITS, 1, fixtures=["basic.reg", "missing.reg"], missing=["missing.reg"],
         stderr="hivehound: cannot read registry file missing.reg: No such file or directory\n",
         linux_only="it is about the registry files"),
    Case("a registry file with a syntax error ends a completed run with status 1", ["zebra42"],
         banner("zebra42") + BASIC_HITS, 1, fixtures=["broken.reg", "basic.reg"],
         stderr="broken.reg:3: expected a section, a value or a comment\n",
         linux_only="it is about the registry files"),
    Case("a change that cannot be written ends the run with status 1", ["-q", "-vr", "hhqcat", "dog"],
         banner("hhqcat", VALUE_ONLY, "dog") + root(
             HKCU, 2, EXPAND_EDIT, "Failed with error: Access is denied.\n\n",
             ONE, "Failed with error: Access is denied.\n\n"), 1,
         fixtures=["replace.reg"], read_only=["replace.reg"], values=UNCHANGED,
         stderr="hivehound: replace.reg cannot be changed: " + READ_ONLY_REASON + "\n",
         linux_only="a read-only file; the Windows cases lock a key instead"),
    Case("output to a full device is reported and ends with status 1", ["zebra42"], "", 1,
         fixtures=["basic.reg"], stdout_to=DEV_FULL, stderr=NO_SPACE),
    Case("output to a full device stops the run before any change is written", ["-q", "-vr", "hhqedge", "hhqdone"],
         "", 1, fixtures=["long_values.reg"], stdout_to=DEV_FULL, stderr=NO_SPACE,
         values=long_values_left("hhqedge")),
    Case("a closed pipe ends the run without a message", ["-i", "hhqedge"], "", 1,
         fixtures=["long_values.reg"], stdout_to=CLOSED_PIPE),
    Case("a closed pipe with SIGPIPE ignored ends the run with status 1 and no change written",
         ["-q", "-vr", "hhqcat", "dog"], "", 1, fixtures=["replace.reg"], stdout_to=CLOSED_PIPE_SIGPIPE_IGNORED,
         values=UNCHANGED),
    # The reader saw "Changed to:" for the first value, so that change must be in the file, also when the run
    # ends at the next write (more than a pipe's capacity of output follows).
    Case("a reader that goes after a change line keeps the changes made", ["-q", "-vr", "hhqedge", "hhqdone"],
         "", 1, fixtures=["long_values.reg"], stdout_to=PIPE_CLOSED_AFTER_CHANGE,
         values=long_values_left("hhqdone")[:1],
         linux_only="accepted changes wait in memory only in the POSIX layer; Windows writes each at once"),

    # A commit that fails turns the outcome of each change it held into a failure; every other line, and the
    # changes that were written, stay as they are.
    Case("a change whose value another program changed before the commit is printed as failed",
         ["-q", "-vr", "hhqcat", "dog"],
         banner("hhqcat", VALUE_ONLY, "dog") + root(
             HKCU, 2, EXPAND_EDIT, changed("%TEMP%\\dog.txt"),
             ONE, "Failed with error: " + WRITE_FAULT), 1,
         fixtures=["replace.reg"], changed_while_committing=("replace.reg", '"hhqcat and hhqcat"', '"theirs"'),
         stderr='hivehound: replace.reg: value "One" of HKEY_CURRENT_USER\\Software\\HivehoundTest\\Edit was '
                'changed by another program after this run accepted its change; its data are kept and this change '
                'is not written\n',
         values=[(HKCU, EDIT, "One", "theirs"), (HKCU, EDIT, "Expand", "%TEMP%\\dog.txt")],
         linux_only=HELD_CHANGES),
    Case("changes that a full disk keeps out of the file are printed as failed, after their own lines",
         ["-q", "-vr", "hhqcat", "dog"],
         banner("hhqcat", VALUE_ONLY, "dog") + root(
             HKCU, 2, EXPAND_EDIT, "Failed with error: " + DISK_FULL, ONE, "Failed with error: " + DISK_FULL), 1,
         fixtures=["replace.reg"], full_disk=True,
         stderr="hivehound: cannot write replace.reg: No space left on device\n"
                "hivehound: replace.reg: 2 accepted changes are not written: the new file could not be put in place\n",
         values=UNCHANGED, linux_only=HELD_CHANGES),

    # Replacement: the prompt, the answers, -q, and what is written.
    Case("n leaves the value, y writes", ["-vr", "hhqcat", "dog"],
         banner("hhqcat", VALUE_ONLY, "dog") + root(
             HKCU, 2, EXPAND_EDIT, prompt("%TEMP%\\dog.txt"),
             ONE, prompt("dog and hhqcat") + changed("dog and hhqcat")),
         fixtures=["replace.reg"], stdin="n\ny\n",
         values=[(HKCU, EDIT, "One", "dog and hhqcat"), (HKCU, EDIT, "Expand", "%TEMP%\\hhqcat.txt")],
         files={"replace.reg": fixture_text("replace.reg").replace('"hhqcat and hhqcat"', '"dog and hhqcat"')}),
    Case("a write into a UTF-16 file changes the accepted values' lines alone", ["-i", "-vr", "hhqboth", "hhqdone"],
         banner("hhqboth", VALUE_ONLY, "hhqdone") + root(
             HKCU, 2, BOTH + "Data: only the data: HHQBOTH\n", prompt("only the data: hhqdone"),
             BOTH + "hhqboth name: hhqboth data\n", prompt("hhqdone data") + changed("hhqdone data")),
         fixtures=["both.reg"], stdin="n\ny\n",
         values=[(HKCU, BOTH_KEY, "Data", "only the data: HHQBOTH"), (HKCU, BOTH_KEY, "hhqboth name", "hhqdone data")],
         files={"both.reg": BOTH_TEXT.replace('"hhqboth data"', '"hhqdone data"')}),
    Case("a zero byte in an answer leaves the next answer its own", ["-vr", "hhqcat", "dog"],
         banner("hhqcat", VALUE_ONLY, "dog") + root(
             HKCU, 2, EXPAND_EDIT, prompt("%TEMP%\\dog.txt"),
             ONE, prompt("dog and hhqcat") + changed("dog and hhqcat")),
         fixtures=["replace.reg"], stdin="\0y\ny\n",
         values=[(HKCU, EDIT, "One", "dog and hhqcat"), (HKCU, EDIT, "Expand", "%TEMP%\\hhqcat.txt")]),
    Case("end of input at the prompt writes nothing", ["-vr", "hhqcat", "dog"],
         banner("hhqcat", VALUE_ONLY, "dog") + root(
             HKCU, 2, EXPAND_EDIT, prompt("%TEMP%\\dog.txt"), ONE, prompt("dog and hhqcat")),
         fixtures=["replace.reg"], values=UNCHANGED),
    Case("only the first character of the answer counts, in either case", ["-i", "-vr", "hhqcat", "dog"],
         banner("hhqcat", VALUE_ONLY, "dog") + root(
             HKCU, 3, EXPAND_EDIT, prompt("%TEMP%\\dog.txt") + changed("%TEMP%\\dog.txt"),
             ONE, prompt("dog and hhqcat"),
             TWO, prompt("dog in capitals") + changed("dog in capitals")),
         fixtures=["replace.reg"], stdin="Y\n yes\nyes, and a very long answer line that goes on and on\n",
         values=[(HKCU, EDIT, "Expand", "%TEMP%\\dog.txt"), (HKCU, EDIT, "One", "hhqcat and hhqcat"),
                 (HKCU, EDIT, "Two", "dog in capitals")]),
    Case("an a answer ends the prompts for the later roots too", ["-cu", "-lm", "-vr", "hhqcat", "dog"],
         banner("hhqcat", VALUE_ONLY, "dog") +
         root(HKLM, 1, MACHINE, prompt("dog on the machine") + changed("dog on the machine")) +
         root(HKCU, 2, EXPAND_EDIT, changed("%TEMP%\\dog.txt"), ONE, changed("dog and hhqcat")),
         fixtures=["replace.reg"], stdin="A\n",
         values=[(HKLM, EDIT, "Machine", "dog on the machine"), (HKCU, EDIT, "One", "dog and hhqcat"),
                 (HKCU, EDIT, "Expand", "%TEMP%\\dog.txt")]),
    Case("-q writes without asking", ["-q", "-vr", "hhqcat", "dog"],
         banner("hhqcat", VALUE_ONLY, "dog") + root(
             HKCU, 2, EXPAND_EDIT, changed("%TEMP%\\dog.txt"), ONE, changed("dog and hhqcat")),
         fixtures=["replace.reg"], stdin="n\nn\n",
         values=[(HKCU, EDIT, "One", "dog and hhqcat"), (HKCU, EDIT, "Expand", "%TEMP%\\dog.txt")]),
    Case("a third argument is ignored, even a switch", ["-vr", "hhqcat", "dog", "-q"],
         banner("hhqcat", VALUE_ONLY, "dog") + root(
             HKCU, 2, EXPAND_EDIT, prompt("%TEMP%\\dog.txt"), ONE, prompt("dog and hhqcat")),
         fixtures=["replace.reg"], stdin="n\nn\n", values=UNCHANGED, stderr=note_after("-q")),
    Case("under -i the match keeps its stored case and the replacement its own",
         ["-i", "-q", "-vr", "hhqcat", "[&]Dog"],
         banner("hhqcat", VALUE_ONLY, "[&]Dog") + root(
             HKCU, 3, EXPAND_EDIT, changed("%TEMP%\\[hhqcat]Dog.txt"), ONE, changed("[hhqcat]Dog and hhqcat"),
             TWO, changed("[HHQCAT]Dog in capitals")),
         fixtures=["replace.reg"],
         values=[(HKCU, EDIT, "One", "[hhqcat]Dog and hhqcat"), (HKCU, EDIT, "Two", "[HHQCAT]Dog in capitals"),
                 (HKCU, EDIT, "Expand", "%TEMP%\\[hhqcat]Dog.txt")]),
    Case("& alone writes the same data", ["-q", "-vr", "hhqcat and", "&"],
         banner("hhqcat and", VALUE_ONLY, "&") + root(HKCU, 1, ONE, changed("hhqcat and hhqcat")),
         fixtures=["replace.reg"], values=UNCHANGED),
    Case("groups and escapes in the replacement", ["-q", "-vr", "(hhq)(cat) and", "\\2\\1 \\& \\\\ &"],
         banner("(hhq)(cat) and", VALUE_ONLY, "\\2\\1 \\& \\\\ &") +
         root(HKCU, 1, ONE, changed("cathhq & \\ hhqcat and hhqcat")),
         fixtures=["replace.reg"], values=[(HKCU, EDIT, "One", "cathhq & \\ hhqcat and hhqcat")]),
    Case("a value matched by its name is not changed", ["-n", "-q", "-vr", "hhqname", "dog"],
         banner("hhqname", NAME_AND_VALUE, "dog") + root(HKCU, 1, T + "\\Edit\\hhqname\n"),
         fixtures=["replace.reg"], values=[(HKCU, EDIT, "hhqname", "matched by name only")]),
    Case("an empty match puts the expansion in front", ["-q", "-vr", "^", "> "],
         banner("^", VALUE_ONLY, "> ") + root(
             HKCU, 5, EXPAND_EDIT, changed("> %TEMP%\\hhqcat.txt"),
             T + "\\Edit\\hhqname: matched by name only\n", changed("> matched by name only"),
             ONE, changed("> hhqcat and hhqcat"), T + "\\Edit\\Plain: nothing here\n", changed("> nothing here"),
             TWO, changed("> HHQCAT in capitals")),
         fixtures=["replace.reg"], values=[(HKCU, EDIT, "Plain", "> nothing here")],
         linux_only="the pattern matches every string value"),
    Case("a new value longer than 4,099 characters is written whole", ["-q", "-vr", "hhqlong", WIDE],
         banner("hhqlong", VALUE_ONLY, WIDE) + root(
             HKCU, 1, T + "\\Long\\Data: " + LONG_DATA + "\n", changed(WIDE + LONG_DATA[7:])),
         fixtures=["long_value.reg"], values=[(HKCU, "Software\\HivehoundTest\\Long", "Data", WIDE + LONG_DATA[7:])]),
    Case("a match repeated past the buffer is written whole", ["-q", "-vr", "hhqlong z*", "&&"],
         banner("hhqlong z*", VALUE_ONLY, "&&") + root(
             HKCU, 1, T + "\\Long\\Data: " + LONG_DATA + "\n", changed(LONG_DATA * 2)),
         fixtures=["long_value.reg"], values=[(HKCU, "Software\\HivehoundTest\\Long", "Data", LONG_DATA * 2)]),    Case("a change keeps the stored bytes after the text's zero byte", ["-q", "-vr", "hhqtail", "hhqdone"],
         banner("hhqtail", VALUE_ONLY, "hhqdone") + root(
             HKCU, 1, T + "\\Tail\\Hidden: hhqtail\n", changed("hhqdone")),
         fixtures=["zero_tail.reg"], values=[(HKCU, "Software\\HivehoundTest\\Tail", "Hidden", "hhqdone")],
         files={"zero_tail.reg": fixture_text("zero_tail.reg").replace(
             "68,00,68,00,71,00,74,00,61,00,69,00,6c,00,00,00,6b,00,65,00,70,00,74,00,00,00",
             "68,00,68,00,71,00,64,00,6f,00,6e,00,65,00,00,00,6b,00,65,00,70,\\\n  00,74,00,00,00")}),

    # CurrentControlSet on a SYSTEM hive: one more name for the control set that Select\Current names.
    Case("a search of the machine finds the current control set's values under both its names", ["-lm", "hhqlink"],
         banner("hhqlink") + root(HKLM, 3, *LINK_HITS), hives=[SYSTEM_HIVE], registry=["SYSTEM"],
         linux_only=NO_LINK_ON_WINE),
    Case("--key through CurrentControlSet prints the link's name, and a change there is the control set's",
         ["-q", "--key=HKLM\\SYSTEM\\currentcontrolset\\Services", "-vr", "hhqlink", "hhqdone"],
         banner("hhqlink", VALUE_ONLY, "hhqdone") + root(HKLM, 1, LINK_HITS[2], changed("hhqdone in the second control set")),
         hives=[SYSTEM_HIVE], registry=["HKLM\\SYSTEM=SYSTEM"],
         values=[(HKLM, "SYSTEM\\ControlSet002\\Services\\HivehoundLink", "Where", "hhqdone in the second control set"),
                 (HKLM, "SYSTEM\\ControlSet001\\Services\\HivehoundLink", "Where", "hhqlink in the first control set")],
         linux_only=NO_LINK_ON_WINE),
    # A Windows folder without SOFTWARE: nothing names its profiles' SIDs, so its user is mounted by name.
    Case("a Windows folder without SOFTWARE mounts its user by name, as the current user",
         ["-lm", "-cu", "hhqlink|hhqcu"],
         banner("hhqlink|hhqcu") + root(HKLM, 3, *LINK_HITS) + root(HKCU, 1, T + "\\Where: hhqcu user\n"),
         hives=[("win/WINDOWS/System32/config/SYSTEM", "HKLM\\SYSTEM", "SYSTEM", ["control_set.reg"]),
                ("win/Users/ann/ntuser.dat", "HKCU", "NTUSER.DAT", ["roots.reg"])],
         registry=["win"],
         stderr="hivehound: win: it holds no readable SOFTWARE hive, so the profiles' SIDs are unknown; they are "
                "mounted under HKEY_USERS by user name (ann)\n",
         linux_only="it is about hive files"),

    # Notes on standard error about sources that do not hold what the run asks for; standard output and the
    # status stay what they are without them.
    Case("roots chosen that are empty while another root holds keys get a note naming its switch", ["hhqclasses"],
         banner("hhqclasses") + root(HKCU, 0), fixtures=["classes.reg"],
         stderr=EMPTY_CURRENT_USER, linux_only=NOT_EMPTY_ON_WINE),
    Case("the note names every chosen root that is empty", ["-u", "-cu", "hhqlink"],
         banner("hhqlink") + root(HKU, 0) + root(HKCU, 0), fixtures=["control_set.reg"],
         stderr="hivehound: HKEY_USERS and HKEY_CURRENT_USER are empty in the registry searched; "
                "HKEY_LOCAL_MACHINE (-lm) holds keys\n", linux_only=NOT_EMPTY_ON_WINE),
    Case("a chosen root that holds keys leaves the empty one without a note", ["-lm", "-cu", "hhqlink"],
         banner("hhqlink") + root(HKLM, 2, *LINK_HITS[:2]) + root(HKCU, 0), fixtures=["control_set.reg"],
         linux_only=NOT_EMPTY_ON_WINE),
    Case("a machine hive searched under the default root gets the note", ["hhqlink"],
         banner("hhqlink") + root(HKCU, 0), hives=[SYSTEM_HIVE], registry=["SYSTEM"],
         stderr="hivehound: HKEY_CURRENT_USER is empty in the registry searched; HKEY_LOCAL_MACHINE (-lm) holds "
                "keys\n", linux_only="it is about hive files"),
    Case("a user's hive mounted as a machine hive is searched there, with a note naming where it fits",
         ["-lm", "hhqcu"], banner("hhqcu") + root(HKLM, 1, "\\SOFTWARE" + T + "\\Where: hhqcu user\n"),
         hives=[("user.dat", "HKCU", "NTUSER.DAT", ["roots.reg"])], registry=["HKLM\\SOFTWARE=user.dat"],
         stderr='hivehound: user.dat is mounted at HKLM\\SOFTWARE, but its header names it "NTUSER.DAT": a '
                "user's hive, mounted as HKCU=user.dat or HKU\\<SID>=user.dat\n",
         linux_only="it is about hive files"),
    Case("a machine hive mounted as the current user is searched there, with a note", ["hhqlink"],
         banner("hhqlink") + root(HKCU, 2, *[hit[len("\\SYSTEM"):] for hit in LINK_HITS[:2]]),
         hives=[SYSTEM_HIVE], registry=["HKCU=SYSTEM"],
         stderr='hivehound: SYSTEM is mounted at HKCU, but its header names it "SYSTEM": a machine hive, mounted '
                "as HKLM\\SYSTEM=SYSTEM\n", linux_only="it is about hive files"),
    Case("HKCU=WHO that names no profile lists the profiles there are", ["-cu", "hhqcu"],
         banner("hhqcu") + root(HKCU, 0),
         hives=[("win/Windows/System32/config/SYSTEM", "HKLM\\SYSTEM", "SYSTEM", ["control_set.reg"]),
                ("win/Users/ann/NTUSER.DAT", "HKCU", "NTUSER.DAT", ["roots.reg"])],
         registry=["win", "HKCU=bob"],
         stderr="hivehound: win: it holds no readable SOFTWARE hive, so the profiles' SIDs are unknown; they are "
                "mounted under HKEY_USERS by user name (ann)\n"
                "hivehound: HKCU=bob names no profile of the Windows folders named, whose profiles are: ann; "
                "HKEY_CURRENT_USER shows only what is mounted there itself\n"
                "hivehound: HKEY_CURRENT_USER is empty in the registry searched; HKEY_LOCAL_MACHINE (-lm) and "
                "HKEY_USERS (-u) hold keys\n",
         linux_only="it is about hive files"),
    Case("a Windows config folder named as a source fails as before, with a note naming the folder to give",
         ["-lm", "hhqlink"], banner("hhqlink") + root(HKLM, 0), 1,
         hives=[("win/Windows/System32/config/SYSTEM", "HKLM\\SYSTEM", "SYSTEM", ["control_set.reg"])],
         registry=["win/Windows/System32/config"],
         stderr="hivehound: cannot read registry file win/Windows/System32/config: Is a directory\n"
                "hivehound: win/Windows/System32/config is the config folder of a Windows installation; name the "
                "Windows folder win instead, which mounts these hives as Windows does and the users' profiles "
                "with them\n", linux_only="it is about hive files"),
    Case("a read-only hive is named before the walk, and its changes fail as before",
         ["-q", "-lm", "-vr", "hhqlink", "hhqdone"],
         banner("hhqlink", VALUE_ONLY, "hhqdone") + root(
             HKLM, 3, LINK_HITS[0], "Failed with error: Access is denied.\n\n", LINK_HITS[1],
             "Failed with error: Access is denied.\n\n", LINK_HITS[2], "Failed with error: Access is denied.\n\n"),
         1, hives=[SYSTEM_HIVE], registry=["SYSTEM"], read_only=["SYSTEM"],
         stderr="hivehound: SYSTEM cannot be changed: " + READ_ONLY_REASON + "\n", linux_only="it is about hive files"),
    Case("--dry-run writes nothing, so it names no file that cannot be changed", ["--dry-run", "-vr", "hhqcat", "dog"],
         banner("hhqcat", VALUE_ONLY, "dog") + root(
             HKCU, 2, EXPAND_EDIT, "Would change to: %TEMP%\\dog.txt\n", ONE, "Would change to: dog and hhqcat\n"),
         fixtures=["replace.reg"], read_only=["replace.reg"], values=UNCHANGED,
         linux_only="a read-only file; the Windows cases lock a key instead"),
]

# The cases of the long options and -F live in a file of their own.
import option_cases  # noqa: E402

CASES += option_cases.CASES
