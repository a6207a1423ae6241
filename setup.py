"""Builds the Python package cridcalc with its libraries: CMake builds the
array library in a folder of its own, and the wheel carries it and the
project's shared libraries it needs beside the modules, found there through
their RUNPATH $ORIGIN, with the file layer's helper program, which the layer
finds beside itself. The metadata are in pyproject.toml; the version is
the project's, read from CMakeLists.txt.

    pip install --no-build-isolation --no-index .
    python3 -m build --no-isolation --wheel
"""
import os
import runpy
import shutil
import subprocess
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

ROOT = Path(__file__).resolve().parent
VERSION = runpy.run_path(str(ROOT / "python" / "cridcalc" / "_version.py"))["VERSION"]
# Everything the builds write, beside the developer's CMake build in build/.
BUILD_BASE = "build/pip"
(ROOT / BUILD_BASE).mkdir(parents=True, exist_ok=True)  # egg_info writes there, and wants it to exist


class BuildWithLibraries(build_py):
    """The modules, the project's version in _version.py, the headers'
    numbers in _constants.py, and the libraries and the helper that CMake
    builds, each by the name it is found by."""

    def run(self):
        super().run()
        package = Path(self.build_lib) / "cridcalc"
        (package / "_version.py").write_text(
            '"""The version of libcridcalc this package belongs to, written by the build."""\n'
            f'VERSION = "{VERSION}"\n')
        for name, built in self._built_files():
            shutil.copy(built, package / name)  # with its mode: the helper is a program
        # The headers' numbers as the build wrote them: the installed
        # package has no headers to read them from.
        shutil.copyfile(ROOT / BUILD_BASE / "cmake" / "python" / "cridcalc" / "_constants.py", package / "_constants.py")

    def _built_files(self):
        cmake_build = ROOT / BUILD_BASE / "cmake"
        jobs = str(min(os.cpu_count() or 1, 8))
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(cmake_build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DBUILD_TESTING=OFF", "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON"], check=True)
        subprocess.run(["cmake", "--build", str(cmake_build), "--target", "python_package", "-j", jobs], check=True)
        listed = (cmake_build / "python" / "wheel-libraries.txt").read_text().splitlines()
        return [line.split(" ", 1) for line in listed]


class BinaryDistribution(Distribution):
    """A wheel for this platform: it holds compiled libraries."""

    def has_ext_modules(self):
        return True


setup(
    version=VERSION,
    package_dir={"": "python"},
    packages=["cridcalc"],
    package_data={"cridcalc": ["py.typed"]},
    exclude_package_data={"cridcalc": ["_version.py.in"]},
    cmdclass={"build_py": BuildWithLibraries},
    distclass=BinaryDistribution,
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
)
