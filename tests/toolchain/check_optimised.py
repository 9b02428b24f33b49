#!/usr/bin/env python3
"""Fails when an object compiled without optimisation goes into a program or library that ships.

The linker keeps the first out-of-line copy of a template it meets, so a single object compiled at
-O0 (string members, JSON, vector growth) makes the optimised libraries beside it run its slow
copies. Reads the build tree's compile database (CMAKE_EXPORT_COMPILE_COMMANDS) for each object's
flags, and asks Ninja which objects each target named on the command line is built from; with
another generator every object outside the test, benchmark and fuzzing targets counts.

usage: check_optimised.py BUILD_DIR TARGET...   (DD_NINJA: the Ninja program, if not `ninja`)
"""
import json
import os
import shlex
import subprocess
import sys

# Targets that never ship: their objects may be compiled as their owners like.
NOT_SHIPPED = ("dd_tests.dir", "plain_library.dir", "dd_bench.dir", "fuzz_")
OPTIMISED = {"-O", "-O1", "-O2", "-O3", "-Os", "-Og", "-Oz", "-Ofast"}


def level(arguments):
    """The optimisation level the compiler applies: the last -O option, -O0 without one."""
    found = "-O0"
    for a in arguments:
        if a.startswith("-O"):
            found = a
    return found


def object_of(entry, arguments):
    output = entry.get("output") or arguments[arguments.index("-o") + 1]
    return os.path.normpath(os.path.join(entry["directory"], output))


def objects_of(build_dir, targets):
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        return None
    ninja = os.environ.get("DD_NINJA") or "ninja"
    out = subprocess.run([ninja, "-C", build_dir, "-t", "inputs", *targets], check=True,
                         capture_output=True, text=True).stdout
    return {os.path.normpath(os.path.join(build_dir, line)) for line in out.split() if line.endswith(".o")}


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    build_dir, targets = os.path.abspath(sys.argv[1]), sys.argv[2:]
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        database = json.load(f)
    shipped = objects_of(build_dir, targets)
    checked, slow, compiled = 0, [], set()
    for entry in database:
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        output = object_of(entry, arguments)
        compiled.add(output)
        if shipped is not None:
            if output not in shipped:
                continue
        elif any(part in output for part in NOT_SHIPPED):
            continue
        checked += 1
        if level(arguments) not in OPTIMISED:
            slow.append(f"{os.path.relpath(output, build_dir)}: {level(arguments)} ({entry['file']})")
    if shipped is not None and checked != len(shipped):
        print(f"objects with no entry in the compile database: {sorted(shipped - compiled)}")
        return 1
    for line in slow:
        print(f"compiled without optimisation, linked into {' / '.join(targets)}: {line}")
    if not slow:
        print(f"{checked} objects of {' / '.join(targets)}, all optimised")
    return 1 if slow else 0


if __name__ == "__main__":
    sys.exit(main())
