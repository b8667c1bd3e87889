"""End-to-end cases of the long options and -F, in the Case form of cases.py (which adds them to its CASES).

Most run on types.reg: under HKEY_CURRENT_USER\\Software\\HivehoundTest\\Types a value of every searched type
and a subkey whose name holds a token, with the values in name order, as Wine enumerates them. other_types.reg
holds the bytes 68,68,71 under ...\\Other in values of type numbers outside the six that --types names one by
one (REG_NONE, a REG_RESOURCE_LIST larger than the walk's 4,096-byte buffer, a device property's 0xffff0012),
beside a REG_BINARY and a REG_SZ value that hold them too; odd_text.reg a UTF-16 text of an odd byte count.
Searches of numbers are limited with --key to the test's own key, so that Wine's own registry cannot add
hits. JSON cases name the file a value came from, which only the POSIX layer knows; WINE_CASES holds their
counterparts without it for tests/wine, where each hit also has its key's time. The cases of --since and --until run on
hives (a .reg file holds no key times), whose keys have cases.HIVE_KEY_TIME but for the newer subkey NEWER.
"""
import json

import cases
from cases import HKCU, HKLM, NAME_AND_VALUE, NAME_ONLY, VALUE_ONLY, Case, banner, changed, prompt, root

T = "\\Software\\HivehoundTest"
TYPES = T + "\\Types\\"
TYPES_KEY = "Software\\HivehoundTest\\Types"
SCOPE = "--key=HKCU\\Software\\HivehoundTest"

LONG_HELP = (
    "  -F  the search text is a fixed string, not a pattern\n"
    "Long options, honoured anywhere on the command line; a value goes after \"=\" in the same argument:\n"
    "  --regexp=TEXT  the search text, also one that begins with a dash; the first word is then the replacement\n"
    "  --replace=TEXT with -vr: the replacement text, also one that begins with a dash\n"
    "  --patterns=FILE search for every line of FILE, one pattern a line (under -F, fixed strings)\n"
    "  --registry=SOURCE search this source instead of those of HIVEHOUND_REGISTRY (repeatable; not on Windows)\n"
    "  --key=PATH     search only below this key, e.g. HKLM\\SOFTWARE\\Microsoft\n"
    "  --keys         match the key names too\n"
    "  --types=LIST   types to search: sz,expand_sz,multi_sz,dword,qword,binary,other,all (default sz,expand_sz)\n"
    "  --since=TIME   only hits in keys last written at TIME or later: YYYY-MM-DD[THH:MM[:SS]], UTC\n"
    "  --until=TIME   only hits in keys last written at TIME or earlier (a date: to the end of that day)\n"
    "  --count        print only the count of hits of each root\n"
    "  --list-keys    print only the full path of each key that holds a hit, once\n"
    "  --only-matching  print the matched text in place of the data\n"
    "  --max-count=N  stop after N hits in all, of each machine (with -vr: at most N changes proposed)\n"
    "  --word         the match must be a whole word (word bytes: letters, digits, _, bytes from 0x80)\n"
    "  --whole        the match must be the whole text: a whole string, a string of a list, a name\n"
    "  --json         print one JSON object per line\n"
    "  --color[=WHEN] colour the output: never (default), always or auto\n"
    "  --global       with -vr: replace every match in each value (in each string of a list), not the first\n"
    "  --dry-run      with -vr: show every change, ask nothing and write nothing\n"
    "  --no-logs      read dirty hives as their files are, without replaying their transaction logs\n"
    "  --undo=FILE    with -vr: save each changed value's old state in the new .reg file FILE\n"
    "  --import=FILE  write every value of the .reg file FILE into the registry\n"
    "  --help         print this text\n"
    "  --version      print the version\n"
    "Registry: on Windows the live registry is searched. Elsewhere the sources are named by --registry=SOURCE,\n"
    "repeated, or else by HIVEHOUND_REGISTRY=SOURCE;SOURCE;... A source is a .reg file, a hive file, a Windows\n"
    "folder, KEY=PATH (the hive at PATH mounted at KEY, e.g. HKLM\\SYSTEM=/mnt/c/Windows/System32/config/SYSTEM)\n"
    "or HKCU=WHO (the profile, a user name or SID, that HKEY_CURRENT_USER shows). Several machines, each a Windows\n"
    "folder named by --registry or a subfolder of a folder it names, are searched one after the other, each\n"
    "a registry of its own; a file or KEY=PATH then goes with none of them (a usage error).\n"
    "Exit status: 0 the run completed, whatever it found; 1 something failed (a source that cannot be read, a\n"
    "change that cannot be written, output that cannot be written); 2 a usage error or a bad pattern.\n"
)

INSIDE = TYPES + "hhqkey Sub\\Inside: under the hhqkey key\n"
KEY_LINE = TYPES + "hhqkey Sub\\\n"
BIG = TYPES + "Big: 0x0000000100000000 (4294967296)\n"
BYTES = TYPES + "Bytes hhqname: 68,68,71,00,ff\n"
COUNT = TYPES + "Count: 0x0000002a (42)\n"
EXPAND = TYPES + "Expand: %HHQ%\\hhqtype\n"
LIST = TYPES + "List: D:\\hhqtype | second D:\\hhqtype\n"
PATH = TYPES + "Path: D:\\hhqtype\\bin\n"
TYPES_UNCHANGED = [(HKCU, TYPES_KEY, "Expand", "%HHQ%\\hhqtype"), (HKCU, TYPES_KEY, "Path", "D:\\hhqtype\\bin"),
                   (HKCU, TYPES_KEY, "List", "D:\\hhqtype\\0second D:\\hhqtype")]


def error(text):
    return "hivehound: %s\n" % text


HELP_NOTE = error('"hivehound --help" lists the switches and the long options')


def utf8(text):
    """What the runners compare: the output's bytes read as Latin-1."""
    return text.encode("utf-8").decode("latin-1")


# What the Wine driver puts in place of each key time that it has checked (a time of the run: Wine's keys have
# the time of their import).
SEEN_KEY_TIME = "<a time of this run>"


# What the runners put in place of the "source" that begins every JSON line, once they have checked it: the
# registry that the run named (on Windows, the computer's name).
SOURCE = "<the machine searched>"


def json_object(**fields):
    """A JSON output line of `fields`, after the "source" that comes first (SOURCE unless `fields` give it)."""
    return utf8(json.dumps({"source": SOURCE, **fields}, ensure_ascii=False, separators=(",", ":"))) + "\n"


def json_line(with_file, **fields):
    """One JSON output line: of the POSIX layer on .reg files, which names the file that holds a value and
    has no key times; or, without `with_file`, of the Windows build, which names no file and gives the key's
    time as tests/wine checks it."""
    if not with_file:
        fields.pop("file", None)
        fields["modified"] = SEEN_KEY_TIME
    return json_object(**fields)


def json_counts(**counts):
    return json_object(counts=counts)


FILE = "types.reg"  # the runner names the fixtures by their file names, in the folder of the run


def json_search(with_file):
    return (
        json_line(with_file, root=HKCU, key=TYPES + "hhqkey Sub", match={"in": "key", "text": "hhqkey Sub",
                                                                        "start": 0, "end": 6}) +
        json_line(with_file, root=HKCU, key=TYPES + "hhqkey Sub", name="Inside", type="REG_SZ",
                  data="under the hhqkey key", match={"in": "data", "text": "under the hhqkey key", "start": 10,
                                                      "end": 16}, file=FILE) +
        json_line(with_file, root=HKCU, key=TYPES[:-1], name="Bytes hhqname", type="REG_BINARY",
                  data="68,68,71,00,ff", match={"in": "name", "text": "Bytes hhqname", "start": 6, "end": 13},
                  file=FILE) +
        json_line(with_file, root=HKCU, key=TYPES[:-1], name="Count", type="REG_DWORD", data=42,
                  match={"in": "data", "text": "0x0000002a", "start": 0, "end": 10}, file=FILE) +
        json_line(with_file, root=HKCU, key=TYPES[:-1], name="List", type="REG_MULTI_SZ",
                  data=["D:\\hhqtype", "second D:\\hhqtype"],
                  match={"in": "data", "index": 1, "text": "second D:\\hhqtype", "start": 0, "end": 8}, file=FILE) +
        json_counts(HKEY_CURRENT_USER=5))


def json_replace(with_file):
    return (
        json_line(with_file, root=HKCU, key=TYPES[:-1], name="Expand", type="REG_EXPAND_SZ", data="%HHQ%\\hhqtype",
                  match={"in": "data", "text": "%HHQ%\\hhqtype", "start": 6, "end": 13}, file=FILE,
                  new="%HHQ%\\zzz", outcome="changed") +
        json_line(with_file, root=HKCU, key=TYPES[:-1], name="Path", type="REG_SZ", data="D:\\hhqtype\\bin",
                  match={"in": "data", "text": "D:\\hhqtype\\bin", "start": 3, "end": 10}, file=FILE,
                  new="D:\\zzz\\bin", outcome="declined") +
        json_counts(HKEY_CURRENT_USER=2))


# Two machines of hives, in Windows folders below `prefix`: one with a SOFTWARE hive, two with a SYSTEM hive.
def machine_hives(prefix):
    return [(prefix + "one/Windows/System32/config/SOFTWARE", "HKLM\\SOFTWARE", "SOFTWARE", ["machine_one.reg"]),
            (prefix + "two/Windows/System32/config/SYSTEM", "HKLM\\SYSTEM", "SYSTEM", ["machine_two.reg"])]


MACHINE_ONE = "\\SOFTWARE\\HivehoundTest\\Where: hhqm one\n"
MACHINE_TWO = ["\\SYSTEM\\HivehoundTest\\Where: hhqm two\n", "\\SYSTEM\\HivehoundTest\\Other: hhqm two again\n"]


def machine_json(machine, hive, name, data):
    return json_object(source=machine, root=HKLM, key="\\%s\\HivehoundTest" % hive, name=name, type="REG_SZ",
                       data=data, match={"in": "data", "text": data, "start": 0, "end": 4},
                       file="%s/Windows/System32/config/%s" % (machine, hive), modified=cases.HIVE_KEY_TIME)


JSON_SEARCH_ARGS = ["--json", "--keys", "--types=all", "-n", "-v", SCOPE, "hhqkey|^0x0000002a$|second D|hhqname"]
JSON_REPLACE_ARGS = ["--json", "-vr", "hhqtype", "zzz"]
JSON_REPLACE_PROMPTS = prompt("%HHQ%\\zzz") + prompt("D:\\zzz\\bin")
JSON_REPLACE_VALUES = [(HKCU, TYPES_KEY, "Expand", "%HHQ%\\zzz"), (HKCU, TYPES_KEY, "Path", "D:\\hhqtype\\bin")]

ON_HIVES = "key times: a .reg file holds none"
LIVE_REGISTRY = "--registry names registry files; on Windows it is refused, since the live registry is searched"
NEWER = "2024-06-01T00:00:00Z"
NEWER_SUBKEY = {(HKCU, TYPES_KEY + "\\hhqkey Sub"): NEWER}

M, G, C, R, E = "\033[35m", "\033[32m", "\033[36m", "\033[01;31m", "\033[m"

