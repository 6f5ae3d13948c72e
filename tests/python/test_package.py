"""The package as a user meets it: version, raw ufuncs, help texts and the
type stubs that editors read."""
import ast
import inspect
import pathlib
import re
import runpy

import numpy as np

import kavu

SOURCE = pathlib.Path(__file__).resolve().parents[2]
STUB = pathlib.Path(kavu.__file__).with_name("__init__.pyi")


def test_version_is_the_library_version():
    header = (SOURCE / "include" / "kavu.h").read_text()
    stated = ".".join(re.search(r"#define KAVU_VERSION_%s ([0-9]+)" % part, header).group(1)
                      for part in ("MAJOR", "MINOR", "PATCH"))
    assert kavu.__version__ == stated
    assert pathlib.Path(kavu._core.library_path()).name == "libkavu.so." + kavu.__version__.split(".")[0]


def test_raw_ufuncs():
    names = {"daysInYear", "daysInMonth", "getCalDay", "getJulianDay", "julday", "caldat",
             "tmtojul", "jultotm", "itojul", "jultoi", "tconv", "obliq", "gmha", "gmhadot",
             "sunpos", "eanom", "ctogd", "ctogd_partials", "ctotc", "ctotc_partials", "locate"}
    assert names <= set(kavu.ufunc.__all__)
    assert all(isinstance(getattr(kavu.ufunc, n), np.ufunc) for n in kavu.ufunc.__all__)
    assert kavu.ufunc.locate.signature == "(6),(3),(2)->(3),()"
    assert kavu.ufunc.julday.types == ["iii->i", "lll->i"]
    # A raw ufunc is an ordinary ufunc: where= leaves the other elements.
    out = np.full(3, -7, np.intc)
    kavu.ufunc.daysInYear(np.array([2000, 2001, 2004], np.intc), out=out,
                          where=[True, False, True])
    assert list(out) == [366, -7, 366]


def test_help_reads_like_the_header():
    for name in kavu.__all__:
        obj = getattr(kavu, name)
        if not callable(obj) or isinstance(obj, type):
            continue
        doc = inspect.getdoc(obj)
        assert doc and doc.startswith(name + "("), name
        assert "Parameters" in doc and ("Returns" in doc or name == "tcset"), name
    assert "metres" in kavu.ctogd.__doc__ and "[-pi, pi)" in kavu.ctogd.__doc__
    assert "1000 passes" in kavu.ctogd_partials.__doc__


def test_stubs_match_the_functions():
    tree = ast.parse(STUB.read_text())
    stubbed = {node.name: node for node in tree.body
               if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    public = {n for n in kavu.__all__ if n not in ("__version__", "ufunc")}
    assert public <= set(stubbed), public - set(stubbed)
    for name in public:
        obj, node = getattr(kavu, name), stubbed[name]
        if isinstance(node, ast.ClassDef):
            continue
        runtime = list(inspect.signature(obj).parameters)
        declared = [a.arg for a in node.args.args + node.args.kwonlyargs]
        assert runtime == declared, name


def test_every_row_of_the_binding_table_is_bound():
    # The table python/bindings.py that the build generated the package from
    # (its coverage of the library's exports is the test
    # python_binding_coverage).
    table = runpy.run_path(str(SOURCE / "python" / "bindings.py"))
    header = (SOURCE / "include" / "kavu.h").read_text()
    for row in table["FUNCTIONS"]:
        name = row["sig"].split("(")[0]
        assert name in kavu.__all__ and callable(getattr(kavu, name)), name
        raw = row.get("raw", row["sig"]).split("(")[0]
        if "call" in row or "loop" in row:
            assert isinstance(getattr(kavu.ufunc, raw), np.ufunc), raw
        # The docstring carries the comment above the C function in kavu.h.
        for c in row["c"][:1]:
            first = re.search(rf"/\*\n \* ({c} - [^\n]*)\n", header)
            assert first and first.group(1) in inspect.getdoc(getattr(kavu, name)), name
    for c, (where, source) in table["HANDWRITTEN"].items():
        obj = kavu
        for part in where.split(".")[1:]:
            obj = getattr(obj, part)
        assert callable(obj), (c, where)
