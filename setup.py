"""Build step of the Python package: the project's CMake builds libkavu and
the extension kavu._core (tools, tests and benchmarks off), and the shared
libraries of the built package (the extension, libkavu.so.1 and, when it is
built, libkavu_l1b) go into the wheel beside the modules.  The version is
the library's, read from the top-level CMakeLists.txt.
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


def library_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(kavu VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DKAVU_BUILD_TESTS=OFF", "-DKAVU_BUILD_TOOLS=OFF",
                        "-DKAVU_BUILD_BENCH=OFF", "-DKAVU_BUILD_PYTHON=ON",
                        f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 1, 6))
        subprocess.run(["cmake", "--build", str(build), "-j", jobs, "--target", "kavu_python"],
                       check=True)
        built = build / "python" / "kavu"
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built / target.name, target)
        for lib in built.glob("lib*.so*"):
            shutil.copy2(lib, target.parent / lib.name)


setup(
    version=library_version(),
    ext_modules=[Extension("kavu._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Out of the way of the CMake build directory build/.
    options={"build": {"build_base": "build-pip"}},
)
