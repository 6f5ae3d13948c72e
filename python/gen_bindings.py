#!/usr/bin/python3
"""Generates the Python bindings of libkavu from their table, and checks the
table against the functions the library exports.

  gen_bindings.py SOURCE_DIR --ufuncs FILE --functions FILE --stubs FILE
  gen_bindings.py SOURCE_DIR --check

The table is SOURCE_DIR/python/bindings.py.  The first form writes the
extension's inner loops and ufunc registrations (a C++ file included by
python/src/ufuncs.cpp), the Python functions of kavu (kavu/_functions.py)
and their stubs (kavu/__init__.pyi, from python/kavu/__init__.pyi.in), with
docstrings from include/kavu.h.  The second lists every function exported
by the library (cmake/kavu.map, include/kavu.h) that the table neither binds
nor lists as deliberately unbound, and every entry of the table that names
no exported function; it exits 1 when there is one.  Standard library only:
the build runs it with the interpreter it builds for.
"""
import argparse
import os
import pathlib
import re
import runpy
import sys
import tempfile
import textwrap

ARRAY_TYPES = {"int", "f8", "i4", "i8", "M8"}
SCALAR_TYPES = {"text", "str", "float"}
# Raw ufunc argument types: NumPy type characters, and the C++ type a loop
# reads or writes.
TYPE_CHAR = {"f8": "d", "i4": "i", "i8": "q"}
CPP_TYPE = {"f8": "double", "i4": "int", "i8": "i64", "int": "int"}


class TableError(Exception):
    pass


class Arg:
    def __init__(self, name, base, core=(), unit=None, default=None):
        self.name, self.base, self.core, self.unit, self.default = name, base, core, unit, default

    @property
    def is_array(self):
        return self.base in ARRAY_TYPES

    def core_sig(self):
        return "(" + ",".join(str(n) for n in self.core) + ")"


_SIG = re.compile(r"^\s*(\w+)\((.*)\)\s*->\s*(.*?)\s*$")
_ARG = re.compile(r'\s*(\w+)\s*:\s*(\w+)(?:\[([\w,]*)\])?(?:\s*=\s*("[^"]*"|[^,]+?))?\s*(?:,|$)')


def _parse_args(text, where):
    args, pos = [], 0
    text = text.strip()
    while pos < len(text):
        m = _ARG.match(text, pos)
        if not m:
            raise TableError(f"{where}: cannot read the arguments at {text[pos:]!r}")
        name, base, bracket, default = m.groups()
        if base not in ARRAY_TYPES | SCALAR_TYPES:
            raise TableError(f"{where}: unknown type {base!r} of {name}")
        core, unit = (), None
        if bracket is not None:
            if base == "M8":
                unit = bracket
            elif base == "f8":
                core = tuple(int(n) for n in bracket.split(","))
            else:
                raise TableError(f"{where}: {name}: only f8 takes dimensions, M8 a unit")
        args.append(Arg(name, base, core, unit, default))
        pos = m.end()
    return args


def parse_sig(text, where):
    m = _SIG.match(text)
    if not m:
        raise TableError(f"{where}: {text!r} is not 'name(args) -> outputs'")
    name, ins, outs = m.groups()
    outs = [] if outs == "None" else _parse_args(outs, where)
    return name, _parse_args(ins, where), outs


