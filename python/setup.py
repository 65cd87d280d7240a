"""Builds the velloris Python package from the source tree.

The version is the project's, read from the top-level CMakeLists.txt, and goes into the
package's _config.py together with the library's place: none here, since a package installed
with pip finds libvelloris.so.0 through VELLORIS_LIBRARY or the Debian package's path.
"""
import os
import re

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))


def project_version():
    with open(os.path.join(HERE, "..", "CMakeLists.txt"), encoding="utf-8") as f:
        match = re.search(r"^project\(\s*velloris\s+VERSION\s+([0-9.]+)", f.read(), re.MULTILINE)
    if match is None:
        raise RuntimeError("no project(velloris VERSION ...) in ../CMakeLists.txt")
    return match.group(1)


class BuildWithConfig(build_py):
    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "velloris", "_config.py")
        with open(target, "w", encoding="utf-8") as f:
            f.write("# Written by setup.py; the source tree has no copy.\n"
                    f'VERSION = "{project_version()}"\n'
                    "LIBRARY_DIR = None\n")


setup(version=project_version(), cmdclass={"build_py": BuildWithConfig})
