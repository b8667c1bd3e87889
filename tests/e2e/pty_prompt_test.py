#!/usr/bin/env python3
"""The confirmation prompt is out before the tool waits for the answer: on a terminal and on a pipe.

Usage: pty_prompt_test.py BINARY

The tool runs a replacement on a copy of fixtures/replace.reg. The test reads the tool's output until the
first prompt has arrived and only then types the answer, so a prompt that still sits in an output buffer
while the tool blocks on its input makes the test time out instead of passing. It does this twice: with
standard input and output on a pseudo-terminal (where output is unbuffered), and with both on pipes (where
output is block-buffered and the prompt must be flushed before the read). Then it checks that the answers
took effect and that the whole output is what the tool prints.
"""
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
WAIT_SECONDS = 10

FIRST_PROMPT = b'Change to "%TEMP%\\dog.txt" (y/n/a) ?: '
SECOND_PROMPT = b'Change to "dog and hhqcat" (y/n/a) ?: '
EXPECTED = (b'Searching for "hhqcat" in the key value only and replacing with "dog" in the key value\n\n'
            b"HKEY_CURRENT_USER\n"
            b"\\Software\\HivehoundTest\\Edit\\Expand: %TEMP%\\hhqcat.txt\n" + FIRST_PROMPT +
            b"\\Software\\HivehoundTest\\Edit\\One: hhqcat and hhqcat\n" + SECOND_PROMPT +
            b"Changed to: dog and hhqcat\n"
            b"HKEY_CURRENT_USER: 2 matches\n")


def read_until(fd, wanted, seen):
    """Reads from `fd` into `seen` until `seen` ends with `wanted`; fails when the tool goes quiet first."""
    deadline = time.monotonic() + WAIT_SECONDS
    while not seen.endswith(wanted):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            sys.exit("FAIL: no %r within %d seconds; output so far: %r" % (wanted, WAIT_SECONDS, bytes(seen)))
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the terminal's other end closed
            chunk = b""
        if not chunk:
            sys.exit("FAIL: output ended before %r; output was: %r" % (wanted, bytes(seen)))
        seen += chunk


def read_rest(fd, seen):
    while select.select([fd], [], [], WAIT_SECONDS)[0]:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk


def start(binary, folder, use_terminal):
    env = dict(os.environ, HIVEHOUND_REGISTRY=os.path.join(folder, "replace.reg"))
    args = [binary, "-vr", "hhqcat", "dog"]
    if use_terminal:
        controller, terminal = pty.openpty()
        process = subprocess.Popen(args, stdin=terminal, stdout=terminal, stderr=subprocess.DEVNULL, env=env,
                                   cwd=folder)
        os.close(terminal)
        return process, controller, controller
    process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               env=env, cwd=folder)
    return process, process.stdout.fileno(), process.stdin


def answer(writer, text):
    if isinstance(writer, int):
        os.write(writer, text)
    else:
        writer.write(text)
        writer.flush()


def run(binary, use_terminal):
    folder = tempfile.mkdtemp(prefix="hivehound-prompt-")
    try:
        shutil.copy(os.path.join(FIXTURES, "replace.reg"), folder)
        process, reader, writer = start(binary, folder, use_terminal)
        seen = bytearray()
        read_until(reader, FIRST_PROMPT, seen)
        answer(writer, b"n\n")
        read_until(reader, SECOND_PROMPT, seen)
        answer(writer, b"y\n")
        read_rest(reader, seen)
        if process.wait(WAIT_SECONDS) != 0:
            sys.exit("FAIL: exit status %d" % process.returncode)
        output = bytes(seen)
        if use_terminal:
            # The terminal echoes the typed answers and turns each line end into CR LF.
            output = output.replace(b"\r\n", b"\n").replace(b"?: y\n", b"?: ").replace(b"?: n\n", b"?: ")
        if output != EXPECTED:
            sys.exit("FAIL (%s): output\n%r\nexpected\n%r" % ("terminal" if use_terminal else "pipe", output,
                                                            EXPECTED))
        original = open(os.path.join(FIXTURES, "replace.reg"), "rb").read()
        wanted = original.replace(b'"One"="hhqcat and hhqcat"', b'"One"="dog and hhqcat"')
        text = open(os.path.join(folder, "replace.reg"), "rb").read()
        if text != wanted:
            sys.exit("FAIL: the file should hold the accepted change alone; it reads:\n" + text.decode("latin-1"))
        if isinstance(writer, int):
            os.close(reader)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    run(binary, use_terminal=True)
    run(binary, use_terminal=False)
    print("prompt shown before the answer is read: on a terminal and on a pipe")


if __name__ == "__main__":
    main()