class Row:
    """One row of the table, checked and with its derived parts."""

    def __init__(self, spec):
        unknown = set(spec) - {"section", "sig", "c", "raw", "call", "loop", "impl", "body", "xr",
                               "summary", "text", "args", "returns", "notes", "ufunc_doc"}
        where = spec.get("sig", "?").split("(")[0]
        if unknown:
            raise TableError(f"{where}: unknown fields {sorted(unknown)}")
        self.spec = spec
        self.name, self.ins, self.outs = parse_sig(spec["sig"], where)
        self.section = spec["section"]
        self.c = list(spec.get("c", []))
        self.summary = spec["summary"]
        self.body = spec.get("body")
        self.impl = spec.get("impl")
        self.call, self.loop = spec.get("call"), spec.get("loop")
        if self.call and self.loop:
            raise TableError(f"{where}: a row has a generated loop (call) or a hand-written one "
                             "(loop), not both")
        self.has_ufunc = bool(self.call or self.loop)
        if self.has_ufunc:
            if "raw" in spec:
                self.raw_name, self.raw_ins, self.raw_outs = parse_sig(spec["raw"], where)
            else:
                self.raw_name, self.raw_ins, self.raw_outs = self.name, self.ins, self.outs
            for a in self.raw_ins + self.raw_outs:
                if a.base not in TYPE_CHAR and a.base != "int":
                    raise TableError(f"{where}: raw argument {a.name} is {a.base}; a ufunc takes "
                                     "int, f8, i4 or i8")
            self.checked = any(a.base == "int" for a in self.raw_ins)
            if self.loop and self.checked:
                raise TableError(f"{where}: a hand-written loop takes i4 or i8, not int")
            if self.call:
                for a in self.raw_ins + self.raw_outs:
                    if a.core:
                        raise TableError(f"{where}: a generated loop takes no vectors ({a.name}); "
                                         "write the loop by hand")
                    if a.name in self.c:
                        raise TableError(f"{where}: argument {a.name} would hide the C function")
        elif not self.body:
            raise TableError(f"{where}: a row without a ufunc needs a body")
        if not self.body and not self.impl and self.spec.get("raw"):
            raise TableError(f"{where}: a raw ufunc of other arguments needs an impl or a body")
        if not self.body and any(not a.is_array for a in self.ins):
            raise TableError(f"{where}: scalar arguments need a body")
        if not (self.body or self.impl) and any(a.base == "M8" for a in self.ins + self.outs):
            raise TableError(f"{where}: datetime64 arguments need an impl or a body")
        if not self.body and any(o.base == "M8" and o.unit not in (None, "s") for o in self.outs):
            raise TableError(f"{where}: an output of variable unit needs a body")
        self.array_ins = [a for a in self.ins if a.is_array]

    # The Python-level signature for kavu._apply: "(3),()->(3)".
    def apply_sig(self):
        return (",".join(a.core_sig() for a in self.array_ins) + "->" +
                ",".join(o.core_sig() for o in self.outs))

    def raw_sig(self):
        if not any(a.core for a in self.raw_ins + self.raw_outs):
            return None
        return (",".join(a.core_sig() for a in self.raw_ins) + "->" +
                ",".join(a.core_sig() for a in self.raw_outs))


def load_table(root):
    table = runpy.run_path(str(root / "python" / "bindings.py"))
    rows = [Row(spec) for spec in table["FUNCTIONS"]]
    names = [r.name for r in rows]
    dup = {n for n in names if names.count(n) > 1}
    if dup:
        raise TableError(f"functions listed twice: {sorted(dup)}")
    raw = [r.raw_name for r in rows if r.has_ufunc]
    dup = {n for n in raw if raw.count(n) > 1}
    if dup:
        raise TableError(f"ufuncs listed twice: {sorted(dup)}")
    return rows, table["HANDWRITTEN"], table["UNBOUND"]


# ---------------------------------------------------------------------------
# The public header: declarations and the comment above each.

_DECL = re.compile(r"^KAVU_API[^(]*[ *](\w+)\(")


def header_functions(text):
    """{name: the comment above its declaration} of every KAVU_API function
    (declarations may stand between the comment and the function)."""
    lines = text.splitlines()
    found = {}
    for i, line in enumerate(lines):
        m = _DECL.match(line)
        if not m:
            continue
        end = i - 1
        while end >= 0 and not lines[end].rstrip().endswith("*/"):
            end -= 1
        start = end
        while start >= 0 and not lines[start].lstrip().startswith("/*"):
            start -= 1
        body = []
        for raw in lines[start:end + 1]:
            s = raw.strip()
            if s.startswith("/*"):
                s = s[2:].lstrip()
            elif s.startswith("*") and not s.startswith("*/"):
                s = s[2:] if s.startswith("* ") else s[1:]
            if s.endswith("*/"):
                s = s[:-2].rstrip()
            body.append(s.rstrip())
        found[m.group(1)] = "\n".join(body).strip("\n")
    return found


def map_functions(text):
    """The names of the global section of a version script."""
    m = re.search(r"global:(.*?)local:", text, re.S)
    if not m:
        raise TableError("the version script has no global: ... local: section")
    body = re.sub(r"#.*", "", m.group(1))
    return {n.strip() for n in body.split(";") if n.strip()}


# ---------------------------------------------------------------------------
# C++: inner loops and the registration table.

def _fill(a):
    return "kNaN" if a.base == "f8" else "-1"