OTHER = T + "\\Other\\"
OTHER_SCOPE = "--key=HKCU\\Software\\HivehoundTest\\Other"
OTHER_FILE = "other_types.reg"
RESOURCES = "01,00,00,00," + "00," * 4096 + "68,68,71,ff"
# name: (type in JSON, data as shown and searched, where "68,68,71" begins in them)
OTHER_VALUES = {"Bytes": ("REG_BINARY", "68,68,71,62,69,6e", 0), "Device": ("0xffff0012", "68,68,71,00", 0),
                "Nothing": ("REG_NONE", "00,68,68,71", 3), "Resources": ("REG_RESOURCE_LIST", RESOURCES, 12300),
                "Text": ("REG_SZ", "68,68,71 in a text", 0)}
OTHER_TYPES = ["Device", "Nothing", "Resources"]


def other_line(name):
    return OTHER + "%s: %s\n" % (name, OTHER_VALUES[name][1])


def not_changed(name):
    return "Not changed: %s data are never replaced\n" % OTHER_VALUES[name][0]


def other_json(with_file, names, outcome=None):
    lines = ""
    for name in names:
        type_name, data, start = OTHER_VALUES[name]
        fields = dict(root=HKCU, key=OTHER[:-1], name=name, type=type_name, data=data,
                      match={"in": "data", "text": data, "start": start, "end": start + 8}, file=OTHER_FILE)
        if outcome:
            fields["outcome"] = outcome
        lines += json_line(with_file, **fields)
    return lines + json_counts(HKEY_CURRENT_USER=len(names))


OTHER_JSON_SEARCH_ARGS = ["--json", "--types=all", OTHER_SCOPE, "68,68,71"]
OTHER_JSON_REPLACE_ARGS = ["--json", "--types=other", "-q", "-vr", OTHER_SCOPE, "68,68,71", "x"]

ODD_TEXT_FILE = "odd_text.reg"

IMPORT_TEXT = ("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\HivehoundTest\\Types]\r\n"
               "\"Path\"=\"C:\\\\restored\"\r\n\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n")
IMPORT_UTF16 = b"\xff\xfe" + IMPORT_TEXT.encode("utf-16-le")
# What the registry files' loader takes and --import takes alike: blank lines before the header, blanks after a
# closing quote and after "]", and DWORD: in capitals.
IMPORT_LENIENT = ("\r\n \r\nWindows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\HivehoundTest\\Types]  \r\n"
                  "\"Path\"=\"C:\\\\restored\"  \r\n\"Count\"=DWORD:00000007\r\n")

# The line of types.reg that another program changes while a run commits, and what the run then says.
PATH_LINE = '"Path"="D:\\\\hhqtype\\\\bin"'
PATH_CHANGED_ELSEWHERE = ('hivehound: types.reg: value "Path" of HKEY_CURRENT_USER\\Software\\HivehoundTest\\Types '
                          'was changed by another program after this run accepted its change; its data are kept and '
                          'this change is not written\n')

