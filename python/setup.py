"""Builds the velloris Python package from the source tree.

The version is the project's: the driver's number in driver/version.h ("0.02"), carried as
0.2.0 the way the top-level CMakeLists.txt carries it. It goes into the
package's _config.py together with the library's place: none here, since a package installed
with pip finds libvelloris.so.0 through VELLORIS_LIBRARY or the Debian package's path.
"""
import os
import re

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))


def project_version():
    with open(os.path.join(HERE, "..", "driver", "version.h"), encoding="utf-8") as f:
        match = re.search(r'^#define VELLORIS_VERSION_NUMBER "([0-9]+)\.([0-9]+)"$', f.read(),
                          re.MULTILINE)
    if match is None:
        raise RuntimeError("no VELLORIS_VERSION_NUMBER major.minor in ../driver/version.h")
    return f"{int(match.group(1))}.{int(match.group(2))}.0"


class BuildWithConfig(build_py):
    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "velloris", "_config.py")
        with open(target, "w", encoding="utf-8") as f:
            f.write("# Written by setup.py; the source tree has no copy.\n"
                    f'VERSION = "{project_version()}"\n'
                    "LIBRARY_DIR = None\n")


setup(version=project_version(), cmdclass={"build_py": BuildWithConfig})