def cpp_loop(row):
    ins, outs = row.raw_ins, row.raw_outs
    n = len(ins) + len(outs)
    fn = f"loop_{row.raw_name}"
    ptrs = ", ".join(f"*p{k} = args[{k}]" for k in range(n))
    steps = "".join(f", p{k} += steps[{k}]" for k in range(n))
    out_refs = [f"{CPP_TYPE[a.base]} &{a.name} = at<{CPP_TYPE[a.base]}>(p{len(ins) + k});"
                for k, a in enumerate(outs)]
    lines = [f"// {row.raw_name}: {row.call}"]
    if row.checked:
        lines.append("template <class T>")
    lines += [f"void {fn}(char **args, const npy_intp *dims, const npy_intp *steps, void *) {{",
              f"    char {ptrs};"]
    if row.checked:
        lines.append("    bool overflow = false;")
    lines.append(f"    for (npy_intp i = 0; i < dims[0]; ++i{steps}) {{")
    body = []
    checks = []
    for k, a in enumerate(ins):
        if a.base == "int":
            body.append(f"int {a.name};")
            checks.append(f"c_int<T>(p{k}, {a.name})")
        else:
            body.append(f"const {CPP_TYPE[a.base]} {a.name} = at<{CPP_TYPE[a.base]}>(p{k});")
    if row.checked:
        lines += ["        " + b for b in body]
        # `&` rather than `&&`: every argument is read, without a branch
        # per argument.
        lines.append(f"        if ({' & '.join(checks)}) {{")
        lines += ["            " + r for r in out_refs]
        lines.append(f"            {row.call};")
        lines.append("        } else {")
        for k, a in enumerate(outs):
            lines.append(f"            at<{CPP_TYPE[a.base]}>(p{len(ins) + k}) = {_fill(a)};")
        lines += ["            overflow = true;", "        }", "    }", "    flag_overflow(overflow);"]
    else:
        lines += ["        " + b for b in body + out_refs]
        lines += [f"        {row.call};", "    }"]
    lines.append("}")
    return "\n".join(lines)


def _c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def raw_doc(row):
    if "ufunc_doc" in row.spec:
        return row.spec["ufunc_doc"]
    what = row.c[0] if row.c else row.raw_name
    doc = (f"Raw universal function over the C function {what}; see kavu.{row.name} for the "
           "arguments.")
    if row.checked:
        doc += ("  Integer arguments are C ints or int64; an int64 outside the C int range gives "
                "-1 (NaN for a double) and sets NumPy's invalid flag.")
    return doc


def gen_cpp(rows):
    out = ["// Generated by python/gen_bindings.py from python/bindings.py; edit the table, not this.",
           "// Included by python/src/ufuncs.cpp after its helpers and hand-written loops.", ""]
    entries, widest = [], 0
    for row in (r for r in rows if r.has_ufunc):
        if row.call:
            out += [cpp_loop(row), ""]
            base = f"loop_{row.raw_name}"
        else:
            base = row.loop
        if row.checked:
            loops, ntypes = [f"{base}<int>", f"{base}<i64>"], 2
        else:
            loops, ntypes = [f"quiet<{base}>", "nullptr"], 1
        types = ""
        for variant in range(ntypes):
            for a in row.raw_ins + row.raw_outs:
                if a.base == "int":
                    types += "iq"[variant] if a in row.raw_ins else "i"
                else:
                    types += TYPE_CHAR[a.base]
        widest = max(widest, len(types))
        sig = row.raw_sig()
        entries.append(f"    {{{_c_string(row.raw_name)}, {{{loops[0]}, {loops[1]}}}, {ntypes}, "
                       f"{len(row.raw_ins)}, {len(row.raw_outs)}, {_c_string(types)}, "
                       f"{_c_string(sig) if sig else 'nullptr'},\n     {_c_string(raw_doc(row))}}},")
    out += ["constexpr std::size_t kMaxTypes = %d;" % widest, "",
            "const UfuncDef kUfuncs[] = {", *entries, "};", ""]
    return "\n".join(out)


# ---------------------------------------------------------------------------
# Python: the functions of kavu with their docstrings.

def _param_type(a):
    if a.base == "int":
        return "int array_like"
    if a.base == "f8":
        return "float array_like" + (f" [..., {', '.join(map(str, a.core))}]" if a.core else "")
    if a.base == "M8":
        return "datetime64 array_like"
    return {"text": "str", "str": "str", "float": "float"}[a.base]


def _return_type(a):
    if a.base == "int":
        return "int (intc) array"
    if a.base == "f8":
        return "float64 array" + (f" [..., {', '.join(map(str, a.core))}]" if a.core else "")
    return f"datetime64[{a.unit}] array"