CASES = [
    # The command line: long options are recognised before the switch rules, and only in full.
    Case("--help prints the usage text and the long options", ["--help"], cases.USAGE + LONG_HELP),
    Case("--help after a search text prints the same and searches nothing", ["-vr", "hhq", "--help"],
         cases.USAGE + LONG_HELP),
    Case("--version prints the version", ["--version"], "hivehound 1.0.0\n"),
] + [
    Case("unknown long option %s stays an unknown flag" % flag, [flag, "hhq"], "Unknown flag: %s\n" % flag, 2)
    for flag in ("--names", "--verbose", "--KEYS", "--key-path=x")
] + [
    Case("long option error: %s" % what, args, "", 2, stderr=error(message))
    for what, args, message in [
        ("an unknown type", ["--types=sz,text", "hhq"],
         "--types=sz,text: unknown type; the types are sz, expand_sz, multi_sz, dword, qword, binary, other and all"),
        ("an empty type list", ["--types=", "hhq"], "--types=: needs a list: --types=sz,multi_sz,..."),
        ("--key without a path", ["--key", "hhq"], "--key: needs a value: --key=PATH"),
        ("a value for a flag", ["--keys=yes", "hhq"], "--keys=yes: takes no value"),
        ("an unknown colour choice", ["--color=sometimes", "hhq"],
         "--color=sometimes: the choices are auto, always and never"),
        ("--dry-run without -vr", ["--dry-run", "hhq"], "--dry-run shows the changes of -vr; give it with -vr"),
        ("--undo without -vr", ["--undo=u.reg", "hhq"], "--undo records the changes of -vr; give it with -vr"),
        ("--undo with --dry-run", ["--undo=u.reg", "--dry-run", "-vr", "hhq", "x"],
         "--undo has nothing to record under --dry-run, which writes nothing"),
        ("--key under another root", ["--key=HKEY_CURRENT_CONFIG\\Software", "hhq"],
         "--key=HKEY_CURRENT_CONFIG\\Software: the path must begin with a root: HKEY_LOCAL_MACHINE (HKLM), "
         "HKEY_USERS (HKU), HKEY_CLASSES_ROOT (HKCR) or HKEY_CURRENT_USER (HKCU)"),
        ("--import with a search text", ["--import=u.reg", "hhq"],
         "--import writes a file's values and takes no search text"),
        ("--import with an undo file, which it would not write", ["--undo=u.reg", "--import=u.reg"],
         "--import writes a file's values and takes no other option but --dry-run: --undo=u.reg"),
        ("--import with a search switch", ["--dry-run", "--import=u.reg", "--json"],
         "--import writes a file's values and takes no other option but --dry-run: --json"),
    ] + [
        ("a time %s" % what, [argument, "hhq"], argument + ": not a time; the forms are YYYY-MM-DD, YYYY-MM-DDTHH:MM "
         "and YYYY-MM-DDTHH:MM:SS, in UTC (a Z may follow), from the year 1601 to 9999")
        for what, argument in [("without the leading zeros", "--since=2024-5-1"),
                               ("on a day that does not exist", "--until=2023-02-29"),
                               ("at hour 24", "--since=2024-05-01T24:00"),
                               ("with a blank before the hour", "--since=2024-05-01 12:00"),
                               ("with seconds but no minutes", "--until=2024-05-01T12"),
                               ("with a zone other than Z", "--until=2024-05-01T12:00+02:00"),
                               ("before FILETIME begins", "--since=1600-12-31")]
    ] + [
        ("--until without a time", ["--until=", "hhq"], "--until=: needs a time: --until=YYYY-MM-DD[THH:MM[:SS]]"),
        ("--since after --until", ["--until=2024-05-01T23:59", "--since=2024-05-02", "hhq"],
         "--since=2024-05-02 is after --until=2024-05-01T23:59: no time lies in that range"),
    ]
] + [
    # Long options stand anywhere: one added at the end of a command line is honoured, never dropped.
    Case("long options anywhere: %s" % what, args, stdout, fixtures=["types.reg"], values=values)
    for what, args, stdout, values in [
        ("--dry-run after both texts writes nothing", ["-q", "-vr", "hhqtype", "zzz", "--dry-run"],
         banner("hhqtype", VALUE_ONLY, "zzz") + root(
             HKCU, 2, EXPAND, "Would change to: %HHQ%\\zzz\n", PATH, "Would change to: D:\\zzz\\bin\n"),
         TYPES_UNCHANGED),
        ("--dry-run between the texts leaves the replacement in its place",
         ["-q", "-vr", "hhqtype", "--dry-run", "zzz"],
         banner("hhqtype", VALUE_ONLY, "zzz") + root(
             HKCU, 2, EXPAND, "Would change to: %HHQ%\\zzz\n", PATH, "Would change to: D:\\zzz\\bin\n"),
         TYPES_UNCHANGED),
        ("options with values after the search text", ["hhqkey", "--keys", SCOPE, "--types=sz"],
         banner("hhqkey") + root(HKCU, 2, KEY_LINE, INSIDE), ()),
        ("--regexp gives a search text that begins with a dash", ["--keys", SCOPE, "--regexp=-?hhqkey"],
         banner("-?hhqkey") + root(HKCU, 2, KEY_LINE, INSIDE), ()),
        ("with --regexp the first word is the replacement", ["-q", "--regexp=hhqtype", "-vr", "zzz"],
         banner("hhqtype", VALUE_ONLY, "zzz") + root(
             HKCU, 2, EXPAND, changed("%HHQ%\\zzz"), PATH, changed("D:\\zzz\\bin")),
         [(HKCU, TYPES_KEY, "Expand", "%HHQ%\\zzz"), (HKCU, TYPES_KEY, "Path", "D:\\zzz\\bin")]),
        ("--replace gives a replacement that begins with a dash, the first word the search text",
         ["-q", "-vr", "--replace=-x-", "hhqtype\\\\bin"],
         banner("hhqtype\\\\bin", VALUE_ONLY, "-x-") + root(HKCU, 1, PATH, changed("D:\\-x-")),
         [(HKCU, TYPES_KEY, "Path", "D:\\-x-")]),
        ("--replace= deletes the match", ["-q", "-vr", "hhqtype\\\\", "--replace="],
         banner("hhqtype\\\\", VALUE_ONLY, "") + root(HKCU, 1, PATH, changed("D:\\bin")),
         [(HKCU, TYPES_KEY, "Path", "D:\\bin")]),
    ]
] + [
    Case("long options anywhere: --regexp= is the empty pattern, which matches every text", ["--regexp=", SCOPE],
         banner("") + root(HKCU, 3, INSIDE, EXPAND, PATH), fixtures=["types.reg"],
         linux_only="the pattern matches every string value"),
] + [
    # What is still ignored, with its note: switches after the search text, and words after the texts.
    Case("long options anywhere: %s" % what, args, stdout, fixtures=["types.reg"], stderr=stderr,
         values=TYPES_UNCHANGED)
    for what, args, stdout, stderr in [
        ("a switch after the search text is still ignored", ["hhqkey", "-i", "--keys", SCOPE],
         banner("hhqkey") + root(HKCU, 2, KEY_LINE, INSIDE), cases.note_after("-i")),
        ("with --regexp a word is ignored without -vr", ["--regexp=hhqkey", "hhqtype", SCOPE],
         banner("hhqkey") + root(HKCU, 1, INSIDE),
         error('"hhqtype" is ignored: --regexp gives the search text')),
        ("with --regexp and --replace every word is ignored",
         ["--regexp=hhqtype", "--replace=zzz", "-vr", "--dry-run", "more"],
         banner("hhqtype", VALUE_ONLY, "zzz") + root(
             HKCU, 2, EXPAND, "Would change to: %HHQ%\\zzz\n", PATH, "Would change to: D:\\zzz\\bin\n"),
         error('"more" is ignored: --regexp and --replace give the texts')),
        ("with --replace the word after the search text is ignored",
         ["-vr", "--dry-run", "--replace=zzz", "hhqtype", "more"],
         banner("hhqtype", VALUE_ONLY, "zzz") + root(
             HKCU, 2, EXPAND, "Would change to: %HHQ%\\zzz\n", PATH, "Would change to: D:\\zzz\\bin\n"),
         error('"more" is ignored: nothing is read after the search text')),
    ]
] + [
    Case("long options anywhere, refused: %s" % what, args, stdout, 2, fixtures=["types.reg"], stderr=stderr,
         values=TYPES_UNCHANGED)
    for what, args, stdout, stderr in [
        ("an unknown long option after the texts is an unknown flag and nothing is written",
         ["-q", "-vr", "hhqtype", "zzz", "--dry-runn"], "Unknown flag: --dry-runn\n",
         error('a text that begins with "--" is given by --regexp=TEXT or --replace=TEXT')),
        ("a replacement that begins with -- is an unknown flag, with the option that gives it",
         ["-q", "-vr", "hhqtype", "--zzz"], "Unknown flag: --zzz\n",
         error('a text that begins with "--" is given by --regexp=TEXT or --replace=TEXT')),
        ("an unknown flag on a line with long options points to --help", ["--keys", "-x", "hhq"],
         "Unknown flag: -x\n", HELP_NOTE),
        ("a bad value after the search text", ["-q", "-vr", "hhqtype", "zzz", "--types=text"], "",
         error("--types=text: unknown type; the types are sz, expand_sz, multi_sz, dword, qword, binary, other "
               "and all")),
        ("--dry-run at the end without -vr", ["hhq", "--dry-run"], "",
         error("--dry-run shows the changes of -vr; give it with -vr")),
        ("--regexp twice", ["--regexp=a", "--regexp=b"], "", error("--regexp=b: is given once only")),
        ("--regexp without a value", ["--regexp", "hhq"], "", error("--regexp: needs a value: --regexp=TEXT")),
        ("--replace without -vr", ["--replace=zzz", "hhqtype"], "",
         error("--replace gives the replacement text of -vr; give it with -vr")),
        ("--regexp under -vr with no word left for the replacement", ["-vr", "--regexp=hhqtype"],
         cases.NO_REPLACEMENT, ""),
    ]
] + [
    # --registry: the sources named on the command line, in place of HIVEHOUND_REGISTRY, which is not read.
    Case("--registry names the sources and the variable is not read", [cases.REGISTRY_OPTIONS, "zebra42|hhqcu"],
         banner("zebra42|hhqcu") + root(HKCU, 5, cases.LEAF, cases.EXPAND, cases.DEFAULT, cases.TOP,
                                        T + "\\Where: hhqcu user\n"),
         fixtures=["basic.reg", "roots.reg"], linux_only=LIVE_REGISTRY),
    Case("--registry after the texts, with a change written into the file it names",
         ["-q", "-vr", "hhqtype\\\\", "zzz\\\\", cases.REGISTRY_OPTIONS],
         banner("hhqtype\\\\", VALUE_ONLY, "zzz\\\\") + root(HKCU, 1, PATH, changed("D:\\zzz\\bin")),
         fixtures=["types.reg"], values=[(HKCU, TYPES_KEY, "Path", "D:\\zzz\\bin")], linux_only=LIVE_REGISTRY),
    Case("--registry takes a path with a semicolon whole", ["--registry=one;two.reg", "hhqkey"],
         banner("hhqkey") + root(HKCU, 1, INSIDE), work_files={"one;two.reg": cases.fixture_text("types.reg")},
         linux_only=LIVE_REGISTRY),
    Case("--registry goes with --import", ["--import=in.reg", cases.REGISTRY_OPTIONS],
         "HKEY_CURRENT_USER\\%s\\Path\n" % TYPES_KEY + changed("C:\\restored") +
         "HKEY_CURRENT_USER\\%s\\List\n" % TYPES_KEY + changed("a | b"),
         fixtures=["types.reg"], work_files={"in.reg": IMPORT_UTF16},
         values=[(HKCU, TYPES_KEY, "Path", "C:\\restored"), (HKCU, TYPES_KEY, "List", "a\\0b")],
         linux_only=LIVE_REGISTRY),
    Case("--registry that cannot be read ends a completed run with status 1", ["--registry=nope.reg", "hhq"],
         banner("hhq") + root(HKCU, 0), 1,
         stderr="hivehound: cannot read registry file nope.reg: No such file or directory\n",
         linux_only=LIVE_REGISTRY),
    Case("--json names one registry of several --registry sources by the sources joined by ;",
         ["--json", "--count", cases.REGISTRY_OPTIONS, "hhqkey|hhqcu"],
         json_object(root=HKCU, count=2) + json_counts(HKEY_CURRENT_USER=2), fixtures=["types.reg", "roots.reg"],
         linux_only=LIVE_REGISTRY),
    Case("--registry without a source", ["--registry=", "hhq"], "", 2,
         stderr=error("--registry=: needs a value: --registry=SOURCE"), linux_only=LIVE_REGISTRY),
] + [
    # Several machines: each Windows folder that --registry names, or that a folder named holds, is a registry
    # of its own, searched after the one before. Machine one holds a SOFTWARE hive, machine two a SYSTEM hive.
    Case("--registry naming one machine searches it as one registry, with no line that names it",
         ["-lm", cases.REGISTRY_OPTIONS, "hhqm"], banner("hhqm") + root(HKLM, 1, MACHINE_ONE),
         hives=machine_hives("")[:1], registry=["one"], linux_only=LIVE_REGISTRY),
    Case("--registry once per machine searches each machine apart, after a line that names it",
         ["-lm", cases.REGISTRY_OPTIONS, "hhqm"],
         banner("hhqm") + "Registry: one\n" + root(HKLM, 1, MACHINE_ONE) + "Registry: two\n" + root(HKLM, 2, *MACHINE_TWO),
         hives=machine_hives(""), registry=["one", "two"], linux_only=LIVE_REGISTRY),
    Case("--json names each machine in its lines and gives each its counts; --max-count counts each machine's hits",
         ["--json", "--max-count=1", "-lm", cases.REGISTRY_OPTIONS, "hhqm"],
         machine_json("one", "SOFTWARE", "Where", "hhqm one") + json_object(source="one", counts={HKLM: 1}) +
         machine_json("two", "SYSTEM", "Where", "hhqm two") + json_object(source="two", counts={HKLM: 1}),
         hives=machine_hives(""), registry=["one", "two"], linux_only=LIVE_REGISTRY),
    Case("a folder of machines: a machine whose hive does not mount is reported and the next is searched",
         ["--json", "-lm", cases.REGISTRY_OPTIONS, "hhqm"],
         json_object(source="all/bad", counts={HKLM: 0}) +
         machine_json("all/one", "SOFTWARE", "Where", "hhqm one") + json_object(source="all/one", counts={HKLM: 1}) +
         machine_json("all/two", "SYSTEM", "Where", "hhqm two") +
         machine_json("all/two", "SYSTEM", "Other", "hhqm two again") + json_object(source="all/two", counts={HKLM: 2}),
         1, hives=machine_hives("all/"), registry=["all"],
         work_files={"all/bad/Windows/System32/config/SOFTWARE": b"regf, cut short"},
         stderr=error("cannot mount hive all/bad/Windows/System32/config/SOFTWARE: the file is shorter than a hive's "
                      "4096-byte base block (it has 15 bytes), and no transaction log holds a base block to replace "
                      "it"), linux_only=LIVE_REGISTRY),
    Case("--count per machine; a subfolder that is no machine is passed over, and the run fails",
         ["--count", "-lm", cases.REGISTRY_OPTIONS, "hhqm"],
         "Registry: all/one\n%s: 1 matches\nRegistry: all/two\n%s: 2 matches\n" % (HKLM, HKLM), 1,
         hives=machine_hives("all/"), registry=["all"], work_files={"all/notes/case.txt": "hhqm"},
         stderr=error("all/notes: not a machine (it holds no Windows/System32/config); passed over"),
         linux_only=LIVE_REGISTRY),
    Case("--key missing on one machine is reported for that machine, and the others are searched",
         ["--key=HKLM\\SYSTEM\\HivehoundTest", cases.REGISTRY_OPTIONS, "hhqm"],
         banner("hhqm") + "Registry: one\nRegistry: two\n" + root(HKLM, 2, *MACHINE_TWO), 1,
         hives=machine_hives(""), registry=["one", "two"],
         stderr=error("one: --key=HKLM\\SYSTEM\\HivehoundTest: no such key: HKEY_LOCAL_MACHINE\\SYSTEM"),
         linux_only=LIVE_REGISTRY),
    Case("-q -vr changes every machine, each committed before the next is loaded",
         ["-q", "-lm", cases.REGISTRY_OPTIONS, "-vr", "hhqm", "hhqdone"],
         banner("hhqm", VALUE_ONLY, "hhqdone") + "Registry: one\n" + root(HKLM, 1, MACHINE_ONE, changed("hhqdone one")) +
         "Registry: two\n" + root(HKLM, 2, MACHINE_TWO[0], changed("hhqdone two"), MACHINE_TWO[1],
                                   changed("hhqdone two again")),
         hives=machine_hives(""), registry=["one", "two"],
         values=[(HKLM, "SOFTWARE\\HivehoundTest", "Where", "hhqdone one"),
                 (HKLM, "SYSTEM\\HivehoundTest", "Where", "hhqdone two"),
                 (HKLM, "SYSTEM\\HivehoundTest", "Other", "hhqdone two again")], linux_only=LIVE_REGISTRY),
    Case("an a answer ends the prompts on the later machines too", ["-lm", cases.REGISTRY_OPTIONS, "-vr", "hhqm", "hhqdone"],
         banner("hhqm", VALUE_ONLY, "hhqdone") + "Registry: one\n" +
         root(HKLM, 1, MACHINE_ONE, prompt("hhqdone one") + changed("hhqdone one")) + "Registry: two\n" +
         root(HKLM, 2, MACHINE_TWO[0], changed("hhqdone two"), MACHINE_TWO[1], changed("hhqdone two again")),
         hives=machine_hives(""), registry=["one", "two"], stdin="a\n",
         values=[(HKLM, "SOFTWARE\\HivehoundTest", "Where", "hhqdone one"),
                 (HKLM, "SYSTEM\\HivehoundTest", "Other", "hhqdone two again")], linux_only=LIVE_REGISTRY),
    Case("a machine named twice, by another path too, is searched once", ["-lm", cases.REGISTRY_OPTIONS, "hhqm"],
         banner("hhqm") + "Registry: one\n" + root(HKLM, 1, MACHINE_ONE) + "Registry: two\n" + root(HKLM, 2, *MACHINE_TWO),
         hives=machine_hives(""), registry=["one", "two", "./one"],
         stderr=error("./one is the machine one named again; it is searched once"), linux_only=LIVE_REGISTRY),
] + [
    (Case("%s among several machines is a usage error" % what, ["-lm", cases.REGISTRY_OPTIONS, "hhqm"] + more, "", 2,
          hives=machine_hives(""), registry=["one", "two"] + extra, stderr=error(reason), linux_only=LIVE_REGISTRY))
    for what, extra, more, reason in [
        ("a hive entry", ["HKCU=one/Windows/System32/config/SOFTWARE"], [],
         "--registry=HKCU=one/Windows/System32/config/SOFTWARE names no machine: where several machines are "
         "searched, each as a registry of its own, every --registry names a Windows folder or a folder of them; "
         "a file, KEY=PATH or HKCU=WHO goes with one Windows folder at most"),
        ("--undo", [], ["--undo=undo.reg", "-vr", "x"],
         "--undo keeps the old values of one registry, and --registry names several machines; change one machine "
         "at a time"),
    ]
] + [
    # --key: the scope, named in any case, printed as stored.
    Case("--key searches below one key and prints the stored names", ["--key=hkcu\\software\\HIVEHOUNDTEST\\types",
                                                                      "hhq"],
         banner("hhq") + root(HKCU, 3, INSIDE, EXPAND, PATH), fixtures=["types.reg"]),
    Case("--key with the long root name and a closing backslash", ["--key=HKEY_CURRENT_USER\\Software\\HivehoundTest\\"
                                                                   "Types\\hhqkey Sub\\", "hhq"],
         banner("hhq") + root(HKCU, 1, INSIDE), fixtures=["types.reg"]),
    Case("--key with a root switch notes that the switch is ignored", ["-lm", "--key=HKCU\\Software", "hhqkey"],
         banner("hhqkey") + root(HKCU, 1, INSIDE), fixtures=["types.reg"],
         stderr=error("--key names the key to search; the root switches are ignored")),
    Case("--key naming a key that does not exist", ["--key=HKCU\\Software\\HivehoundTest\\Nope", "hhq"], "", 1,
         fixtures=["types.reg"],
         stderr=error("--key=HKCU\\Software\\HivehoundTest\\Nope: no such key: "
                      "HKEY_CURRENT_USER\\Software\\HivehoundTest\\Nope")),

    # --keys: a matching key prints before what lies below it, and counts.
    Case("--keys prints a matching key with a closing backslash before its subtree", ["--keys", SCOPE, "hhqkey"],
         banner("hhqkey") + root(HKCU, 2, KEY_LINE, INSIDE), fixtures=["types.reg"]),

    # --types: each type's searched texts, and what a replacement does with it.
    Case("--types=all searches numbers, binary data and each string of a list",
         ["--types=all", SCOPE, "hhq|^4294967296$|^0x0000002a$|^68,68"],
         banner("hhq|^4294967296$|^0x0000002a$|^68,68") + root(HKCU, 7, INSIDE, BIG, BYTES, COUNT, EXPAND, LIST,
                                                                PATH),
         fixtures=["types.reg"]),
    Case("--types=multi_sz alone leaves the other types out", ["--types=multi_sz", SCOPE, "hhq"],
         banner("hhq") + root(HKCU, 1, LIST), fixtures=["types.reg"]),
    Case("a list is changed in the string that holds the first match and written whole",
         ["--types=multi_sz", "-q", "-vr", "D:\\\\hhq", "E:\\\\hhq"],
         banner("D:\\\\hhq", VALUE_ONLY, "E:\\\\hhq") + root(
             HKCU, 1, LIST, changed("E:\\hhqtype | second D:\\hhqtype")),
         fixtures=["types.reg"], values=[(HKCU, TYPES_KEY, "List", "E:\\hhqtype\\0second D:\\hhqtype")]),
    Case("numbers and binary data are never replaced",
         ["--types=dword,binary", SCOPE, "-q", "-vr", "^0x0000002a$|^68,68,71", "1"],
         banner("^0x0000002a$|^68,68,71", VALUE_ONLY, "1") + root(
             HKCU, 2, BYTES, "Not changed: REG_BINARY data are never replaced\n", COUNT,
             "Not changed: REG_DWORD data are never replaced\n"),
         fixtures=["types.reg"]),
] + [
    # Type numbers outside the six: searched and shown as binary data under --types=all and --types=other.
    Case("--types: %s" % what, types + [OTHER_SCOPE, "68,68,71"],
         banner("68,68,71") + root(HKCU, len(names), *[other_line(name) for name in names]), fixtures=[OTHER_FILE])
    for what, types, names in [
        ("without it only the texts are searched", [], ["Text"]),
        ("binary leaves the other type numbers out", ["--types=binary"], ["Bytes"]),
        ("other takes every type number but the six", ["--types=other"], OTHER_TYPES),
        ("all takes every type number", ["--types=all"], sorted(OTHER_VALUES)),
    ]
] + [
    Case("values of other type numbers are never replaced%s" % what,
         ["--types=other"] + dry_run + ["-q", "-vr", OTHER_SCOPE, "68,68,71", "x"],
         banner("68,68,71", VALUE_ONLY, "x") + root(
             HKCU, 3, *[line for name in OTHER_TYPES for line in (other_line(name), not_changed(name))]),
         fixtures=[OTHER_FILE], files={OTHER_FILE: cases.fixture_text(OTHER_FILE)})
    for what, dry_run in [("", []), (", under --dry-run too", ["--dry-run"])]
] + [
    Case("--json names a type by its name or by its number and shows its data as hex pairs", OTHER_JSON_SEARCH_ARGS,
         other_json(True, sorted(OTHER_VALUES)), fixtures=[OTHER_FILE],
         linux_only="the file a value came from is named on Linux only"),
    Case("--json: a value of another type number is not replaced", OTHER_JSON_REPLACE_ARGS,
         other_json(True, OTHER_TYPES, "not replaced"), fixtures=[OTHER_FILE],
         linux_only="the file a value came from is named on Linux only"),

    # A UTF-16 text of an odd byte count is the text before its odd last byte, as Windows reads it; a change
    # would drop that byte, so the value is never rewritten.
    Case("a UTF-16 text of an odd byte count is shown and searched whole", ["qodd$"],
         banner("qodd$") + root(HKCU, 1, T + "\\OddText\\Text: hhqodd\n"), fixtures=[ODD_TEXT_FILE]),
    Case("a UTF-16 text of an odd byte count is never rewritten", ["-q", "-vr", "qodd$", "x"],
         banner("qodd$", VALUE_ONLY, "x") + root(
             HKCU, 1, T + "\\OddText\\Text: hhqodd\n", "Failed with error: The data is invalid.\n\n"), 1,
         fixtures=[ODD_TEXT_FILE], files={ODD_TEXT_FILE: cases.fixture_text(ODD_TEXT_FILE)},
         stderr=error('%s: value "Text": its UTF-16 text has an odd number of bytes, which a change would not keep; '
                      'this change is not written' % ODD_TEXT_FILE),
         linux_only="Windows rewrites such a value like any other"),

    # -F: every character stands for itself, in the search and in the replacement.
    Case("-F takes the search and the replacement text literally", ["-F", "-q", "-vr", "D:\\hhqtype", "E:\\&\\1."],
         banner("D:\\hhqtype", VALUE_ONLY, "E:\\&\\1.") + root(HKCU, 1, PATH, changed("E:\\&\\1.\\bin")),
         fixtures=["types.reg"], values=[(HKCU, TYPES_KEY, "Path", "E:\\&\\1.\\bin")]),
    Case("-F with the engine's special characters", ["-F", "-i", "%hhq%\\HHQ"],
         banner("%hhq%\\HHQ") + root(HKCU, 1, EXPAND), fixtures=["types.reg"]),

    # --dry-run: shown, not asked, not written.
    Case("--dry-run shows each change and writes nothing", ["--dry-run", "-vr", "hhqtype", "zzz"],
         banner("hhqtype", VALUE_ONLY, "zzz") + root(
             HKCU, 2, EXPAND, "Would change to: %HHQ%\\zzz\n", PATH, "Would change to: D:\\zzz\\bin\n"),
         fixtures=["types.reg"], stdin="y\ny\n", values=TYPES_UNCHANGED),

    # --undo: never over a file that exists; its round trip is tests/e2e/undo_test.py.
    Case("--undo refuses a file that exists and changes nothing", ["--undo=u.reg", "-q", "-vr", "hhqtype", "zzz"], "",
         1, fixtures=["types.reg"], work_files={"u.reg": "keep me\n"}, values=TYPES_UNCHANGED,
         stderr=error("--undo=u.reg: the file exists already (an undo file is never overwritten)")),

    Case("--undo refuses a change whose old text a .reg file cannot hold", ["--undo=u.reg", "-q", "-vr", "hhqraw", "x"],
         banner("hhqraw", VALUE_ONLY, "x") + root(
             HKCU, 1, T + "\\Odd\\Raw: hhqraw \xff byte\n",
             "Not changed: the undo file could not be written: the value's old state has bytes that a .reg file's "
             "UTF-16 text cannot hold\n"), 1,
         fixtures=["raw_bytes.reg"], linux_only="a byte that is not UTF-8 in a text exists on POSIX storage only"),

    # --json: one object per line, prompts on standard error.
    Case("--json prints one object per hit and the counts", JSON_SEARCH_ARGS, json_search(True),
         fixtures=["types.reg"], linux_only="the file a value came from is named on Linux only"),
    Case("--json with -vr puts the outcome in the object and the prompt on standard error", JSON_REPLACE_ARGS,
         json_replace(True), fixtures=["types.reg"], stdin="y\nn\n", stderr=JSON_REPLACE_PROMPTS,
         values=JSON_REPLACE_VALUES, linux_only="the file a value came from is named on Linux only"),
    Case("--json gives a change that another program's change kept out of the file the outcome failed",
         ["--json", "-q", "-vr", "hhqtype", "zzz"],
         json_line(True, root=HKCU, key=TYPES[:-1], name="Expand", type="REG_EXPAND_SZ", data="%HHQ%\\hhqtype",
                   match={"in": "data", "text": "%HHQ%\\hhqtype", "start": 6, "end": 13}, file=FILE,
                   new="%HHQ%\\zzz", outcome="changed") +
         json_line(True, root=HKCU, key=TYPES[:-1], name="Path", type="REG_SZ", data="D:\\hhqtype\\bin",
                   match={"in": "data", "text": "D:\\hhqtype\\bin", "start": 3, "end": 10}, file=FILE,
                   new="D:\\zzz\\bin", outcome="failed", error=cases.WRITE_FAULT.rstrip("\n")) +
         json_counts(HKEY_CURRENT_USER=2), 1, fixtures=["types.reg"],
         changed_while_committing=("types.reg", PATH_LINE, '"Path"="D:\\\\theirs"'), stderr=PATH_CHANGED_ELSEWHERE,
         values=[(HKCU, TYPES_KEY, "Path", "D:\\theirs"), (HKCU, TYPES_KEY, "Expand", "%HHQ%\\zzz")],
         linux_only=cases.HELD_CHANGES),
    Case("--json escapes bytes that are not UTF-8 and keeps UTF-8 text", ["--json", "hhq"],
         json_line(True, root=HKCU, key=T + "\\Text", name="Lone", type="REG_SZ", data="hhq<lone>",
                   match={"in": "data", "text": "hhq<lone>", "start": 0, "end": 3},
                   file="utf8.reg").replace("<lone>", "\\udced\\udca0\\udc80") +
         json_line(True, root=HKCU, key=T + "\\Text", name="Name", type="REG_SZ", data="Müller Ελλάδα Москва hhqfold",
                   match={"in": "data", "text": "Müller Ελλάδα Москва hhqfold", "start": 34, "end": 37},
                   file="utf8.reg") + json_counts(HKEY_CURRENT_USER=2),
         fixtures=["utf8.reg"], linux_only="the text's bytes are the code page's on Windows"),

] + [
    # Under --json, wherever it stands, standard output holds JSON alone: what the switches' command lines
    # report there goes to standard error.
    Case("--json sends %s to standard error" % what, args, "", 2, fixtures=["types.reg"], stderr=stderr)
    for what, args, stderr in [
        ("a pattern that does not compile", ["--json", "hhq("],
         "Regular expression error: unmatched ()\nError compiling the regular expression hhq(\n"),
        ("a missing search text and the usage text", ["--json"], cases.NO_SEARCH),
        ("a missing replacement, --json last", ["-vr", "hhq", "--json"], cases.NO_REPLACEMENT),
        ("an unknown flag before it, with the note on --help", ["-x", "hhq", "--json"],
         "Unknown flag: -x\n" + HELP_NOTE),
    ]
] + [
    # --color: grep's colours; auto is plain on a pipe.
    Case("--color=always marks paths, names, the colon and the match",
         ["--color=always", "--keys", "-n", "-v", "--types=sz,binary", SCOPE, "hhqkey|hhqname"],
         banner("hhqkey|hhqname", NAME_AND_VALUE) + root(
             HKCU, 3,
             M + TYPES + E + R + "hhqkey" + E + M + " Sub" + E + M + "\\" + E + "\n",
             M + TYPES + "hhqkey Sub" + E + "\\" + G + "Inside" + E + C + ":" + E + " under the " + R + "hhqkey" +
             E + " key\n",
             M + TYPES[:-1] + E + "\\" + G + "Bytes " + E + R + "hhqname" + E + "\n"),
         fixtures=["types.reg"]),
    Case("--color without a choice is auto, plain on a pipe", ["--color", "--keys", SCOPE, "hhqkey"],
         banner("hhqkey") + root(HKCU, 2, KEY_LINE, INSIDE), fixtures=["types.reg"]),

    # --import: the values of a .reg file written through the write path; a file that cannot be applied whole
    # writes nothing.
    Case("--import writes every value of a UTF-16 file", ["--import=in.reg"],
         "HKEY_CURRENT_USER\\%s\\Path\n" % TYPES_KEY + changed("C:\\restored") +
         "HKEY_CURRENT_USER\\%s\\List\n" % TYPES_KEY + changed("a | b"),
         fixtures=["types.reg"], work_files={"in.reg": IMPORT_UTF16},
         values=[(HKCU, TYPES_KEY, "Path", "C:\\restored"), (HKCU, TYPES_KEY, "List", "a\\0b")]),
    Case("--import --dry-run shows the values and writes nothing", ["--dry-run", "--import=in.reg"],
         "HKEY_CURRENT_USER\\%s\\Path\n" % TYPES_KEY + "Would change to: C:\\restored\n" +
         "HKEY_CURRENT_USER\\%s\\List\n" % TYPES_KEY + "Would change to: a | b\n",
         fixtures=["types.reg"], work_files={"in.reg": IMPORT_TEXT}, values=TYPES_UNCHANGED),
    Case("--import to a full device is reported and writes nothing", ["--import=in.reg"], "", 1,
         fixtures=["types.reg"], work_files={"in.reg": IMPORT_UTF16}, values=TYPES_UNCHANGED,
         stdout_to=cases.DEV_FULL, stderr=cases.NO_SPACE),
    Case("--import prints a value that another program changed before the commit as failed", ["--import=in.reg"],
         "HKEY_CURRENT_USER\\%s\\Path\n" % TYPES_KEY + "Failed with error: " + cases.WRITE_FAULT +
         "HKEY_CURRENT_USER\\%s\\List\n" % TYPES_KEY + changed("a | b"), 1,
         fixtures=["types.reg"], work_files={"in.reg": IMPORT_UTF16},
         changed_while_committing=("types.reg", PATH_LINE, '"Path"="D:\\\\theirs"'), stderr=PATH_CHANGED_ELSEWHERE,
         values=[(HKCU, TYPES_KEY, "Path", "D:\\theirs"), (HKCU, TYPES_KEY, "List", "a\\0b")],
         linux_only=cases.HELD_CHANGES),
    Case("--import of a folder names the system's reason", ["--import=."], "", 2, fixtures=["types.reg"],
         values=TYPES_UNCHANGED, stderr=error(".: Is a directory"),
         linux_only="the system's text for a folder differs on Windows"),
    Case("--import of a key that does not exist fails that value", ["--import=in.reg"],
         "HKEY_CURRENT_USER\\Software\\HivehoundTest\\Nope\\Path\n"
         "Failed with error: The system cannot find the file specified.\n\n", 1, fixtures=["types.reg"],
         work_files={"in.reg": IMPORT_TEXT.replace("Types]", "Nope]").split("\"List\"")[0]}),
    Case("--import takes what the registry files' loader takes", ["--import=in.reg"],
         "HKEY_CURRENT_USER\\%s\\Path\n" % TYPES_KEY + changed("C:\\restored") +
         "HKEY_CURRENT_USER\\%s\\Count\n" % TYPES_KEY + changed("0x00000007 (7)"),
         fixtures=["types.reg"], work_files={"in.reg": IMPORT_LENIENT},
         values=[(HKCU, TYPES_KEY, "Path", "C:\\restored")]),
    Case("--import writes new values into keys that the registry file names only as parents", ["--import=in.reg"],
         "HKEY_CURRENT_USER\\Software\\HivehoundTest\\New\n" + changed("fresh") +
         "HKEY_CURRENT_USER\\Software\\HivehoundTest\\Types\\Path\n" + changed("C:\\restored") +
         "HKEY_CURRENT_USER\\Software\\HivehoundTest\\Again\n" + changed("more"),
         fixtures=["types.reg"],
         work_files={"in.reg": "REGEDIT4\r\n[HKEY_CURRENT_USER\\Software\\HivehoundTest]\r\n\"New\"=\"fresh\"\r\n"
                               "[HKEY_CURRENT_USER\\Software\\HivehoundTest\\Types]\r\n\"Path\"=\"C:\\\\restored\"\r\n"
                               "[HKEY_CURRENT_USER\\Software\\HivehoundTest]\r\n\"Again\"=\"more\"\r\n"},
         values=[(HKCU, "Software\\HivehoundTest", "New", "fresh"), (HKCU, "Software\\HivehoundTest", "Again", "more"),
                 (HKCU, TYPES_KEY, "Path", "C:\\restored")]),
    Case("--import takes a UTF-16 file of the same", ["--import=in.reg"],
         "HKEY_CURRENT_USER\\%s\\Path\n" % TYPES_KEY + changed("C:\\restored") +
         "HKEY_CURRENT_USER\\%s\\Count\n" % TYPES_KEY + changed("0x00000007 (7)"),
         fixtures=["types.reg"], work_files={"in.reg": b"\xff\xfe" + IMPORT_LENIENT.encode("utf-16-le")},
         values=[(HKCU, TYPES_KEY, "Path", "C:\\restored")]),
] + [
    Case("--import refuses %s and writes nothing" % what, ["--import=in.reg"], "", 2, fixtures=["types.reg"],
         work_files={"in.reg": text} if text is not None else {}, values=TYPES_UNCHANGED,
         stderr=error("in.reg: " + message))
    for what, text, message in [
        ("a missing file", None, "No such file or directory"),
        ("a file without the header", "[HKEY_CURRENT_USER\\Software]\r\n",
         "line 1: not a .reg file (no \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\" line); "
         "nothing was imported"),
        ("a key deletion", IMPORT_TEXT + "\r\n[-HKEY_CURRENT_USER\\Software\\HivehoundTest\\Types]\r\n",
         "line 7: key deletions are not imported; nothing was imported"),
        ("bad hex data after good values", IMPORT_TEXT + "\"Bad\"=hex:6g\r\n",
         "line 6: hex data that are not pairs of hex digits; nothing was imported"),
        ("a dword of nine digits, with the loader's reason", IMPORT_TEXT + "\"N\"=dword:123456789\r\n",
         "line 6: dword: needs 1 to 8 hex digits; nothing was imported"),
        ("a header after a line of text", "text\r\n" + IMPORT_TEXT,
         "line 1: not a .reg file (no \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\" line); "
         "nothing was imported"),
    ]
] + [
    # --since and --until: hits in keys written in the range, both ends included; the walk goes on below keys
    # outside it, since their subkeys may be newer.
    Case("key times: %s" % what, ["--keys", SCOPE] + times + ["hhq"], banner("hhq") + root(HKCU, len(hits), *hits),
         fixtures=["types.reg"], hives_only=ON_HIVES, key_times=NEWER_SUBKEY)
    for what, times, hits in [
        ("--since keeps the newer subkey of an older key, its key hit by its own time",
         ["--since=2024-05-15"], [KEY_LINE, INSIDE]),
        ("--until with a date alone takes in the whole day", ["--until=2024-05-01"], [EXPAND, PATH]),
        ("--until a second before the keys' time finds nothing", ["--until=2024-05-01T11:59:59Z"], []),
        ("a range of one minute holds a key written at its first second",
         ["--since=2024-05-01T12:00", "--until=2024-05-01T12:00"], [EXPAND, PATH]),
        ("a range of one second after the newer subkey's time finds nothing",
         ["--since=2024-06-01T00:00:01", "--until=2024-06-01T00:00:01"], []),
    ]
] + [
    Case("--json gives every hit its key's time last, under --keys, -n and --types", JSON_SEARCH_ARGS[:-1] +
         ["--since=2024-05-01", "hhqkey|^0x0000002a$"],
         json_line(True, root=HKCU, key=TYPES + "hhqkey Sub", match={"in": "key", "text": "hhqkey Sub", "start": 0,
                                                                     "end": 6}, modified=NEWER) +
         json_line(True, root=HKCU, key=TYPES + "hhqkey Sub", name="Inside", type="REG_SZ",
                   data="under the hhqkey key", match={"in": "data", "text": "under the hhqkey key", "start": 10,
                                                       "end": 16}, file="HKCU.hive", modified=NEWER) +
         json_line(True, root=HKCU, key=TYPES[:-1], name="Count", type="REG_DWORD", data=42,
                   match={"in": "data", "text": "0x0000002a", "start": 0, "end": 10}, file="HKCU.hive",
                   modified=cases.HIVE_KEY_TIME) + json_counts(HKEY_CURRENT_USER=3),
         fixtures=["types.reg"], hives_only=ON_HIVES, key_times=NEWER_SUBKEY),
    Case("-vr proposes only the hits in the range", ["-q", "--since=2024-05-15", "-vr", "hhq", "zzz"],
         banner("hhq", VALUE_ONLY, "zzz") + root(HKCU, 1, INSIDE, changed("under the zzzkey key")),
         fixtures=["types.reg"], hives_only=ON_HIVES, key_times=NEWER_SUBKEY,
         values=TYPES_UNCHANGED + [(HKCU, TYPES_KEY + "\\hhqkey Sub", "Inside", "under the zzzkey key")]),
    Case("--json -vr puts the key's time after the outcome", ["--json", "-q", "--until=2024-05-31", "-vr", "hhq",
                                                              "zzz"],
         json_line(True, root=HKCU, key=TYPES[:-1], name="Expand", type="REG_EXPAND_SZ", data="%HHQ%\\hhqtype",
                   match={"in": "data", "text": "%HHQ%\\hhqtype", "start": 6, "end": 9}, file="HKCU.hive",
                   new="%HHQ%\\zzztype", outcome="changed", modified=cases.HIVE_KEY_TIME) +
         json_line(True, root=HKCU, key=TYPES[:-1], name="Path", type="REG_SZ", data="D:\\hhqtype\\bin",
                   match={"in": "data", "text": "D:\\hhqtype\\bin", "start": 3, "end": 6}, file="HKCU.hive",
                   new="D:\\zzztype\\bin", outcome="changed", modified=cases.HIVE_KEY_TIME) +
         json_counts(HKEY_CURRENT_USER=2),
         fixtures=["types.reg"], hives_only=ON_HIVES, key_times=NEWER_SUBKEY,
         values=[(HKCU, TYPES_KEY, "Expand", "%HHQ%\\zzztype"), (HKCU, TYPES_KEY, "Path", "D:\\zzztype\\bin"),
                 (HKCU, TYPES_KEY + "\\hhqkey Sub", "Inside", "under the hhqkey key")]),
    Case(".reg storage holds no key times: --since is refused", ["--since=2024-05-01", "hhq"], "", 2,
         fixtures=["types.reg"], stderr=error("--since: .reg files hold no key times (types.reg is one); search hive "
                                              "files, or leave out --since and --until"),
         linux_only="every key of a Windows registry has a time"),
    Case(".reg storage holds no key times: --until is refused too", ["--until=2024-05-01", "hhq"], "", 2,
         fixtures=["basic.reg", "types.reg"],
         stderr=error("--until: .reg files hold no key times (basic.reg is one); search hive files, or leave out "
                      "--since and --until"),
         linux_only="every key of a Windows registry has a time"),
] + [
    # Case folding beyond ASCII.
    Case("-i folds Latin-1, Greek and Cyrillic capitals", ["-i", "MÜLLER ΕΛΛΆΔΑ МОСКВА"],
         banner(utf8("MÜLLER ΕΛΛΆΔΑ МОСКВА")) + root(HKCU, 1, utf8(T + "\\Text\\Name: Müller Ελλάδα Москва hhqfold\n")),
         fixtures=["utf8.reg"], linux_only="Windows folds the active code page, not UTF-8"),
]

