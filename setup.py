"""Build step of the Python package: the project's CMake builds libkavu and
the extension kavu._core (tools, tests and benchmarks off), and the shared
libraries of the built package (the extension, libkavu.so.1 and, when it is
built, libkavu_l1b) go into the wheel beside the modules, with the modules
the build generates from python/bindings.py.  The version is the library's,
read from the public header (include/kavu.h).
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
# What python/gen_bindings.py writes into the built package (not sources
# build_py could copy).
GENERATED = ("_functions.py", "__init__.pyi")


def library_version():
    # The version is stated once, in the public header; CMake reads it there too.
    text = (ROOT / "include" / "kavu.h").read_text()
    return ".".join(re.search(r"#define KAVU_VERSION_%s ([0-9]+)" % part, text).group(1)
                    for part in ("MAJOR", "MINOR", "PATCH"))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        temp = pathlib.Path(self.build_temp).resolve()
        build, stage = temp / "cmake", temp / "stage"
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DKAVU_BUILD_TESTS=OFF", "-DKAVU_BUILD_TOOLS=OFF",
                        "-DKAVU_BUILD_BENCH=OFF", "-DKAVU_BUILD_PYTHON=ON",
                        "-DKAVU_PYTHON_INSTALL_DIR=site",
                        f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 1, 6))
        subprocess.run(["cmake", "--build", str(build), "-j", jobs, "--target", "kavu_python"],
                       check=True)
        # The package as cmake --install lays it out (run paths $ORIGIN).
        shutil.rmtree(stage, ignore_errors=True)
        subprocess.run(["cmake", "--install", str(build), "--component", "python", "--prefix",
                        str(stage)], check=True, stdout=subprocess.DEVNULL)
        installed = stage / "site" / "kavu"
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(installed / target.name, target)
        for name in GENERATED:
            shutil.copyfile(installed / name, target.parent / name)
        # Each library once, under its soname (the name the loader asks for).
        for lib in installed.iterdir():
            if re.fullmatch(r"lib\w+\.so\.\d+", lib.name):
                shutil.copyfile(lib.resolve(), target.parent / lib.name)


setup(
    version=library_version(),
    ext_modules=[Extension("kavu._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Out of the way of the CMake build directory build/.
    options={"build": {"build_base": "build-pip"}},
)
