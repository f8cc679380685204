#!/usr/bin/python3
"""Runs a program with its standard output into a pipe that is not read for
a while, and checks that the program waits without using the processor.

    check_stalled_reader.py STALL_SECONDS MAX_CPU_SECONDS -- COMMAND...

The first 64 KiB are read; then the pipe is left unread until it has
stopped filling (the writer then waits for it), and for STALL_SECONDS more; the processor time the writer takes
meanwhile (user and system, from /proc/PID/stat) must stay under
MAX_CPU_SECONDS. Then everything is read: the command must end with status 0
and its output with a newline. Prints the figures either way.
"""
import fcntl
import os
import struct
import subprocess
import sys
import termios
import time


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pending(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def main():
    if len(sys.argv) < 5 or sys.argv[3] != "--":
        sys.exit("usage: check_stalled_reader.py STALL_SECONDS MAX_CPU_SECONDS -- COMMAND...")
    stall = float(sys.argv[1])
    bound = float(sys.argv[2])
    read_end, write_end = os.pipe()
    writer = subprocess.Popen(sys.argv[4:], stdout=write_end)
    os.close(write_end)

    # The first 64 KiB are read as they come, so that the writer is past its
    # set-up and its computing, into the text it paces; then the pipe is left
    # alone until it has held the same bytes for half a second.
    size, tail = 0, b""
    while size < 65536:
        chunk = os.read(read_end, 65536 - size)
        if not chunk:
            sys.exit("check_stalled_reader: the writer ended before 64 KiB")
        size += len(chunk)
        tail = chunk[-1:]
    last, steady_since, deadline = -1, time.monotonic(), time.monotonic() + 60
    while last <= 0 or time.monotonic() - steady_since < 0.5:
        if time.monotonic() > deadline or writer.poll() is not None:
            sys.exit("check_stalled_reader: the writer never waited for the pipe")
        now = pending(read_end)
        if now != last:
            last, steady_since = now, time.monotonic()
        time.sleep(0.05)

    before = cpu_seconds(writer.pid)
    time.sleep(stall)
    used = cpu_seconds(writer.pid) - before

    while chunk := os.read(read_end, 1 << 20):
        size += len(chunk)
        tail = chunk[-1:]
    status = writer.wait()
    print(f"check_stalled_reader: {used:.2f} s of processor time over a {stall:g} s stall "
          f"with {last} bytes in the pipe; then {size} bytes, status {status}")
    failed = False
    if used >= bound:
        print(f"check_stalled_reader: the writer used {used:.2f} s, bound {bound:g} s", file=sys.stderr)
        failed = True
    if status != 0 or tail != b"\n":
        print("check_stalled_reader: the output did not end complete with status 0", file=sys.stderr)
        failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