# The registry of types.reg as the --json dump of undo_test.py prints it: every value matches the empty pattern
# at the start of its first searched text.
def dump_line(key, name, type_name, data, text, file_name=None, index=None, start=0, end=0):
    match = {"in": "data", "text": text, "start": start, "end": end}
    if index is not None:
        match = {"in": "data", "index": index, "text": text, "start": start, "end": end}
    return json_line(False, root=HKCU, key=key, name=name, type=type_name, data=data, match=match)


def types_dump():
    return (dump_line(TYPES + "hhqkey Sub", "Inside", "REG_SZ", "under the hhqkey key", "under the hhqkey key") +
            dump_line(TYPES[:-1], "Big", "REG_QWORD", 4294967296, "4294967296") +
            dump_line(TYPES[:-1], "Bytes hhqname", "REG_BINARY", "68,68,71,00,ff", "68,68,71,00,ff") +
            dump_line(TYPES[:-1], "Count", "REG_DWORD", 42, "42") +
            dump_line(TYPES[:-1], "Expand", "REG_EXPAND_SZ", "%HHQ%\\hhqtype", "%HHQ%\\hhqtype") +
            dump_line(TYPES[:-1], "List", "REG_MULTI_SZ", ["D:\\hhqtype", "second D:\\hhqtype"], "D:\\hhqtype", index=0) +
            dump_line(TYPES[:-1], "Path", "REG_SZ", "D:\\hhqtype\\bin", "D:\\hhqtype\\bin") +
            json_counts(HKEY_CURRENT_USER=7))


