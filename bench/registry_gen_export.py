#!/usr/bin/env python3
"""Writes a .reg file shaped like regedit's export of a whole machine, with a given number of values.

Usage: registry_gen_export.py VALUES OUT.reg [SEED] [--shuffled]

The shape is that of a real "All" export: UTF-16LE with a byte-order mark and CRLF line ends; every key has
a section of its own, in the registry's order, parents before children (as regedit writes them); about 0.6
keys per value, since most keys hold one to three values and many hold none; deep key paths (section lines
of about 90 characters: CLSIDs, Installer product and component codes, services, per-user Explorer
state); and hex data (binary blobs, hex(2) expandable strings, hex(7) lists, hex(b) numbers) making up about
half of the bytes. Sections fall under HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT and a few
under HKEY_CURRENT_CONFIG, as in a real export. About 1 value in 100 holds "Contoso". The output depends
only on VALUES and SEED; a million values make about 430 MB.

With --shuffled the sections come in the order they were made, families of keys from all roots
interleaved, as no export writes them: a file whose order is not the registry's.
"""
import random
import sys

import registry_gen  # beside this file: the word lists and helpers both shapes share
from registry_gen import EXTENSIONS, PRODUCTS, guid, quote

VENDORS = ["Microsoft", "Adobe", "Google", "Mozilla", "Contoso", "Fabrikam", "Oracle", "Intel", "NVIDIA",
           "Realtek", "Valve", "Logitech", "Dell", "Lenovo", "JetBrains", "VideoLAN", "7-Zip", "Notepad++",
           "Litware", "Northwind", "Tailspin", "Wingtip", "Proseware", "Adatum", "Woodgrove", "Fourth Coffee"]
WORDS = ["Alpha", "Beta", "Window", "Position", "Enabled", "Last", "Path", "Server", "Proxy", "Theme",
         "Font", "Size", "User", "Default", "Timeout", "Retry", "Language", "Update", "Channel", "Mode",
         "Display", "Version", "Install", "Flags", "State", "Cache", "Policy", "Level", "Count", "Order"]
SERVICES = ["Dhcp", "Dnscache", "EventLog", "LanmanServer", "LanmanWorkstation", "mpssvc", "Netlogon",
            "Schedule", "Spooler", "Themes", "W32Time", "WinDefend", "Winmgmt", "wuauserv", "BITS", "CryptSvc"]
USER_SID = "S-1-5-21-3623811015-3361044348-30300820-1001"


def packed_code(rng):
    return "%032X" % rng.getrandbits(128)


def hex_lines(prefix, data):
    return registry_gen.hex_lines(prefix, data, "\r\n")


class Values:
    """Makes value lines of the mixture a real export has."""

    def __init__(self, rng):
        self.rng = rng

    def text(self, vendor, product):
        rng = self.rng
        kind = rng.randrange(7)
        if kind == 0:
            return "C:\\Program Files\\%s\\%s\\%s.exe" % (vendor, product, product.replace(" ", ""))
        if kind == 1:
            return "%s %d.%d.%d" % (product, rng.randrange(1, 30), rng.randrange(10), rng.randrange(10000))
        if kind == 2:
            return guid(rng)
        if kind == 3:
            return "https://www.%s.example/%s" % (vendor.lower().replace(" ", ""), rng.randrange(100000))
        if kind == 4:
            return "C:\\Users\\alice\\AppData\\Local\\%s\\%s\\%s.dat" % (vendor, product, rng.choice(WORDS))
        if kind == 5:
            return " ".join(rng.choice(WORDS) for _ in range(rng.randrange(2, 6)))
        return str(rng.randrange(1 << 31))

    def line(self, name, vendor, product):
        rng = self.rng
        label = quote(name) if name else "@"
        kind = rng.random()
        if kind < 0.52:
            return "%s=%s" % (label, quote(self.text(vendor, product)))
        if kind < 0.66:
            return "%s=dword:%08x" % (label, rng.getrandbits(32))
        if kind < 0.86:
            size = rng.choice([8, 16, 20, 28, 44, 60, 92, 124, 160, 220, 320, 440, 520])
            return hex_lines("%s=hex:" % label, bytes(rng.getrandbits(8) for _ in range(size)))
        if kind < 0.93:
            text = "%%SystemRoot%%\\System32\\%s%s" % (rng.choice(WORDS).lower(), rng.choice([".dll", ".exe"]))
            return hex_lines("%s=hex(2):" % label, (text + "\0").encode("utf-16-le"))
        if kind < 0.97:
            items = [rng.choice(WORDS) + str(rng.randrange(100)) for _ in range(rng.randrange(1, 5))]
            return hex_lines("%s=hex(7):" % label, ("\0".join(items) + "\0\0").encode("utf-16-le"))
        return hex_lines("%s=hex(b):" % label, rng.getrandbits(64).to_bytes(8, "little"))