def _shown(a):
    return a.name + (f" [..., {', '.join(map(str, a.core))}]" if a.core else "")


def _wrap(text, indent):
    """Paragraphs (blank-line separated) filled at 76 columns, two spaces
    after a full stop as in the header."""
    paragraphs = [p for p in re.split(r"\n\s*\n", textwrap.dedent(text).strip()) if p.strip()]
    wrapper = textwrap.TextWrapper(width=76, initial_indent=indent, subsequent_indent=indent,
                                   fix_sentence_endings=True, break_long_words=False,
                                   break_on_hyphens=False)
    return "\n\n".join(wrapper.fill(re.sub(r"[ \t]*\n[ \t]*", " ", p.strip()))
                       for p in paragraphs)


def _entries(args, described, typeof):
    """numpydoc entries; consecutive arguments of one type without a
    description share an entry."""
    lines, group = [], []

    def flush():
        if group:
            kind = typeof(group[0])
            if len(group) > 1 and kind.endswith("array"):
                kind += "s"
            lines.append(f"{', '.join(a.name for a in group)} : {kind}")
            group.clear()

    for a in args:
        if a.name in described:
            flush()
            lines.append(f"{a.name} : {typeof(a)}")
            lines.append(_wrap(described[a.name], "    "))
        else:
            if group and typeof(group[0]) != typeof(a):
                flush()
            group.append(a)
    flush()
    return lines


def docstring(row, header):
    spec = row.spec
    params = ", ".join(a.name + (f"={a.default}" if a.default else "") for a in row.ins)
    if not row.outs:
        first = f"{row.name}({params}): {row.summary}"
    elif len(row.outs) == 1:
        first = f"{row.name}({params}) -> {_shown(row.outs[0])}: {row.summary}"
    else:
        first = f"{row.name}({params}) -> ({', '.join(_shown(o) for o in row.outs)}): {row.summary}"
    parts = [first]
    if len(first) > 79:
        # The results on the first line, the summary as a paragraph of its own.
        parts = [first[:len(first) - len(row.summary) - 2] + ".",
                 row.summary[0].upper() + row.summary[1:]]
    if spec.get("text"):
        parts.append(_wrap(spec["text"], ""))
    described = spec.get("args", {})
    unknown = set(described) - {a.name for a in row.ins}
    unknown |= set(spec.get("returns", {})) - {o.name for o in row.outs}
    if unknown:
        raise TableError(f"{row.name}: descriptions of no argument: {sorted(unknown)}")
    parts.append("\n".join(["Parameters", "----------", *_entries(row.ins, described, _param_type)]))
    if row.outs:
        parts.append("\n".join(["Returns", "-------",
                                *_entries(row.outs, spec.get("returns", {}), _return_type)]))
    notes = []
    if spec.get("notes"):
        notes.append(_wrap(spec["notes"], ""))
    if row.c:
        if row.c[0] not in header:
            raise TableError(f"{row.name}: {row.c[0]} is not declared in kavu.h")
        also = ""
        if len(row.c) > 1:
            also = " (and " + ", ".join(row.c[1:]) + " where elements share their parameters)"
        how = ", element by element" if row.has_ufunc else ""
        notes.append(_wrap(f"Wraps the C function {row.c[0]} of libkavu{also}{how}.  Its "
                           "description in kavu.h::", ""))
        notes.append(textwrap.indent(header[row.c[0]], "    "))
    if notes:
        parts.append("\n".join(["Notes", "-----", "\n\n".join(notes)]))
    text = "\n\n".join(parts)
    if '"""' in text:
        raise TableError(f"{row.name}: a docstring cannot hold three quotes")
    return textwrap.indent(text.replace("\\", "\\\\"), "    ").lstrip()


_OUT_DTYPE = {"int": "_INT", "f8": "np.float64"}