def types_changed_dump():
    """The values that the change of undo_test.py made, found by "zzz"."""
    return (dump_line(TYPES + "hhqkey Sub", "Inside", "REG_SZ", "zzzunder the hhqkey key", "zzzunder the hhqkey key",
                      end=3) +
            dump_line(TYPES[:-1], "Expand", "REG_EXPAND_SZ", "%HHQ%\\zzzhhqtype", "%HHQ%\\zzzhhqtype", start=6, end=9) +
            dump_line(TYPES[:-1], "List", "REG_MULTI_SZ", ["D:\\zzzhhqtype", "second D:\\hhqtype"], "D:\\zzzhhqtype",
                      index=0, start=3, end=6) +
            dump_line(TYPES[:-1], "Path", "REG_SZ", "D:\\zzzhhqtype\\bin", "D:\\zzzhhqtype\\bin", start=3, end=6) +
            json_counts(HKEY_CURRENT_USER=4))


# The JSON cases as the Windows build prints them: no file names. And the active code page on Windows: text
# lines carry its bytes (Latin-1's here, read as they are compared), JSON lines UTF-8, and -i folds its
# capitals.
ACP_JSON = json_line(False, root=HKCU, key=T + "\\Acp", name="Name", type="REG_SZ", data="Müller hhqacp",
                     match={"in": "data", "text": "Müller hhqacp", "start": 8, "end": 14}) + json_counts(
                         HKEY_CURRENT_USER=1)
