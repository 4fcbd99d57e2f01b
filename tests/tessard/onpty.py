#!/usr/bin/env python3
"""Runs a program on a pseudo-terminal and presses ENTER once its output
shows a given text; prints the program's output and, last, "exit N".

usage: onpty.py TEXT PROGRAM [ARGS...]
Bounded: the program is killed after 60 seconds.
"""
import os
import pty
import select
import signal
import sys
import time


def main():
    wanted = sys.argv[1].encode()
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(sys.argv[2], sys.argv[2:])
    seen = b""
    pressed = False
    deadline = time.time() + 60
    while time.time() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        if not pressed and wanted in seen:
            os.write(fd, b"\r")
            pressed = True
    else:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    sys.stdout.write(seen.decode("latin-1").replace("\r\n", "\n"))
    print(f"exit {os.waitstatus_to_exitcode(status)}")


if __name__ == "__main__":
    main()
