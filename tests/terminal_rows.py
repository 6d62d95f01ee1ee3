#!/usr/bin/env python3
"""Runs a shell command on a pseudo-terminal and prints the rows a terminal would show for what it
wrote there, one a line, without their trailing blanks (then a last line: "cursor at column N").

    tests/terminal_rows.py COLUMNS COMMAND

COMMAND runs in bash with its standard input, output and error on the terminal, COLUMNS wide and
24 rows high. The exit status is COMMAND's. The rows follow what a terminal does with carriage
returns, line feeds, backspaces, erasing to the end of the row (ESC [ K) and writing past the last
column (the next row); other escape sequences are left out.
"""
import os
import pty
import re
import struct
import sys
import termios
import fcntl


def run(columns, command):
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("bash", ["bash", "-c", command])
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    data = bytearray()
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # EIO once every program holding the terminal has ended
            break
        if not chunk:
            break
        data += chunk
    _, status = os.waitpid(pid, 0)
    return data.decode("utf-8", "replace"), os.waitstatus_to_exitcode(status)


def rows_shown(text, columns):
    rows = [[]]
    column = 0
    escape = re.compile(r"\x1b\[[0-9;?]*([A-Za-z])")
    i = 0
    while i < len(text):
        c = text[i]
        m = escape.match(text, i)
        if m:
            if m.group(1) == "K":
                del rows[-1][column:]
            i = m.end()
            continue
        if c == "\r":
            column = 0
        elif c == "\n":
            rows.append([])
            column = 0
        elif c == "\b":
            column = max(column - 1, 0)
        elif c >= " ":
            if column >= columns:
                rows.append([])
                column = 0
            row = rows[-1]
            row.extend(" " * (column + 1 - len(row)))
            row[column] = c
            column += 1
        i += 1
    return ["".join(r).rstrip() for r in rows], column


def main():
    columns, command = int(sys.argv[1]), sys.argv[2]
    text, status = run(columns, command)
    rows, column = rows_shown(text, columns)
    for row in rows:
        print(row)
    print(f"cursor at column {column}")
    sys.exit(status)


if __name__ == "__main__":
    main()
