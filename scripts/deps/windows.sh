#!/usr/bin/env bash
# Wine runs the 32-bit Windows programs with wine32, an i386 package: enable that architecture
# before the packages are installed (install-deps then refreshes the package lists).
set -euo pipefail
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