WINE_CASES = [
    # Wine's keys have the time of their import, in this run.
    Case("--since an earlier day finds the keys just imported", ["--keys", "--since=2000-01-01", SCOPE, "hhqkey"],
         banner("hhqkey") + root(HKCU, 2, KEY_LINE, INSIDE), fixtures=["types.reg"]),
    Case("--until an earlier day finds nothing", ["--keys", "--until=2000-01-01", SCOPE, "hhqkey"],
         banner("hhqkey") + root(HKCU, 0), fixtures=["types.reg"]),
    Case("--json converts the code page's text to UTF-8", ["--json", "hhqacp"], ACP_JSON, fixtures=["acp.reg"]),
    Case("-i folds the code page's capitals", ["-i", "MÜLLER"],
         banner("MÜLLER") + root(HKCU, 1, T + "\\Acp\\Name: Müller hhqacp\n"), fixtures=["acp.reg"]),
    Case("--json prints one object per hit and the counts, without file names", JSON_SEARCH_ARGS, json_search(False),
         fixtures=["types.reg"]),
    Case("--json with -vr puts the outcome in the object and the prompt on standard error, without file names",
         JSON_REPLACE_ARGS, json_replace(False), fixtures=["types.reg"], stdin="y\nn\n", stderr=JSON_REPLACE_PROMPTS,
         values=JSON_REPLACE_VALUES),
    Case("--json names a type by its name or by its number and shows its data as hex pairs, without file names",
         OTHER_JSON_SEARCH_ARGS, other_json(False, sorted(OTHER_VALUES)), fixtures=[OTHER_FILE]),
    Case("--json: a value of another type number is not replaced, without file names", OTHER_JSON_REPLACE_ARGS,
         other_json(False, OTHER_TYPES, "not replaced"), fixtures=[OTHER_FILE]),
]


# Output modes (--count, --list-keys, --only-matching), --max-count, and whole words and texts (--word,
# --whole). words.reg holds "hhqcat" in a longer word, beside word bytes, as a whole word after another that
# is not, in a list, in a name and as a whole text.
W = T + "\\Words\\"
WORDS_KEY = "Software\\HivehoundTest\\Words"
WORDS = "HKEY_CURRENT_USER" + T + "\\Words"
FULL_T = "HKEY_CURRENT_USER" + T


def count_line(root_name, count):
    return json_object(root=root_name, count=count)


def key_line(root_name, key):
    return json_object(root=root_name, key=key)


def only_matching_json(with_file):
    return (
        json_line(with_file, root=HKCU, key=W[:-1], name="Concat", type="REG_SZ", data="xhhqcat hhqcat",
                  match={"in": "data", "text": "xhhqcat hhqcat", "start": 8, "end": 14, "matched": "hhqcat"},
                  file="words.reg") +
        json_line(with_file, root=HKCU, key=W[:-1], name="List", type="REG_MULTI_SZ", data=["hhqcats", "hhqcat"],
                  match={"in": "data", "index": 1, "text": "hhqcat", "start": 0, "end": 6, "matched": "hhqcat"},
                  file="words.reg") +
        json_line(with_file, root=HKCU, key=W[:-1], name="Name hhqcat", type="REG_SZ", data="-",
                  match={"in": "name", "text": "Name hhqcat", "start": 5, "end": 11, "matched": "hhqcat"},
                  file="words.reg") +
        json_line(with_file, root=HKCU, key=W[:-1], name="Whole", type="REG_SZ", data="hhqcat",
                  match={"in": "data", "text": "hhqcat", "start": 0, "end": 6, "matched": "hhqcat"}, file="words.reg") +
        json_counts(HKEY_CURRENT_USER=4))


WORD_ARGS = ["--word", "--types=sz,multi_sz", "-n", "-v", "hhqcat"]

