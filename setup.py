"""Builds kolt._kolt with the project's CMake build and packages it with python/kolt.

The version is the CMake project's. CMAKE_BUILD_PARALLEL_LEVEL sets the build
jobs (default: all cores); KOLT_CMAKE_ARGS adds configure options.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(kolt VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        out_dir = Path(self.build_temp).resolve() / "module"
        build_dir = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DKOLT_BUILD_TESTS=OFF", "-DKOLT_BUILD_BENCHMARKS=OFF",
            "-DKOLT_BUILD_OCTAVE=OFF", "-DKOLT_BUILD_MATLAB=OFF", "-DKOLT_BUILD_PYTHON=ON",
            # A missing pybind11 or Python headers stop the configure step with the
            # packages to install, not the build step with a missing target.
            "-DKOLT_REQUIRE_PYTHON=ON",
            # The interpreter pip runs in, so the module's ABI tag is its own.
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-DKOLT_PYTHON_OUTPUT_DIR={out_dir}",
        ]
        if not shutil.which("cmake"):
            raise RuntimeError("kolt: building the Python module needs the Debian package cmake; "
                               "install it and the others with: bash scripts/install-packages.sh build python")
        if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("KOLT_CMAKE_ARGS", ""))
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        if subprocess.call(configure) != 0:
            sys.exit("kolt: CMake could not configure the Python module's build; the lines above say why")
        subprocess.check_call(["cmake", "--build", str(build_dir), "--target", "_kolt", "-j", jobs])
        built = out_dir / target.name
        if not built.exists():
            raise RuntimeError(f"kolt: the CMake build did not make {built}")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=project_version(),
    package_dir={"": "python"},
    packages=["kolt"],
    package_data={"kolt": ["*.pyi", "py.typed"]},
    ext_modules=[Extension("kolt._kolt", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
