#!/usr/bin/env python3
"""Fails when a source of the build is compiled without the tree's
floating-point rules.

Every result is reproducible to the last bit only if no compilation may
contract a multiply and an add into one rounding or reorder arithmetic: the
top-level CMakeLists.txt sets -ffp-contract=off -fno-fast-math once for the
whole tree.  This reads the build's compile commands and names each source
whose command lacks them, or where a later flag undoes them (GCC and clang
take the last of -ffp-contract=... and of -f[no-]fast-math).

    check_fp_flags.py COMPILE_COMMANDS_JSON
"""
import json
import shlex
import sys

# Flags that allow what the rules forbid, whatever comes after them.
FORBIDDEN = ("-Ofast", "-funsafe-math-optimizations", "-fassociative-math", "-freciprocal-math")


def faults_of(args):
    contract = [a for a in args if a.startswith("-ffp-contract=")]
    fast = [a for a in args if a in ("-ffast-math", "-fno-fast-math")]
    if not contract or contract[-1] != "-ffp-contract=off":
        yield "contraction is not off (%s)" % (contract[-1] if contract else "no -ffp-contract=off")
    if not fast or fast[-1] != "-fno-fast-math":
        yield "fast-math is not off (%s)" % (fast[-1] if fast else "no -fno-fast-math")
    for a in args:
        if a in FORBIDDEN:
            yield "compiled with " + a


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        commands = json.load(f)
    faults = []
    for entry in commands:
        args = entry.get("arguments") or shlex.split(entry.get("command", ""))
        faults += ["%s: %s" % (entry["file"], why) for why in faults_of(args)]
    for fault in faults:
        print(fault)
    if not commands:
        print(sys.argv[1] + " holds no compile command: nothing to check")
        return 1
    if faults:
        print("%d compile command(s) without the floating-point rules" % len(faults))
        return 1
    print("%d sources compiled with -ffp-contract=off -fno-fast-math" % len(commands))
    return 0


if __name__ == "__main__":
    sys.exit(main())