OUTPUT_MODE_CASES = [
    # --count: the count lines alone; under --json a line per root before the counts line.
    Case("--count prints each root's count line alone", ["-lm", "-cu", "--count", "hhq(lm|cu)"],
         "HKEY_LOCAL_MACHINE: 1 matches\nHKEY_CURRENT_USER: 1 matches\n", fixtures=["roots.reg"]),
    Case("--count under --json prints a line per root and the counts", ["--json", "-lm", "-cu", "--count", "hhq(lm|cu)"],
         count_line("HKEY_LOCAL_MACHINE", 1) + count_line(HKCU, 1) +
         json_counts(HKEY_LOCAL_MACHINE=1, HKEY_CURRENT_USER=1), fixtures=["roots.reg"]),
    Case("--count counts key hits and name hits as the listing does", ["--count", "--keys", "--types=all", "-n", "-v",
                                                                        SCOPE, "hhqkey|^0x0000002a$|second D|hhqname"],
         "HKEY_CURRENT_USER: 5 matches\n", fixtures=["types.reg"]),

    # --list-keys: each key once, from its root; a key whose name matched is not listed again for its values.
    Case("--list-keys prints each key that holds a hit once", ["--list-keys", "-i", "zebra42"],
         FULL_T + "\\alpha\\Deep\n" + FULL_T + "\\alpha\n" + FULL_T + "\\Beta\n" + FULL_T + "\n",
         fixtures=["basic.reg"]),
    Case("--list-keys lists a key whose name matched once, with its values' hits", ["--list-keys", "--keys", SCOPE,
                                                                                   "hhqkey"],
         "HKEY_CURRENT_USER" + TYPES + "hhqkey Sub\n", fixtures=["types.reg"]),
    Case("--list-keys under --json prints root and key, and the counts", ["--json", "--list-keys", "-i", "zebra42"],
         key_line(HKCU, T + "\\alpha\\Deep") + key_line(HKCU, T + "\\alpha") + key_line(HKCU, T + "\\Beta") +
         key_line(HKCU, T) + json_counts(HKEY_CURRENT_USER=6), fixtures=["basic.reg"]),
    Case("--list-keys under --key prints the paths from the root", ["--list-keys", "--key=HKCU\\Software\\HivehoundTest"
                                                                                   "\\alpha", "zebra42"],
         FULL_T + "\\alpha\\Deep\n" + FULL_T + "\\alpha\n", fixtures=["basic.reg"]),

    # --only-matching: the match in place of the data, in its stored case; names and keys print as they do.
    Case("--only-matching prints the match in place of the data", ["--only-matching", "--types=all", "-n", "-v", SCOPE,
                                                                    "hhq[a-z]*|^0x0000002a$"],
         banner("hhq[a-z]*|^0x0000002a$", NAME_AND_VALUE) +
         root(HKCU, 6, TYPES + "hhqkey Sub\\Inside: hhqkey\n", TYPES + "Bytes hhqname\n",
              TYPES + "Count: 0x0000002a\n", TYPES + "Expand: hhqtype\n", TYPES + "List: hhqtype\n",
              TYPES + "Path: hhqtype\n"), fixtures=["types.reg"]),
    Case("--only-matching under -i keeps the stored case", ["--only-matching", "-i", "ZEBRA42 in"],
         banner("ZEBRA42 in") + root(HKCU, 1, T + "\\alpha\\Name: ZEBRA42 in\n"), fixtures=["basic.reg"]),
    Case("--only-matching in colour marks the match", ["--only-matching", "--color=always", "--key=HKCU\\Software\\"
                                                                                            "HivehoundTest\\Beta", "Zebra"],
         banner("Zebra") + HKCU + "\n" + M + T + "\\Beta" + E + "\\" + G + "Path" + E + C + ":" + E + " " + R + "Zebra" +
         E + "\n" + HKCU + ": 1 matches\n", fixtures=["basic.reg"]),
    Case("--only-matching under --json adds the matched text to the match", ["--json", "--only-matching"] + WORD_ARGS,
         only_matching_json(True), fixtures=["words.reg"], linux_only="JSON lines name their file"),

    # --max-count: the run ends after N hits; the root it ended in prints its count, later roots nothing.
    Case("--max-count stops after N hits", ["--max-count=2", "zebra42"],
         banner("zebra42") + root(HKCU, 2, cases.LEAF, cases.EXPAND), fixtures=["basic.reg"]),
    Case("--max-count ends the run in the root that reached it", ["-lm", "-cu", "--max-count=1", "hhq(lm|cu)"],
         banner("hhq(lm|cu)") + root("HKEY_LOCAL_MACHINE", 1, T + "\\Where: hhqlm machine\n"),
         fixtures=["roots.reg"]),
    Case("--max-count counts a key hit", ["--max-count=1", "--keys", "--list-keys", SCOPE, "hhq"],
         "HKEY_CURRENT_USER" + TYPES + "hhqkey Sub\n", fixtures=["types.reg"]),
    Case("--max-count under --json counts the hits printed", ["--json", "--count", "--max-count=3", "-i", "zebra42"],
         count_line(HKCU, 3) + json_counts(HKEY_CURRENT_USER=3), fixtures=["basic.reg"]),
    Case("--max-count with -vr asks and changes at most N times", ["--max-count=1", "-vr", "hhqtype", "zzz"],
         banner("hhqtype", replacement="zzz") + HKCU + "\n" + EXPAND + prompt("%HHQ%\\zzz") + changed("%HHQ%\\zzz") +
         HKCU + ": 1 matches\n", fixtures=["types.reg"], stdin="y\ny\n",
         values=[(HKCU, TYPES_KEY, "Expand", "%HHQ%\\zzz"), (HKCU, TYPES_KEY, "Path", "D:\\hhqtype\\bin")]),

    # --word and --whole: a match that is not whole gives way to a later one that is.
    Case("--word finds the whole word after one inside a longer word, in a list and in a name", WORD_ARGS,
         banner("hhqcat", NAME_AND_VALUE) + root(HKCU, 4, W + "Concat: xhhqcat hhqcat\n", W + "List: hhqcats | hhqcat\n",
                                                 W + "Name hhqcat\n", W + "Whole: hhqcat\n"), fixtures=["words.reg"]),
    Case("--whole takes a whole text or a whole string of a list", ["--whole", "--types=sz,multi_sz", "-n", "-v", "hhqcat"],
         banner("hhqcat", NAME_AND_VALUE) + root(HKCU, 2, W + "List: hhqcats | hhqcat\n", W + "Whole: hhqcat\n"),
         fixtures=["words.reg"]),
    Case("--whole over --word, as grep's -x over -w, and under -i", ["--word", "--whole", "-i", "HHQCAT"],
         banner("HHQCAT") + root(HKCU, 1, W + "Whole: hhqcat\n"), fixtures=["words.reg"]),
    Case("--whole takes a name whole, by another way at its start", ["--whole", "-n", "ame hhqcat|Name hhqcat"],
         banner("ame hhqcat|Name hhqcat", NAME_ONLY) + root(HKCU, 1, W + "Name hhqcat\n"), fixtures=["words.reg"]),
    Case("--word with --only-matching shows the word found", ["--word", "--only-matching", "hhqca."],
         banner("hhqca.") + root(HKCU, 2, W + "Concat: hhqcat\n", W + "Whole: hhqcat\n"), fixtures=["words.reg"]),
    Case("--word with -vr replaces the whole word, not the first match", ["--word", "-q", "-vr", "hhqcat", "dog"],
         banner("hhqcat", replacement="dog") + root(HKCU, 2, W + "Concat: xhhqcat hhqcat\n" + changed("xhhqcat dog") +
                                                    W + "Whole: hhqcat\n" + changed("dog")),
         fixtures=["words.reg"], values=[(HKCU, WORDS_KEY, "Concat", "xhhqcat dog"), (HKCU, WORDS_KEY, "Whole", "dog"),
                                         (HKCU, WORDS_KEY, "Joined", "hhqcat_1 hhqcat2 hhqcats")]),
    Case("--whole with -vr replaces only a whole string of a list", ["--whole", "--types=multi_sz", "-q", "-vr",
                                                                      "hhqcat", "dog"],
         banner("hhqcat", replacement="dog") + root(HKCU, 1, W + "List: hhqcats | hhqcat\n" + changed("hhqcats | dog")),
         fixtures=["words.reg"], values=[(HKCU, WORDS_KEY, "List", "hhqcats\\0dog")]),
] + [
    Case("output option error: %s" % what, args, "", 2, stderr=error(message))
    for what, args, message in [
        ("--max-count=%s" % value, ["--max-count=%s" % value, "hhq"],
         "--max-count=%s: needs a whole number of hits from 1 up: --max-count=N" % value)
        for value in ("0", "-1", "2x", "", "18446744073709551616")
    ] + [
        ("--max-count without a value", ["--max-count", "hhq"],
         "--max-count: needs a whole number of hits from 1 up: --max-count=N"),
        ("--only-matching with a value", ["--only-matching=yes", "hhq"], "--only-matching=yes: takes no value"),
        ("--count and --list-keys", ["--list-keys", "--count", "hhq"],
         "--count and --list-keys are two output modes; give one"),
    ] + [
        ("%s with -vr" % option, [option, "-vr", "hhq", "x"],
         "%s shapes the output of a search; -vr prints each change, so it does not go with -vr" % option)
        for option in ("--count", "--list-keys", "--only-matching")
    ]
]

CASES += OUTPUT_MODE_CASES
WINE_CASES += [
    Case("--only-matching under --json adds the matched text to the match, without file names",
         ["--json", "--only-matching"] + WORD_ARGS, only_matching_json(False), fixtures=["words.reg"]),
]

# --global: every match of each value replaced, in one change per value. global.reg holds a list of three
# D:\hhq paths (two in one string), a text in three cases, whole words beside longer ones, two matches of
# which only the first is at the start, and under Empty a text of two characters.
GL = T + "\\Global\\"
GLOBAL_KEY = "Software\\HivehoundTest\\Global"
GLOBAL_PATHS = GL + "Paths: D:\\hhq\\a | E:\\hhq | D:\\hhq;D:\\hhq\\b\n"
GLOBAL_PATHS_NEW = "X:\\a | E:\\hhq | X:;X:\\b"
GLOBAL_PATHS_ARGS = ["--global", "--types=multi_sz", "-F", "-vr", "D:\\hhq", "X:"]
GLOBAL_CASE = GL + "Case: hhqcat Hhqcat HHQCAT\n"
GLOBAL_WORDS = GL + "Words: hhqcat_1 hhqcat hhqcats hhqcat\n"
GLOBAL_UNCHANGED = [(HKCU, GLOBAL_KEY, "Case", "hhqcat Hhqcat HHQCAT"),
                    (HKCU, GLOBAL_KEY, "Words", "hhqcat_1 hhqcat hhqcats hhqcat")]


def global_paths_json(with_file, outcome):
    return (json_line(with_file, root=HKCU, key=GL[:-1], name="Paths", type="REG_MULTI_SZ",
                      data=["D:\\hhq\\a", "E:\\hhq", "D:\\hhq;D:\\hhq\\b"],
                      match={"in": "data", "index": 0, "text": "D:\\hhq\\a", "start": 0, "end": 6}, file="global.reg",
                      new=["X:\\a", "E:\\hhq", "X:;X:\\b"], replaced=3, outcome=outcome) +
            json_counts(HKEY_CURRENT_USER=1))


def dashed(text):
    """`text` with "-" before, between and after its characters: what --global makes of it with x* and -."""
    return "-" + "-".join(text) + "-"


GLOBAL_CASES = [
    Case("--global replaces every match of every string of a list, with -F, in one prompt showing the list",
         GLOBAL_PATHS_ARGS, banner("D:\\hhq", VALUE_ONLY, "X:") + root(
             HKCU, 1, GLOBAL_PATHS, prompt(GLOBAL_PATHS_NEW), changed(GLOBAL_PATHS_NEW)),
         fixtures=["global.reg"], stdin="y\n", values=[(HKCU, GLOBAL_KEY, "Paths", "X:\\a\\0E:\\hhq\\0X:;X:\\b")]),
    Case("--global: a declined change leaves every match as it was", GLOBAL_PATHS_ARGS,
         banner("D:\\hhq", VALUE_ONLY, "X:") + root(HKCU, 1, GLOBAL_PATHS, prompt(GLOBAL_PATHS_NEW)),
         fixtures=["global.reg"], stdin="n\n", files={"global.reg": cases.fixture_text("global.reg")}),
    Case("--global under -i replaces each match with its stored case", ["--global", "-i", "-q", "-vr", "HHQCAT", "<&>"],
         banner("HHQCAT", VALUE_ONLY, "<&>") + root(
             HKCU, 2, GLOBAL_CASE, changed("<hhqcat> <Hhqcat> <HHQCAT>"), GLOBAL_WORDS,
             changed("<hhqcat>_1 <hhqcat> <hhqcat>s <hhqcat>")),
         fixtures=["global.reg"], values=[(HKCU, GLOBAL_KEY, "Case", "<hhqcat> <Hhqcat> <HHQCAT>"),
                                          (HKCU, GLOBAL_KEY, "Words", "<hhqcat>_1 <hhqcat> <hhqcat>s <hhqcat>")]),
    Case("--global with --word replaces the whole words alone", ["--global", "--word", "-q", "-vr", "hhqcat", "dog"],
         banner("hhqcat", VALUE_ONLY, "dog") + root(
             HKCU, 2, GLOBAL_CASE, changed("dog Hhqcat HHQCAT"), GLOBAL_WORDS, changed("hhqcat_1 dog hhqcats dog")),
         fixtures=["global.reg"], values=[(HKCU, GLOBAL_KEY, "Words", "hhqcat_1 dog hhqcats dog")]),
    Case("--global keeps ^ and $ to the start and end of the whole text",
         ["--global", "-q", "-vr", "^hhqa|hhqab$", "&hhqa"],
         banner("^hhqa|hhqab$", VALUE_ONLY, "&hhqa") + root(HKCU, 1, GL + "Anchors: hhqab hhqab\n",
                                                      changed("hhqahhqab hhqabhhqa")),
         fixtures=["global.reg"], values=[(HKCU, GLOBAL_KEY, "Anchors", "hhqahhqab hhqabhhqa")]),
    Case("--global after an empty match steps on by one character", ["--global", "--key=HKCU" + T + "\\Global\\Empty",
                                                                      "-q", "-vr", "x*", "-"],
         banner("x*", VALUE_ONLY, "-") + root(HKCU, 1, GL + "Empty\\Text: ab\n", changed("-a-b-")),
         fixtures=["global.reg"], values=[(HKCU, GLOBAL_KEY + "\\Empty", "Text", "-a-b-")],
         linux_only="a pattern that matches the empty text matches every value of Wine's own registry too"),
    Case("--global steps over a whole UTF-8 character, and keeps an escaped byte sequence whole",
         ["--global", "--dry-run", "-vr", "x*", "-"],
         banner("x*", VALUE_ONLY, "-") + root(
             HKCU, 2, T + "\\Text\\Lone: hhq\xed\xa0\x80\n", "Would change to: -h-h-q-\xed\xa0\x80-\n",
             utf8(T + "\\Text\\Name: Müller Ελλάδα Москва hhqfold\n"),
             utf8("Would change to: " + dashed("Müller Ελλάδα Москва hhqfold") + "\n")),
         fixtures=["utf8.reg"], files={"utf8.reg": cases.fixture_text("utf8.reg")},
         linux_only="the text's bytes are the code page's on Windows"),
    Case("--max-count with --global counts changed values, not matches",
         ["--global", "--max-count=1", "-q", "-vr", "hhqcat", "dog"],
         banner("hhqcat", VALUE_ONLY, "dog") + root(HKCU, 1, GLOBAL_CASE, changed("dog Hhqcat HHQCAT")),
         fixtures=["global.reg"], values=[(HKCU, GLOBAL_KEY, "Case", "dog Hhqcat HHQCAT"), GLOBAL_UNCHANGED[1]]),
    Case("--global under --json counts the matches replaced after the new data",
         ["--json", "--dry-run"] + GLOBAL_PATHS_ARGS, global_paths_json(True, "dry run"), fixtures=["global.reg"],
         files={"global.reg": cases.fixture_text("global.reg")}, linux_only="JSON lines name their file"),
] + [
    Case("--global error: %s" % what, args, "", 2, stderr=error(message))
    for what, args, message in [
        ("without -vr", ["--global", "hhq"], "--global replaces every match of -vr; give it with -vr"),
        ("with a value", ["--global=yes", "-vr", "hhq", "x"], "--global=yes: takes no value"),
    ]
]

