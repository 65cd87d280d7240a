"""Builds the velloris Python package from the source tree.

The version is the project's, from lib/common/package_version.h as the top-level CMakeLists.txt
takes it (the driver's own text stays "Version 0.02"). It goes into the package's _config.py
together with the library's place.

It builds from the source tree (the folder above this one has the project's CMakeLists.txt
and common/package_version.h) or from an sdist, which carries the part of that tree the library
is built from in project/: it builds libvelloris.so.0 with CMake (Release, the library alone)
and puts it into the package, which then needs no Debian package, and it compiles the extension
velloris._velloris (velloris/_velloris.c, against the headers of Python, numpy and the C
interface) for the interpreter that runs it: the wheel is a platform wheel. An editable install
(pip install -e) puts the library and _config.py beside the sources in velloris/, where the
extension is built too. A copy of this folder alone has no version to read and does not build.
"""
import os
import re
import shutil
import subprocess
import tempfile

import numpy
from setuptools import Extension, setup
from setuptools.command.build_py import build_py
from setuptools.command.sdist import sdist

HERE = os.path.dirname(os.path.abspath(__file__))
# What an sdist carries of the source tree: what CMake configures and builds the library from.
PROJECT_PARTS = ["CMakeLists.txt", "LICENSE", "lib", "cmake", os.path.join("python", "velloris-dask.1"),
                 os.path.join("python", "velloris", "_velloris.c")]
ROOT = (os.path.join(HERE, "project") if os.path.isdir(os.path.join(HERE, "project"))
        else os.path.dirname(HERE))


def project_version():
    with open(os.path.join(ROOT, "lib", "common", "package_version.h"), encoding="utf-8") as f:
        match = re.search(r'^#define VELLORIS_PACKAGE_VERSION "([0-9]+\.[0-9]+\.[0-9]+)"$',
                          f.read(), re.MULTILINE)
    if match is None:
        raise RuntimeError("no VELLORIS_PACKAGE_VERSION in ../lib/common/package_version.h")
    return match.group(1)


VERSION = project_version()


def build_library(target):
    """Builds libvelloris.so.0 and the page layer's libvelloris-pages.so.0 from the source tree
    in a scratch folder and copies them into the folder of `target` (the former's path)."""
    with tempfile.TemporaryDirectory(prefix="velloris-build-") as scratch:
        configure = ["cmake", "-S", ROOT, "-B", scratch, "-DCMAKE_BUILD_TYPE=Release",
                     "-DVELLORIS_BUILD_TESTS=OFF", "-DVELLORIS_BUILD_CLI=OFF"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", scratch, "--target", "velloris", "velloris_pages"],
                       check=True, stdout=subprocess.DEVNULL)
        for name, path in (("libvelloris.so.", target),
                           ("libvelloris-pages.so.",
                            os.path.join(os.path.dirname(target), "libvelloris-pages.so.0"))):
            shutil.copyfile(os.path.join(scratch, name + VERSION), path)
            os.chmod(path, 0o755)


class BuildWithConfig(build_py):
    def run(self):
        super().run()
        # An editable install imports the sources' folder itself.
        editable = getattr(self, "editable_mode", False)
        package = os.path.join(HERE if editable else self.build_lib, "velloris")
        build_library(os.path.join(package, "libvelloris.so.0"))
        with open(os.path.join(package, "_config.py"), "w", encoding="utf-8") as f:
            f.write("# Written by setup.py; the source tree has no copy.\n"
                    f'VERSION = "{VERSION}"\n'
                    'LIBRARY_DIR = "."\n')


class SdistWithProject(sdist):
    """The sdist with the part of the source tree that the library is built from, in project/."""

    def make_release_tree(self, base_dir, files):
        # The _config.py that an editable install leaves beside the sources is that install's.
        files = [name for name in files if name != os.path.join("velloris", "_config.py")]
        super().make_release_tree(base_dir, files)
        for part in PROJECT_PARTS:
            source = os.path.join(ROOT, part)
            target = os.path.join(base_dir, "project", part)
            if os.path.isdir(source):
                shutil.copytree(source, target,
                                ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
            else:
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copy2(source, target)


# The extension opens the library with dlopen and keeps its engines in pthread keys.
extension = Extension("velloris._velloris", ["velloris/_velloris.c"],
                      include_dirs=[numpy.get_include(), os.path.join(ROOT, "lib"),
                                    os.path.join(ROOT, "lib")],
                      libraries=["dl", "pthread"])

setup(version=VERSION, cmdclass={"build_py": BuildWithConfig, "sdist": SdistWithProject},
      ext_modules=[extension])