def gen_python(rows, header):
    out = ['"""The numerical functions of libkavu over arrays.',
           "",
           "Each function calls one universal function of kavu.ufunc, whose inner loop",
           "calls the C function once per element: every element's result has the C",
           "function's bits.  Arguments broadcast against each other as in any NumPy",
           "ufunc; a vector argument ([..., 3]) broadcasts over its leading axes.",
           "`out=` takes NumPy arrays of the result's shape and dtype (a tuple when",
           "there are several results).  xarray objects and Dask arrays go in and come",
           "out as their own type (see kavu._apply).",
           "",
           "Integer arguments are C ints: any integer array is accepted, and a value a",
           "C int cannot hold raises OverflowError instead of wrapping.",
           "",
           "Generated by python/gen_bindings.py from python/bindings.py and",
           "include/kavu.h; the functions whose binding is more than a ufunc call are",
           "completed in kavu._special.",
           '"""',
           "import types",
           "",
           "import numpy as np",
           "",
           "from . import _apply, _core, _special",
           "",
           "_u = types.SimpleNamespace(**_core.ufuncs)",
           "_INT = np.intc",
           "",
           "",
           "def _kw(out):",
           '    return {} if out is None else {"out": out}']
    # Top-level blocks, two blank lines apart.
    blocks, section = [], None
    for row in rows:
        block = []
        if row.section != section:
            section = row.section
            block += ["# " + "=" * 70, f"# {section}", "# " + "=" * 70, ""]
        params = ", ".join(a.name + (f"={a.default}" if a.default else "") for a in row.ins)
        tail = ", *, out=None" if row.outs else ""
        block += [f"def {row.name}({params}{tail}):", f'    """{docstring(row, header)}', '    """']
        names = [a.name for a in row.ins]
        if row.body:
            call = ", ".join(names + (["out=out"] if row.outs else []))
            block.append(f"    return _special.{row.body}({call})")
            blocks.append("\n".join(block))
            continue
        arrays = _tuple(a.name for a in row.array_ins)
        dtypes = _tuple(f'"datetime64[{o.unit}]"' if o.base == "M8" else _OUT_DTYPE[o.base]
                        for o in row.outs)
        xr = row.spec.get("xr", {})
        dims = _tuple(_tuple(_dim(d) for d in xr[o.name]) if o.name in xr
                      else _tuple([_dim(o.name)] * len(o.core)) for o in row.outs)
        impl = f"_special.{row.impl}" if row.impl else f"_{row.name}"
        block.append(_call(f"    return _apply.apply({impl}, ",
                           [arrays, f'"{row.apply_sig()}"', dtypes, dims, "out"]))
        blocks.append("\n".join(block))
        if not row.impl:
            inner = ", ".join(names)
            if any(a.base == "int" for a in row.ins):
                body = _call(f"    return _apply.call_int(", [
                    f"_u.{row.raw_name}", f'"{row.name}"', _tuple(f'"{n}"' for n in names),
                    _tuple(names), "out"])
            else:
                body = f"    return _u.{row.raw_name}({inner}, **_kw(out))"
            blocks.append(f"def _{row.name}({inner}, out=None):\n{body}")
    blocks.append("__all__ = [\n" + "".join(f'    "{row.name}",\n' for row in rows) + "]")
    return "\n".join(out) + "\n\n\n" + "\n\n\n".join(blocks) + "\n"


def _tuple(items):
    items = list(items)
    return "(" + ", ".join(items) + ("," if len(items) == 1 else "") + ")"


def _dim(d):
    return str(d) if isinstance(d, int) else f'"{d}"'


def _call(head, args, width=99):
    """head + args + ")", continued under the first argument when long."""
    line = head + ", ".join(args) + ")"
    if len(line) <= width:
        return line
    lines, current = [], head
    for k, a in enumerate(args):
        piece = a + (", " if k < len(args) - 1 else ")")
        if len(current) + len(piece.rstrip()) > width and current.strip() != head.strip():
            lines.append(current.rstrip())
            current = " " * len(head)
        current += piece
    return "\n".join(lines + [current])


# ---------------------------------------------------------------------------
# Stubs.

def _stub_param(a):
    if a.is_array:
        ann = "ArrayLike"
    else:
        ann = {"text": "str | bytes", "str": "str", "float": "float"}[a.base]
    return f"{a.name}: {ann}" + (" = ..." if a.default else "")


def _stub_result(o):
    return "_I" if o.base == "int" else "_F" if o.base == "f8" else "_T"


