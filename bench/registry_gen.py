#!/usr/bin/env python3
"""Writes a .reg registry export of a given number of values, much like a real machine's.

Usage: registry_gen.py VALUES OUT.reg [SEED]

Keys follow the shapes of a real export (vendors and products under SOFTWARE, Uninstall entries, file
associations, per-user settings and Explorer lists), under HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER only, so
that one run with -lm -cu searches them all; about 300 values per key on average, spread unevenly as on
a real machine. Values are mostly texts (paths, display names, command lines, GUIDs, URLs), with dwords,
binary blobs and hex(2) expandable strings among them. The output is "Windows Registry Editor Version 5.00"
in UTF-8 with LF line ends, and depends only on VALUES and SEED.
"""
import random
import sys

VENDORS = ["Microsoft", "Adobe", "Google", "Mozilla", "Contoso", "Fabrikam", "Oracle", "Intel", "NVIDIA",
           "Realtek", "Valve", "Logitech", "Dell", "Lenovo", "JetBrains", "VideoLAN", "7-Zip", "Notepad++"]
PRODUCTS = ["Office", "Reader", "Chrome", "Firefox", "Studio", "Updater", "Driver", "Control Panel", "Client",
            "Player", "Toolbox", "Sync", "Backup", "Assistant", "Runtime", "SDK", "Launcher", "Helper"]
SECTIONS = ["Settings", "Options", "Recent File List", "Preferences", "Cache", "Plugins", "Profiles",
            "Security", "Network", "Display", "Components", "Features", "History", "Licensing"]
WORDS = ["alpha", "beta", "window", "position", "enabled", "last", "path", "server", "proxy", "theme",
         "font", "size", "user", "default", "timeout", "retry", "language", "update", "channel", "mode"]
EXTENSIONS = [".txt", ".doc", ".pdf", ".png", ".jpg", ".mp3", ".zip", ".exe", ".dll", ".log", ".xml", ".ini"]
FOLDERS = ["C:\\Program Files", "C:\\Program Files (x86)", "C:\\Users\\alice\\AppData\\Local",
           "C:\\Users\\alice\\AppData\\Roaming", "C:\\ProgramData", "C:\\Windows\\System32", "D:\\Tools"]


def guid(rng):
    return "{%08X-%04X-%04X-%04X-%012X}" % (rng.getrandbits(32), rng.getrandbits(16), rng.getrandbits(16),
                                            rng.getrandbits(16), rng.getrandbits(48))


def quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def hex_lines(prefix, data, line_end="\n"):
    """regedit's wrapping: at most 80 columns, continued with a backslash and two spaces."""
    lines, current = [], prefix
    for i, byte in enumerate(data):
        token = "%02x" % byte + ("," if i + 1 < len(data) else "")
        if len(current) + len(token) + 1 > 80 and current != "  ":
            lines.append(current + "\\")
            current = "  "
        current += token
    lines.append(current)
    return line_end.join(lines)


def text_value(rng, vendor, product):
    kind = rng.randrange(8)
    folder = rng.choice(FOLDERS)
    if kind == 0:
        return "%s\\%s\\%s" % (folder, vendor, product)
    if kind == 1:
        return '"%s\\%s\\%s.exe" %s' % (folder, vendor, product.replace(" ", ""), rng.choice(["-silent", "/s", "%1", ""]))
    if kind == 2:
        return "%s %d.%d.%d" % (product, rng.randrange(1, 30), rng.randrange(10), rng.randrange(10000))
    if kind == 3:
        return guid(rng)
    if kind == 4:
        return "https://www.%s.example/%s/%s" % (vendor.lower(), rng.choice(WORDS), rng.randrange(100000))
    if kind == 5:
        return "%s\\Documents\\%s %d%s" % ("C:\\Users\\alice", rng.choice(WORDS).title(), rng.randrange(1000),
                                           rng.choice(EXTENSIONS))
    if kind == 6:
        return " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 8)))
    return str(rng.randrange(1 << 31))


def value_line(rng, name, vendor, product):
    kind = rng.random()
    if kind < 0.70:
        return "%s=%s" % (quote(name), quote(text_value(rng, vendor, product)))
    if kind < 0.80:
        return "%s=dword:%08x" % (quote(name), rng.getrandbits(32))
    if kind < 0.90:
        blob = bytes(rng.getrandbits(8) for _ in range(rng.choice([4, 8, 16, 24, 44, 120])))
        return hex_lines("%s=hex:" % quote(name), blob)
    text = "%%SystemRoot%%\\system32\\%s%s" % (rng.choice(WORDS), rng.choice([".dll", ".exe", ".cpl"]))
    return hex_lines("%s=hex(2):" % quote(name), (text + "\0").encode("utf-16-le"))


def key_paths(rng):
    """An endless supply of distinct key paths in the shapes of a real export."""
    serial = 0
    while True:
        serial += 1
        vendor, product = rng.choice(VENDORS), rng.choice(PRODUCTS)
        shape = rng.randrange(5)
        if shape == 0:
            yield "HKEY_LOCAL_MACHINE\\SOFTWARE\\%s\\%s\\%d.%d\\%s" % (vendor, product, serial % 20, serial,
                                                                   rng.choice(SECTIONS)), vendor, product
        elif shape == 1:
            yield ("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\%s" % guid(rng),
                   vendor, product)
        elif shape == 2:
            yield ("HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\%s%d\\shell\\open\\command" % (rng.choice(EXTENSIONS), serial),
                   vendor, product)
        elif shape == 3:
            yield ("HKEY_CURRENT_USER\\Software\\%s\\%s\\%s %d" % (vendor, product, rng.choice(SECTIONS), serial),
                   vendor, product)
        else:
            yield ("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\%s\\%d" % (rng.choice(SECTIONS), serial),
                   vendor, product)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    total, out_path = int(sys.argv[1]), sys.argv[2]
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) == 4 else 20261222)
    written = 0
    paths = key_paths(rng)
    with open(out_path, "w", encoding="utf-8", newline="\n") as out:
        out.write("Windows Registry Editor Version 5.00\n")
        while written < total:
            path, vendor, product = next(paths)
            count = min(total - written, int(rng.paretovariate(1.2) * 60))
            out.write("\n[%s]\n" % path)
            for i in range(count):
                name = "%s%s%d" % (rng.choice(WORDS).title(), rng.choice(WORDS).title(), i) if i else ""
                out.write((value_line(rng, name, vendor, product) if name else
                           "@=%s" % quote(text_value(rng, vendor, product))) + "\n")
            written += count


if __name__ == "__main__":
    main()