def families(rng):
    """Endless subtrees, each a list of (path, value count, vendor, product) in the order an export has."""
    while True:
        vendor, product = rng.choice(VENDORS), rng.choice(PRODUCTS)
        shape = rng.randrange(6)
        if shape == 0:
            base = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\" + guid(rng)
            yield [(base, 1, vendor, product), (base + "\\InprocServer32", 2, vendor, product),
                   (base + "\\ProgID", 1, vendor, product), (base + "\\Implemented Categories", 0, vendor, product)]
        elif shape == 1:
            base = ("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\"
                    "S-1-5-18\\Products\\" + packed_code(rng))
            yield [(base, 0, vendor, product), (base + "\\InstallProperties", rng.randrange(3, 8), vendor, product),
                   (base + "\\Features", rng.randrange(1, 4), vendor, product),
                   (base + "\\Patches", 1, vendor, product), (base + "\\Usage", rng.randrange(0, 3), vendor, product)]
        elif shape == 2:
            base = "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\%s%d" % (rng.choice(SERVICES),
                                                                               rng.randrange(100000))
            yield [(base, rng.randrange(2, 6), vendor, product), (base + "\\Parameters", rng.randrange(1, 4), vendor, product),
                   (base + "\\Security", 1, vendor, product), (base + "\\Enum", 2, vendor, product)]
        elif shape == 3:
            root = rng.choice(["HKEY_USERS\\" + USER_SID, "HKEY_CURRENT_USER"])
            base = "%s\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\%s\\%d" % (
                root, rng.choice(["ComDlg32\\OpenSavePidlMRU", "RecentDocs", "Streams", "Bags"]), rng.randrange(1 << 20))
            yield [(base, rng.randrange(1, 5), vendor, product), (base + "\\Shell", rng.randrange(0, 3), vendor, product)]
        elif shape == 4:
            root = rng.choice(["HKEY_CLASSES_ROOT", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes"])
            base = "%s\\%s.%s%d" % (root, vendor.replace(" ", ""), product.replace(" ", ""), rng.randrange(100000))
            yield [(base, 1, vendor, product), (base + "\\shell", 0, vendor, product),
                   (base + "\\shell\\open", 1, vendor, product), (base + "\\shell\\open\\command", 1, vendor, product)]
        elif rng.random() < 0.02:
            yield [("HKEY_CURRENT_CONFIG\\System\\CurrentControlSet\\Control\\Print\\Printers\\%d" % rng.randrange(1000),
                    1, vendor, product)]
        else:
            root = rng.choice(["HKEY_LOCAL_MACHINE\\SOFTWARE", "HKEY_USERS\\" + USER_SID + "\\Software"])
            base = "%s\\%s\\%s\\%d.%d" % (root, vendor, product, rng.randrange(20), rng.randrange(100000))
            yield [(base, rng.randrange(2, 8), vendor, product), (base + "\\Settings", rng.randrange(1, 6), vendor, product),
                   (base + "\\Recent File List", rng.randrange(0, 6), vendor, product),
                   (base + "\\Recent File List\\Backup", 0, vendor, product)]


ROOT_ORDER = ["HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS", "HKEY_CURRENT_CONFIG"]


def sections(rng, total):
    """The sections as the families make them: (path, [value line, ...]) in the families' order."""
    values = Values(rng)
    written = 0
    for family in families(rng):
        for path, count, vendor, product in family:
            count = min(count, total - written)
            names = set()
            lines = []
            for i in range(count):
                name = "" if i == 0 and rng.random() < 0.4 else rng.choice(WORDS) + rng.choice(WORDS)
                if name in names:
                    name += str(i)
                names.add(name)
                lines.append(values.line(name, vendor, product))
            written += count
            yield path, lines
        if written >= total:
            return


def in_export_order(made):
    """The sections as regedit writes them: the roots in its order, every key with a section of its own,
    each key's subkeys in the registry's order (names compared upper-cased), parents before children.
    A path made twice becomes one section with the values of both."""
    keyed = {}
    for path, lines in made:
        parts = path.split("\\")
        for depth in range(1, len(parts)):
            keyed.setdefault(tuple(part.upper() for part in parts[:depth]), ("\\".join(parts[:depth]), []))
        keyed.setdefault(tuple(part.upper() for part in parts), (path, []))[1].extend(lines)
    for key in sorted(keyed, key=lambda parts: (ROOT_ORDER.index(parts[0]),) + parts[1:]):
        yield keyed[key]


def main():
    arguments = [argument for argument in sys.argv[1:] if argument != "--shuffled"]
    if len(arguments) not in (2, 3):
        sys.exit(__doc__)
    total, out_path = int(arguments[0]), arguments[1]
    rng = random.Random(int(arguments[2]) if len(arguments) == 3 else 20261222)
    made = sections(rng, total)
    ordered = made if "--shuffled" in sys.argv[1:] else in_export_order(made)
    with open(out_path, "wb") as out:
        out.write(b"\xff\xfe")
        pending = ["Windows Registry Editor Version 5.00\r\n"]
        for path, lines in ordered:
            pending.append("\r\n[%s]\r\n" % path)
            pending.extend(line + "\r\n" for line in lines)
            if len(pending) > 20000:
                out.write("".join(pending).encode("utf-16-le"))
                pending = []
        pending.append("\r\n")
        out.write("".join(pending).encode("utf-16-le"))


if __name__ == "__main__":
    main()
