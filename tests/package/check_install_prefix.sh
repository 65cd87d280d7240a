#!/usr/bin/env bash
# `cmake --install --prefix DIR` gives a tree that runs where it is put: installed under a scratch
# prefix, then moved, the tool binds the libvelloris.so.0 of that tree and maps a page as the
# build tree's tool does, and the page library, loaded alone, binds the libvelloris.so.0 beside
# it. Nothing of the build tree or the loader's path helps.
#   check_install_prefix.sh CMAKE BUILD_DIR LIBDIR BINDIR SAMPLE_PNG PYTHON
set -euo pipefail
cmake=$1 build=$2 libdir=$3 bindir=$4 sample=$5 python=$6
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velloris-prefix.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
unset LD_LIBRARY_PATH
failures=0
fail() {
    echo "check_install_prefix: $*" >&2
    failures=$((failures + 1))
}

for component in runtime tool pages_runtime; do
    "$cmake" --install "$build" --prefix "$scratch/first" --component $component >/dev/null
done
mv "$scratch/first" "$scratch/moved"
prefix=$scratch/moved
tool=$prefix/$bindir/velloris

bound=$(LD_TRACE_LOADED_OBJECTS=1 "$tool" | sed -n 's/^\s*libvelloris\.so\.0 => \(.*\) (0x.*/\1/p')
[ -n "$bound" ] && [ "$(realpath "$bound")" = "$(realpath "$prefix/$libdir/libvelloris.so.0")" ] ||
    fail "the installed tool binds libvelloris.so.0 as '${bound:-not found}'"
"$tool" auto "$sample" -o "$scratch/installed" --map map.pbm -q || fail "the installed tool failed"
"$build/tool/velloris" auto "$sample" -o "$scratch/built" --map map.pbm -q
cmp -s "$scratch/installed/map.pbm" "$scratch/built/map.pbm" ||
    fail "the installed tool's map differs from the build tree's"

pages=$prefix/$libdir/libvelloris-pages.so.0
if [ -e "$pages" ]; then
    bound=$("$python" -c 'import ctypes, sys
ctypes.CDLL(sys.argv[1])
print(*sorted({line.split()[-1] for line in open("/proc/self/maps") if "libvelloris.so" in line}))' \
        "$pages") || true
    [ "$bound" = "$(realpath "$prefix/$libdir/libvelloris.so.0")" ] ||
        fail "the installed page library, loaded alone, binds '${bound:-nothing}'"
fi

[ "$failures" -eq 0 ] || exit 1
echo "check_install_prefix: the tree installed under a moved prefix runs"
