#!/usr/bin/env python3
"""Fails when a consumer of libkavu reaches past its public headers.

The consumers (the kavu command in tools/, the processor in l1b/, the
Python extension in python/src) use the library through include/ alone: none
of their sources may include a file under src/, be compiled with an include
path into src/, or call HDF4's Vdata interface (calibration tables are the
library's to read).  The sources are scanned as text; the include paths are
those of the build's compile commands.

    check_consumers.py SOURCE_DIR COMPILE_COMMANDS_JSON
"""
import json
import os
import re
import shlex
import sys

CONSUMERS = ("tools", "l1b", os.path.join("python", "src"))
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
# HDF4's Vdata interface: the VS*, VF*, VH* and VQuery families and the V*
# calls that start, attach and walk it.
VDATA_CALL = re.compile(
    r"\b(VS[a-z]\w*|VF[a-z]\w*|VH[a-z]\w*|VQuery\w*|Vattach|Vdetach|Vstart|Vend|Vinitialize|Vfinish"
    r"|Vgetid|Vgetnext|Vlone|Vfind\w*|Vinquire|Vgetname|Vgetclass|Vntagrefs|Vgettagrefs|Vinsert"
    r"|Vaddtagref|Vdeletetagref|Vsetname|Vsetclass)\s*\(")
LINE_COMMENT = re.compile(r"//.*$")


def inside(path, directory):
    path, directory = os.path.realpath(path), os.path.realpath(directory)
    return path == directory or path.startswith(directory + os.sep)


def consumer_files(root):
    for part in CONSUMERS:
        for base, _dirs, files in os.walk(os.path.join(root, part)):
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(base, name)


def scan_sources(root, faults):
    library_sources = os.path.join(root, "src")
    for path in consumer_files(root):
        rel = os.path.relpath(path, root)
        in_block_comment = False
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if m:
                    target = os.path.join(os.path.dirname(path), m.group(1))
                    if inside(target, library_sources):
                        faults.append(f"{rel}:{number}: includes {m.group(1)}, a file of the library's sources")
                # Calls in comments do not count.
                code = line
                if in_block_comment:
                    if "*/" not in code:
                        continue
                    code = code.split("*/", 1)[1]
                    in_block_comment = False
                code = LINE_COMMENT.sub("", code)
                while "/*" in code:
                    before, _, after = code.partition("/*")
                    if "*/" in after:
                        code = before + after.split("*/", 1)[1]
                    else:
                        code, in_block_comment = before, True
                m = VDATA_CALL.search(code)
                if m:
                    faults.append(f"{rel}:{number}: calls {m.group(1)}, HDF4's Vdata interface")


def include_dirs(entry, directory):
    args = entry.get("arguments") or shlex.split(entry.get("command", ""))
    it = iter(args)
    for a in it:
        for flag in ("-I", "-isystem", "-iquote", "-idirafter"):
            if a == flag:
                yield os.path.join(directory, next(it, ""))
            elif a.startswith(flag) and len(a) > len(flag):
                yield os.path.join(directory, a[len(flag):])


def scan_compile_commands(root, commands, faults):
    library_sources = os.path.join(root, "src")
    consumer_dirs = [os.path.join(root, part) for part in CONSUMERS]
    seen = 0
    for entry in commands:
        directory = entry.get("directory", ".")
        source = os.path.join(directory, entry["file"])
        if not any(inside(source, d) for d in consumer_dirs):
            continue
        seen += 1
        for d in include_dirs(entry, directory):
            if inside(d, library_sources):
                faults.append(f"{os.path.relpath(source, root)}: compiled with the include path {d}, "
                              "inside the library's sources")
    return seen


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    root, commands_path = sys.argv[1], sys.argv[2]
    faults = []
    scan_sources(root, faults)
    with open(commands_path, encoding="utf-8") as f:
        seen = scan_compile_commands(root, json.load(f), faults)
    if seen == 0:
        faults.append(f"{commands_path} compiles no consumer source: nothing to check")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} place(s) where a consumer reaches past include/")
        return 1
    print(f"{seen} consumer sources compiled on the public headers alone, no Vdata call")
    return 0


if __name__ == "__main__":
    sys.exit(main())