def gen_stubs(rows, template):
    lines, section = [], None
    for row in rows:
        if row.section != section:
            if section is not None:
                lines.append("")
            section = row.section
            lines.append(f"# {section}")
        params = [_stub_param(a) for a in row.ins]
        if row.outs:
            params += ["*", "out: _Out = ..."]
            results = [_stub_result(o) for o in row.outs]
            ret = results[0] if len(results) == 1 else f"tuple[{', '.join(results)}]"
        else:
            ret = "None"
        # Broken between arguments, continued under the first one.
        pieces = [p + "," for p in params[:-1]] + [f"{params[-1] if params else ''}) -> {ret}: ..."]
        head = f"def {row.name}("
        current, out = head, []
        for piece in pieces:
            if current != head and len(current) + 1 + len(piece) > 99:
                out.append(current)
                current = " " * len(head) + piece
            else:
                current += ("" if current == head else " ") + piece
        lines.append("\n".join(out + [current]))
    marker = "# @FUNCTIONS@"
    if template.count(marker) != 1:
        raise TableError(f"the stub template must hold {marker} once")
    return template.replace(marker, "\n".join(lines))


# ---------------------------------------------------------------------------

def write(path, text):
    """path whole, or not at all (a temporary beside it, then renamed)."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", dir=path.parent)
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def check(root, rows, handwritten, unbound):
    """The problems of the table against the library's exports, one line each."""
    header_text = (root / "include" / "kavu.h").read_text()
    exported = set(header_functions(header_text)) | map_functions((root / "cmake" / "kavu.map").read_text())
    sources = {p: p.read_text() for p in sorted((root / "python" / "src").glob("*.cpp"))}
    problems = []
    bound = {}
    for row in rows:
        for c in row.c:
            bound.setdefault(c, row.name)
    for name in sorted(exported):
        if name not in bound and name not in handwritten and name not in unbound:
            problems.append(f"{name}: exported by libkavu but bound by no row of python/bindings.py "
                            "(FUNCTIONS, HANDWRITTEN) and not in its UNBOUND list with a reason")
    for kind, names in (("a row", bound), ("HANDWRITTEN", handwritten), ("UNBOUND", unbound)):
        for name in sorted(names):
            if name not in exported:
                problems.append(f"{name}: in {kind} of python/bindings.py but not exported by libkavu")
    for name in sorted(set(unbound) & (set(bound) | set(handwritten))):
        problems.append(f"{name}: in UNBOUND of python/bindings.py but bound")
    for name in sorted(set(bound) & set(handwritten)):
        problems.append(f"{name}: bound by a row and in HANDWRITTEN of python/bindings.py")
    for name, reason in sorted(unbound.items()):
        if not str(reason).strip():
            problems.append(f"{name}: in UNBOUND of python/bindings.py without a reason")
    calls = lambda name, text: re.search(rf"\b{re.escape(name)}\s*\(", text) is not None
    for name, (obj, source) in sorted(handwritten.items()):
        path = root / source
        if not path.is_file() or not calls(name, path.read_text()):
            problems.append(f"{name}: HANDWRITTEN names {source} as its binding, which does not call it")
    for row in rows:
        for c in row.c:
            if not (row.call and calls(c, row.call)) and not any(calls(c, t) for t in sources.values()):
                problems.append(f"{c}: the row {row.name} binds it, but neither its call nor "
                                "python/src calls it")
    return problems, len(exported), len(bound), len(handwritten), len(unbound)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("source_dir", type=pathlib.Path)
    parser.add_argument("--check", action="store_true",
                        help="check the table against the exported functions")
    parser.add_argument("--ufuncs", help="the C++ file of loops and registrations to write")
    parser.add_argument("--functions", help="the Python module to write")
    parser.add_argument("--stubs", help="the type stubs to write")
    opts = parser.parse_args(argv)
    root = opts.source_dir.resolve()
    try:
        rows, handwritten, unbound = load_table(root)
        if opts.check:
            problems, n, nrows, nhand, nunbound = check(root, rows, handwritten, unbound)
            for line in problems:
                print(line)
            if problems:
                print(f"{len(problems)} problem(s): every exported function needs a binding in "
                      "python/bindings.py or an UNBOUND entry saying why it has none")
                return 1
            print(f"{n} exported functions: {nrows} bound by rows, {nhand} by hand-written code, "
                  f"{nunbound} deliberately unbound")
            return 0
        if not (opts.ufuncs and opts.functions and opts.stubs):
            parser.error("give --check, or all of --ufuncs, --functions and --stubs")
        header = header_functions((root / "include" / "kavu.h").read_text())
        template = (root / "python" / "kavu" / "__init__.pyi.in").read_text()
        outputs = {opts.ufuncs: gen_cpp(rows), opts.functions: gen_python(rows, header),
                   opts.stubs: gen_stubs(rows, template)}
    except TableError as e:
        print(f"python/bindings.py: {e}", file=sys.stderr)
        return 1
    for path, text in outputs.items():
        write(path, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