CASES += GLOBAL_CASES
WINE_CASES += [
    Case("--global under --json counts the matches replaced after the new data, without file names",
         ["--json", "--dry-run"] + GLOBAL_PATHS_ARGS, global_paths_json(False, "dry run"), fixtures=["global.reg"]),
]


# --patterns=FILE: the lines of list.txt, in the folder of the run; a text matches when any line matches.
LIST = "list.txt"


def list_banner(mode=VALUE_ONLY):
    return 'Searching for the patterns in "%s" %s\n\n' % (LIST, mode)


def first_line_json(with_file):
    """Path's data hold line 2 at 3, line 3 at 6 and line 4 further left, at 0; Expand's only line 3: the first
    line in the file that matches gives the hit, at that line's leftmost match."""
    match = {"in": "data", "text": "%HHQ%\\hhqtype", "start": 9, "end": 13, "line": 3}
    return (json_line(with_file, root=HKCU, key=TYPES[:-1], name="Expand", type="REG_EXPAND_SZ",
                      data="%HHQ%\\hhqtype", match=match, file=FILE) +
            json_line(with_file, root=HKCU, key=TYPES[:-1], name="Path", type="REG_SZ", data="D:\\hhqtype\\bin",
                      match={"in": "data", "text": "D:\\hhqtype\\bin", "start": 3, "end": 14, "line": 2}, file=FILE) +
            json_counts(HKEY_CURRENT_USER=2))


# The lists of the rows under --json (see first_line_json), as patterns and as fixed strings.
PATTERNS_FIRST_LINE = [
    ("", ["--patterns=" + LIST], "zzz\nhhqtype\\\\bin\ntype\nD:\n"),
    (", under -F", ["-F", "--patterns=" + LIST], "zzz\nhhqtype\\bin\ntype\nD:\n"),
]

PATTERNS_CASES = [
    Case("--patterns: %s" % what, args, stdout, fixtures=["types.reg"], work_files={LIST: contents})
    for what, args, contents, stdout in [
        ("a text matches when any line matches; a byte order mark, CRLF and blank lines are read",
         ["--patterns=" + LIST], b"\xef\xbb\xbfzzznothing\r\n\r\nhhqkey\r\nbin$\r\n",
         list_banner() + root(HKCU, 2, INSIDE, PATH)),
        ("-F takes each line literally", ["-F", "--patterns=" + LIST], "D:\\hhq\n%HHQ%\n",
         list_banner() + root(HKCU, 2, EXPAND, PATH)),
        ("-F -i folds the lines and the texts", ["-F", "-i", "--patterns=" + LIST], "%hhq%\nd:\\HHQTYPE\\BIN\n",
         list_banner() + root(HKCU, 2, EXPAND, PATH)),
        ("-F with --word finds only a line that stands as a word", ["-F", "--word", "--patterns=" + LIST],
         "hhq\nhhqkey\n", list_banner() + root(HKCU, 1, INSIDE)),
        ("-F with --whole finds only a line that is the whole text", ["-F", "--whole", "--patterns=" + LIST],
         "hhqtype\nD:\\hhqtype\\bin\n", list_banner() + root(HKCU, 1, PATH)),
        ("-n and --keys search names and keys with the lines too", ["-n", "--keys", "--patterns=" + LIST],
         "zzz\nhhqk.y|^Pat\n", list_banner(NAME_ONLY) + root(HKCU, 2, KEY_LINE, TYPES + "Path\n")),
        ("--count counts the values any line found", ["--count", "--patterns=" + LIST], "hhqkey\nbin$\n",
         "%s: 2 matches\n" % HKCU),
    ]
] + [
    Case("--patterns under --json names the first line in file order that matches%s" % what,
         ["--json"] + args,
         first_line_json(True), fixtures=["types.reg"], work_files={LIST: contents},
         linux_only="the file a value came from is named on Linux only")
    for what, args, contents in PATTERNS_FIRST_LINE
] + [
    Case("--patterns: the words after the options are ignored", ["--patterns=" + LIST, "hhqtype", "more"],
         list_banner() + root(HKCU, 1, INSIDE), fixtures=["types.reg"], work_files={LIST: "hhqkey\n"},
         stderr=error('"hhqtype" is ignored: --patterns gives the search texts') +
         error('"more" is ignored: --patterns gives the search texts')),
    Case("--patterns: a line that does not compile names its number and the file", ["--patterns=" + LIST],
         "Regular expression error: nested *?+\nError compiling the regular expression a** (line 3 of list.txt)\n",
         2, fixtures=["types.reg"], work_files={LIST: "hhq\n\na**\n"}),
] + [
    Case("--patterns refused: %s" % what, args, "", 2, fixtures=["types.reg"], stderr=error(message),
         work_files=files)
    for what, args, files, message in [
        ("a file that cannot be read", ["--patterns=missing.txt"], {},
         "--patterns=missing.txt: cannot be read: No such file or directory"),
        ("an empty file", ["--patterns=" + LIST], {LIST: ""}, "--patterns=list.txt: holds no pattern"),
        ("blank lines alone", ["--patterns=" + LIST], {LIST: b"\xef\xbb\xbf\r\n\n"},
         "--patterns=list.txt: holds no pattern"),
        ("a zero byte in a line", ["-F", "--patterns=" + LIST], {LIST: b"ok\nx\x00y\n"},
         "--patterns=list.txt: line 2 holds a zero byte, which no text searched holds"),
        ("with -vr", ["-vr", "--patterns=" + LIST, "x"], {LIST: "hhq\n"},
         "--patterns searches for several patterns; -vr replaces the match of one, so it does not go with -vr"),
        ("with --regexp", ["--regexp=hhq", "--patterns=" + LIST], {LIST: "hhq\n"},
         "--patterns and --regexp both give the search text; give one"),
        ("without a file", ["--patterns=", "hhq"], {}, "--patterns=: needs a value: --patterns=FILE"),
    ]
]

CASES += PATTERNS_CASES
WINE_CASES += [
    Case("--patterns under --json names the first line in file order that matches%s, without file names" % what,
         ["--json", SCOPE] + args, first_line_json(False), fixtures=["types.reg"], work_files={LIST: contents})
    for what, args, contents in PATTERNS_FIRST_LINE
]


# Notes on search texts that other tools read otherwise (\d, {2}, a path with single backslashes): on standard
# error alone, whatever else the command line says; standard output is what the same run prints without them.

NOTE_LIST = "hhqkey\n\\bhhq\\b\n\nD:\\hhqtype\\bin\nhhq\\d1\nhhq\\d2\nhhq\\d3\nhhq\\d4\nhhq\\d5\n"

PATTERN_NOTE_CASES = [
    Case("pattern notes: %s" % what, args, stdout, fixtures=["types.reg"], stderr=stderr, work_files=files)
    for what, args, stdout, stderr, files in [
        ("a class escape matches its letter", ["\\D:\\\\hhqtype"],
         banner("\\D:\\\\hhqtype") + root(HKCU, 1, PATH),
         error('"\\D" matches the letter D here; for any character but a digit write [^0-9]'), {}),
        ("a path with single backslashes gets one note, with the text doubled", ["D:\\hhqtype\\bin"],
         banner("D:\\hhqtype\\bin") + root(HKCU, 0),
         error('"\\h" matches just h here, so "D:\\hhqtype\\bin" is not read as a path; write '
                      "'D:\\\\hhqtype\\\\bin' (each backslash doubled) or use -F"), {}),
        ("none under -F, where the path is found", ["-F", "D:\\hhqtype\\bin"],
         banner("D:\\hhqtype\\bin") + root(HKCU, 1, PATH), "", {}),
        ("a variable before a backslash reads as a path", ["%HHQ%\\hhqtype"],
         banner("%HHQ%\\hhqtype") + root(HKCU, 0),
         error('"\\h" matches just h here, so "%HHQ%\\hhqtype" is not read as a path; write '
                      "'%HHQ%\\\\hhqtype' (each backslash doubled) or use -F"), {}),
        ("under --json on standard error, standard output JSON alone", ["--json", "hhq\\w{2}"],
         json_counts(HKEY_CURRENT_USER=0),
         error('"\\w" matches the letter w here; for a letter, digit or _ write [A-Za-z0-9_]') +
         error('"{2}" matches the characters {2} here, not a count; for \\w{2} write '
                      "[A-Za-z0-9_][A-Za-z0-9_]"), {}),
        ("the replacement is not looked at", ["--dry-run", "-vr", "hhqtype\\\\bin", "\\d{2}"],
         banner("hhqtype\\\\bin", replacement="\\d{2}") + root(HKCU, 1, PATH, "Would change to: D:\\\\d{2}\n"),
         "", {}),
        ("the lines of --patterns by number, the first five notes", ["--patterns=" + LIST],
         list_banner() + root(HKCU, 1, INSIDE),
         "".join(error("line %s of list.txt: %s" % note) for note in [
             (2, '"\\b" matches the letter b here; for a match that is a whole word use --word'),
             (4, '"\\h" matches just h here, so "D:\\hhqtype\\bin" is not read as a path; write '
                 "'D:\\\\hhqtype\\\\bin' (each backslash doubled) or use -F"),
             (5, '"\\d" matches the letter d here; for a digit write [0-9]'),
             (6, '"\\d" matches the letter d here; for a digit write [0-9]'),
             (7, '"\\d" matches the letter d here; for a digit write [0-9]')]) +
         error("notes on 2 more lines of list.txt are not shown"), {LIST: NOTE_LIST}),
        ("none for the lines of --patterns under -F", ["-F", "--patterns=" + LIST],
         list_banner() + root(HKCU, 2, INSIDE, PATH), "", {LIST: NOTE_LIST}),
    ]
]

CASES += PATTERN_NOTE_CASES
