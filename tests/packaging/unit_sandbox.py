#!/usr/bin/env python3
"""Runs a command under the exec restriction of a systemd unit, applied the
way the service manager applies it, for a machine whose PID 1 is no systemd.

    unit_sandbox.py --unit FILE --program PATH -- COMMAND [ARG...]

Reads the unit's NoExecPaths= and ExecPaths= lines (space-separated paths; a
leading "-" lets a path be missing), enters a private mount namespace, makes
every mount at or below a NoExecPaths entry noexec, then binds each
ExecPaths entry (symbolic links resolved) onto itself and makes that mount
exec again. The unit's program (ExecStart's) is not installed here: PATH,
the test build of it, takes its place among the ExecPaths entries. Then it
executes COMMAND, which fails with "Permission denied" unless it and its
loader and libraries lie within an ExecPaths entry. The placeholder
@DEB_HOST_MULTIARCH@ stands for this machine's library folder, as the package
writes it.
"""
import argparse
import ctypes
import os
import subprocess
import sys

CLONE_NEWNS = 0x00020000
MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 1, 2, 4, 8
MS_REMOUNT, MS_BIND, MS_REC, MS_PRIVATE = 32, 4096, 16384, 1 << 18
MS_NOATIME, MS_NODIRATIME, MS_RELATIME = 1024, 2048, 1 << 21
ST_RELATIME = 4096

libc = ctypes.CDLL(None, use_errno=True)


def check(result, what):
    if result != 0:
        err = ctypes.get_errno()
        sys.exit("unit_sandbox: %s: %s" % (what, os.strerror(err)))


def mount(source, target, flags):
    check(libc.mount(source and source.encode(), target.encode(), None, flags, None),
          "mount %s" % target)


def remount(target, exec_allowed):
    # The mount keeps its other flags; a bind remount changes only these.
    st = os.statvfs(target)
    flags = MS_REMOUNT | MS_BIND
    for st_flag, ms_flag in ((os.ST_RDONLY, MS_RDONLY), (os.ST_NOSUID, MS_NOSUID),
                             (os.ST_NODEV, MS_NODEV), (os.ST_NOATIME, MS_NOATIME),
                             (os.ST_NODIRATIME, MS_NODIRATIME), (ST_RELATIME, MS_RELATIME)):
        if st.f_flag & st_flag:
            flags |= ms_flag
    if not exec_allowed:
        flags |= MS_NOEXEC
    mount(None, target, flags)


def unit_paths(unit, key):
    multiarch = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], check=True,
                               capture_output=True, text=True).stdout.strip()
    paths = []
    for line in open(unit):
        line = line.strip()
        if line.startswith(key + "="):
            paths += line[len(key) + 1:].replace("@DEB_HOST_MULTIARCH@", multiarch).split()
    return paths


def mount_points():
    points = []
    for line in open("/proc/self/mountinfo"):
        point = line.split()[4]
        # Octal escapes for blanks and backslashes.
        points.append(point.encode().decode("unicode_escape"))
    return points


def below(path, top):
    return top == "/" or path == top or path.startswith(top.rstrip("/") + "/")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--unit", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    program = None
    for line in open(args.unit):
        if line.startswith("ExecStart="):
            program = line.strip()[len("ExecStart="):].split()[0]
    no_exec = unit_paths(args.unit, "NoExecPaths")
    exec_paths = unit_paths(args.unit, "ExecPaths")
    if not no_exec or not exec_paths or program is None:
        sys.exit("unit_sandbox: no NoExecPaths=, ExecPaths= or ExecStart= in " + args.unit)

    check(libc.unshare(CLONE_NEWNS), "unshare")
    mount(None, "/", MS_REC | MS_PRIVATE)
    for top in no_exec:
        top = top.lstrip("-")
        for point in mount_points():
            if below(point, top) and os.path.exists(point):
                remount(point, exec_allowed=False)
    for entry in exec_paths:
        optional = entry.startswith("-")
        entry = entry.lstrip("-")
        if entry == program:
            entry = args.program
        path = os.path.realpath(entry)
        if not os.path.exists(path):
            if optional:
                continue
            sys.exit("unit_sandbox: ExecPaths entry %s does not exist" % entry)
        mount(path, path, MS_BIND | MS_REC)
        remount(path, exec_allowed=True)
    try:
        os.execv(args.command[0], args.command)
    except OSError as error:
        print("unit_sandbox: %s: %s" % (args.command[0], error.strerror), file=sys.stderr)
        sys.exit(126)


if __name__ == "__main__":
    main()
