#!/usr/bin/env python3
"""The Windows zip that tools/windows-zip.sh makes holds one folder, hivehound-VERSION-windows, and in it
exactly hivehound32.exe, a Windows console program for i386, hivehound64.exe, the same for x86-64, and
README.txt and LICENSE.txt, which are the tree's README.md and LICENSE.

Usage: windows_zip_test.py ZIP VERSION TOP
"""
import os
import struct
import sys
import zipfile

PE_MACHINES = {0x014C: "i386", 0x8664: "x86-64"}
CONSOLE_SUBSYSTEM = 3


def pe_kind(data):
    """The machine and the subsystem of a PE image, or None for anything else."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        return None
    header = struct.unpack_from("<I", data, 0x3C)[0]
    if data[header:header + 4] != b"PE\0\0":
        return None
    machine = struct.unpack_from("<H", data, header + 4)[0]
    optional = header + 24  # after the signature and the 20 bytes of the file header
    subsystem = struct.unpack_from("<H", data, optional + 68)[0]  # at the same place in PE32 and PE32+
    return PE_MACHINES.get(machine, hex(machine)), subsystem


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    path, version, top = sys.argv[1:]
    folder = "hivehound-%s-windows/" % version
    problems = []
    if os.path.basename(path) != "hivehound-%s-windows.zip" % version:
        problems.append("the zip is named %s" % os.path.basename(path))
    with zipfile.ZipFile(path) as archive:
        files = {info.filename: info for info in archive.infolist() if not info.is_dir()}
        wanted = [folder + name for name in ("hivehound32.exe", "hivehound64.exe", "README.txt", "LICENSE.txt")]
        if sorted(files) != sorted(wanted):
            problems.append("the zip holds %s, not %s" % (sorted(files), sorted(wanted)))
        for name, machine in (("hivehound32.exe", "i386"), ("hivehound64.exe", "x86-64")):
            if folder + name in files:
                kind = pe_kind(archive.read(folder + name))
                if kind != (machine, CONSOLE_SUBSYSTEM):
                    problems.append("%s is %r, not a console program for %s" % (name, kind, machine))
        for name, source in (("README.txt", "README.md"), ("LICENSE.txt", "LICENSE")):
            if folder + name in files:
                with open(os.path.join(top, source), "rb") as original:
                    if archive.read(folder + name) != original.read():
                        problems.append("%s is not the tree's %s" % (name, source))
    for problem in problems:
        print("FAIL " + problem)
    print("windows zip: %d failed" % len(problems))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
