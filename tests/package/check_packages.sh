#!/usr/bin/env bash
# Checks the Debian packages in build/package/ from outside the build tree: unpacks them with
# dpkg-deb -x into a scratch folder (nothing is installed on this machine), checks the layout,
# builds a consumer there through pkg-config and another through find_package, and a C99 consumer
# of the C interface both ways, runs them on fixture images beside the build tree's library and
# tool, builds the C99 host of the page layer both ways and has it match the build tree's tool on
# PNG pages, and runs the Python module's tests against the unpacked module and against one installed
# by pip from ./python, which carries a library of its own.
#   tests/package/check_packages.sh [BUILD_DIR]   (default build/package)
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
build=$(realpath "${1:-build/package}")
python=/usr/bin/python3
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg --print-architecture)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
major=${version%%.*}
# The file name of the Python module's extension ends as the interpreter's do.
extension_suffix=$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')

scratch=$(mktemp -d "${TMPDIR:-/tmp}/velloris-packages.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
libdir=$root/usr/lib/$triplet
failures=0
fail() {
    echo "check_packages: $*" >&2
    failures=$((failures + 1))
}

# ---- The packages and what they hold ------------------------------------------------------------
declare -A expected_files=(
    [libvelloris$major]="usr/lib/$triplet/libvelloris.so.$version usr/lib/$triplet/libvelloris.so.$major"
    [libvelloris-dev]="usr/include/velloris.h usr/include/velloris_engine.h
        usr/lib/$triplet/libvelloris.so
        usr/lib/$triplet/cmake/velloris/velloris-config.cmake
        usr/lib/$triplet/cmake/velloris/velloris-config-version.cmake
        usr/lib/$triplet/pkgconfig/velloris.pc"
    [libvelloris-pages$major]="usr/lib/$triplet/libvelloris-pages.so.$version
        usr/lib/$triplet/libvelloris-pages.so.$major"
    [libvelloris-pages-dev]="usr/include/velloris_pages.h usr/lib/$triplet/libvelloris-pages.so
        usr/lib/$triplet/cmake/velloris/velloris-pages.cmake
        usr/lib/$triplet/pkgconfig/velloris-pages.pc"
    [velloris]="usr/bin/velloris usr/share/man/man1/velloris.1.gz"
    [python3-velloris]="usr/lib/python3/dist-packages/velloris/__init__.py
        usr/lib/python3/dist-packages/velloris/_config.py
        usr/lib/python3/dist-packages/velloris/dask_runner.py
        usr/lib/python3/dist-packages/velloris/_pages.py
        usr/lib/python3/dist-packages/velloris/_velloris$extension_suffix
        usr/lib/python3/dist-packages/velloris/_velloris.pyi
        usr/lib/python3/dist-packages/velloris/py.typed
        usr/lib/python3/dist-packages/velloris-$version.dist-info/METADATA
        usr/lib/python3/dist-packages/velloris-$version.dist-info/entry_points.txt
        usr/bin/velloris-dask usr/share/man/man1/velloris-dask.1.gz"
)
for package in "${!expected_files[@]}"; do
    deb=$build/${package}_${version}_${arch}.deb
    if [ ! -f "$deb" ]; then
        fail "missing $deb"
        continue
    fi
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$package: not $arch"
    listing=$(dpkg-deb -c "$deb")
    for file in ${expected_files[$package]} usr/share/doc/$package/copyright \
                usr/share/doc/$package/changelog.gz; do
        grep -q " \./$file\( \|$\)" <<<"$listing" || fail "$package: no /$file"
    done
    dpkg-deb -x "$deb" "$root"
done
[ "$failures" -eq 0 ] || exit 1

# Each package's copyright file states the licence of LICENSE: its copyright line, the MIT
# licence by Debian's name Expat (SPDX MIT), and its permission text as the stand-alone licence
# paragraph (lines indented one space, empty lines as " .").
holder=$(sed -n 's/^Copyright (c) //p' LICENSE)
permission=$(sed -n '/^Permission /,$p' LICENSE)
[ -n "$holder" ] && [ -n "$permission" ] || fail "LICENSE has no copyright line or permission text"
for package in "${!expected_files[@]}"; do
    copyright=$root/usr/share/doc/$package/copyright
    [ "$(grep -c '^License: Expat$' "$copyright")" -eq 2 ] ||
        fail "$package: the copyright file does not give the files and the text of Expat"
    grep -qx "Copyright: $holder" "$copyright" || fail "$package: the copyright file lacks $holder"
    grep -q 'SPDX identifier MIT' "$copyright" || fail "$package: the copyright file lacks SPDX MIT"
    paragraph=$(awk '/^License: Expat$/ { seen++; next } seen == 2' "$copyright")
    if grep -qvE '^ (\.|[^ ].*)$' <<<"$paragraph"; then
        fail "$package: the licence paragraph has lines that are not indented text or ' .'"
    fi
    [ "$(sed -e 's/^ \.$//' -e 's/^ //' <<<"$paragraph")" = "$permission" ] ||
        fail "$package: the copyright file's licence text is not LICENSE's"
done

depends() { dpkg-deb -f "$build/${1}_${version}_${arch}.deb" Depends; }
grep -q 'libc6 (>= ' <<<"$(depends "libvelloris$major")" ||
    fail "libvelloris$major: Depends lacks libc6 from the library's own needs: $(depends "libvelloris$major")"
for package in libvelloris-dev velloris python3-velloris libvelloris-pages$major; do
    grep -qF "libvelloris$major (= $version)" <<<"$(depends $package)" ||
        fail "$package: Depends lacks libvelloris$major (= $version): $(depends $package)"
done
# The page layer is apart: the driver's packages need no image library and no page package, the
# page library's package has its image libraries from its own needs, and the module binds it.
for package in libvelloris$major libvelloris-dev; do
    if grep -qE 'lept|png|tiff|gif|velloris-pages' <<<"$(depends $package)"; then
        fail "$package: Depends names the page layer or an image library: $(depends $package)"
    fi
done
for needed in 'libc6 (>= ' liblept libpng libtiff libgif; do
    grep -qF "$needed" <<<"$(depends "libvelloris-pages$major")" ||
        fail "libvelloris-pages$major: Depends lacks $needed: $(depends "libvelloris-pages$major")"
done
for package in libvelloris-pages-dev python3-velloris; do
    grep -qF "libvelloris-pages$major (= $version)" <<<"$(depends $package)" ||
        fail "$package: Depends lacks libvelloris-pages$major (= $version): $(depends $package)"
done
grep -qF "libvelloris-dev (= $version)" <<<"$(depends libvelloris-pages-dev)" ||
    fail "libvelloris-pages-dev: Depends lacks libvelloris-dev (= $version): $(depends libvelloris-pages-dev)"
grep -q 'libpng' <<<"$(depends velloris)" || fail "velloris: Depends lacks libpng: $(depends velloris)"
# The module's extension is built for one minor version of Python.
python_minor=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
grep -qF "python3 (>= $python_minor~)" <<<"$(depends python3-velloris)" ||
    fail "python3-velloris: Depends lacks python3 (>= $python_minor~): $(depends python3-velloris)"

# The library: real name, SONAME, links, exactly the thirteen exports and the C interface, no
# search path baked in.
library=$libdir/libvelloris.so.$version
soname=$(readelf -d "$library" | sed -nE 's/.*\(SONAME\).*\[(.*)\]/\1/p')
[ "$soname" = "libvelloris.so.$major" ] || fail "SONAME is '$soname'"
[ "$(readlink "$libdir/libvelloris.so.$major")" = "libvelloris.so.$version" ] ||
    fail "libvelloris.so.$major does not name libvelloris.so.$version"
[ "$(readlink "$libdir/libvelloris.so")" = "libvelloris.so.$major" ] ||
    fail "libvelloris.so does not name libvelloris.so.$major"
diff <(nm -D --defined-only "$library" | awk '{print $3}' | sort) \
     <(grep -v '^#' tests/exports/expected_symbols.txt | sort) ||
    fail "the unpacked library's exports differ from tests/exports/expected_symbols.txt"
dpkg-deb -e "$build/libvelloris${major}_${version}_${arch}.deb" "$scratch/control"
diff <(nm -D --defined-only "$library" | awk '{print $3 "@Base"}' | sort) \
     <(sed -n 's/^ \([^ ]*@Base\) .*/\1/p' "$scratch/control/symbols" | sort) ||
    fail "the symbols file of libvelloris$major does not list the library's exports"
# The thirteen have been there since the first package, the C interface since 0.3.0.
grep -q '^ _Z13AutoThresholdPA256_iPi@Base 0\.2\.0$' "$scratch/control/symbols" ||
    fail "the symbols file does not date the thirteen from 0.2.0"
grep -q '^ velloris_engine_new@Base 0\.3\.0$' "$scratch/control/symbols" ||
    fail "the symbols file does not date the C interface from 0.3.0"
if readelf -d "$library" | grep -qE '\(NEEDED\).*\[lib(lept|png|tiff|gif|velloris-pages)'; then
    fail "the unpacked driver library needs the page layer or an image library"
fi

# The page library: real name, SONAME, links, exactly the names of its version script, a symbols
# file of them.
pages_library=$libdir/libvelloris-pages.so.$version
soname=$(readelf -d "$pages_library" | sed -nE 's/.*\(SONAME\).*\[(.*)\]/\1/p')
[ "$soname" = "libvelloris-pages.so.$major" ] || fail "the page library's SONAME is '$soname'"
[ "$(readlink "$libdir/libvelloris-pages.so.$major")" = "libvelloris-pages.so.$version" ] ||
    fail "libvelloris-pages.so.$major does not name libvelloris-pages.so.$version"
[ "$(readlink "$libdir/libvelloris-pages.so")" = "libvelloris-pages.so.$major" ] ||
    fail "libvelloris-pages.so does not name libvelloris-pages.so.$major"
pages_exports=$(sed -n '/global:/,/local:/s/^ *\(velloris_[a-z_]*\);$/\1/p' \
                lib/pages/velloris-pages.map | sort)
[ -n "$pages_exports" ] || fail "no names read from lib/pages/velloris-pages.map"
diff <(nm -D --defined-only "$pages_library" | awk '{print $3}' | sort) <(echo "$pages_exports") ||
    fail "the unpacked page library's exports differ from lib/pages/velloris-pages.map"
dpkg-deb -e "$build/libvelloris-pages${major}_${version}_${arch}.deb" "$scratch/pages-control"
diff <(sed -n 's/^ \([^ ]*\)@Base 0\.3\.0$/\1/p' "$scratch/pages-control/symbols" | sort) \
     <(echo "$pages_exports") ||
    fail "the symbols file of libvelloris-pages$major does not list the map's names since 0.3.0"
grep -qx "libvelloris-pages.so.$major libvelloris-pages$major #MINVER#" \
    "$scratch/pages-control/symbols" || fail "the page library's symbols file names another library"
for binary in "$library" "$pages_library" "$root/usr/bin/velloris"; do
    if readelf -d "$binary" | grep -qE '\((RPATH|RUNPATH)\)'; then
        fail "$binary carries a library search path"
    fi
    if file "$binary" | grep -q 'not stripped'; then
        fail "$binary is not stripped"
    fi
done
# Nothing names the machine it was built on.
if grep -rlF -e "$source_dir" -e "$build" "$root"; then
    fail "the files above name the build machine's folders"
fi
# The manual pages: gzipped with the most compression and formatted without a warning.
for page in tool/velloris.1 python/velloris-dask.1; do
    packaged=$root/usr/share/man/man1/$(basename "$page").gz
    gzip -t "$packaged" || fail "$packaged is not a gzip file"
    man_warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$packaged" 2>&1 >/dev/null)
    [ -z "$man_warnings" ] || fail "man reports on $page: $man_warnings"
    cmp -s <(gzip -dc "$packaged") "$page" || fail "the packaged page is not $page"
done

# ---- Consumers of the unpacked tree ------------------------------------------------------------
export PKG_CONFIG_PATH=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs velloris)
[ "$(pkg-config --modversion velloris)" = "$version" ] || fail "velloris.pc has the wrong version"
pc_libdir=$(pkg-config --variable=libdir velloris)
[ "$(realpath "$pc_libdir")" = "$(realpath "$libdir")" ] || fail "velloris.pc's libdir is $pc_libdir"
# RUNPATH, which LD_LIBRARY_PATH overrides: the same program then runs on the build tree's library.
# shellcheck disable=SC2086
g++ -std=c++20 -O2 -o "$scratch/consumer-pc" tests/package/consumer/consumer.cpp $flags \
    -Wl,-rpath,"$pc_libdir" -Wl,--enable-new-dtags
# shellcheck disable=SC2086
gcc -std=c99 -pedantic-errors -Wall -Wextra -Werror -O2 -o "$scratch/c-consumer-pc" \
    tests/package/consumer/c_consumer.c $flags -Wl,-rpath,"$pc_libdir" -Wl,--enable-new-dtags
cmake -S tests/package/consumer -B "$scratch/consumer-cmake" -G Ninja \
    -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_BUILD_TYPE=Release >"$scratch/consumer-cmake.log" ||
    { cat "$scratch/consumer-cmake.log"; fail "find_package(velloris 0.3) failed"; exit 1; }
cmake --build "$scratch/consumer-cmake" >>"$scratch/consumer-cmake.log" ||
    { cat "$scratch/consumer-cmake.log"; fail "the find_package consumer did not build"; exit 1; }
# Any 0.x request up to 0.3 is served by 0.3 (one SONAME), a later one or another major version
# is not.
for request in 0.1:found 0.2:found 0.2.0:found 0.3:found 0.3.0:found 0.4:missing 1.0:missing; do
    mkdir -p "$scratch/request"
    printf 'cmake_minimum_required(VERSION 3.25)\nproject(p NONE)\nfind_package(velloris %s)\nmessage(STATUS "found=${velloris_FOUND}")\n' \
        "${request%:*}" >"$scratch/request/CMakeLists.txt"
    # No language is enabled here, so the multiarch folder is named as a compiler would find it.
    answer=$(cmake -S "$scratch/request" -B "$scratch/request/build" -DCMAKE_PREFIX_PATH="$root/usr" \
                   -DCMAKE_LIBRARY_ARCHITECTURE="$triplet" 2>/dev/null |
             sed -n 's/^-- found=//p')
    rm -rf "$scratch/request"
    if [ "${request#*:}" = found ] && [ "$answer" != 1 ]; then
        fail "find_package(velloris ${request%:*}) did not find $version"
    elif [ "${request#*:}" = missing ] && [ "$answer" = 1 ]; then
        fail "find_package(velloris ${request%:*}) accepted $version"
    fi
done

"$python" -c 'import skimage.data; skimage.data.camera().tofile("'"$scratch"'/camera.raw")'
for image in tests/data/generated_scan.raw "$scratch/camera.raw"; do
    name=$(basename "$image" .raw)
    "$scratch/consumer-pc" "$image" "$scratch/$name-pc.raw" >"$scratch/$name-pc.txt"
    "$scratch/consumer-cmake/consumer" "$image" "$scratch/$name-cmake.raw" >"$scratch/$name-cmake.txt"
    LD_LIBRARY_PATH=$build "$scratch/consumer-pc" "$image" "$scratch/$name-build.raw" \
        >"$scratch/$name-build.txt"
    for run in pc cmake; do
        bound=$(sed -n 's/^library: //p' "$scratch/$name-$run.txt")
        [ "$(realpath "$bound")" = "$(realpath "$library")" ] ||
            fail "$name: the $run consumer ran on $bound, not the unpacked library"
    done
    bound=$(sed -n 's/^library: //p' "$scratch/$name-build.txt")
    [ "$(realpath "$bound")" = "$(realpath "$build/libvelloris.so.$major")" ] ||
        fail "$name: the build-tree run bound $bound"
    for run in cmake build; do
        cmp -s <(sed 1d "$scratch/$name-pc.txt") <(sed 1d "$scratch/$name-$run.txt") ||
            fail "$name: the $run run answered differently from the unpacked library"
        cmp -s "$scratch/$name-pc.raw" "$scratch/$name-$run.raw" ||
            fail "$name: the $run run saved a different map"
    done
    # The build tree's tool, a host of its own, saves the same map at the same threshold.
    "$build/tool/velloris" auto "$image" -o "$scratch" --method driver --no-map \
        --raw "$name-tool.raw" >"$scratch/$name-tool.txt"
    found=$(sed -n 's/^found: //p' "$scratch/$name-pc.txt")
    grep -q "threshold found: $found " "$scratch/$name-tool.txt" ||
        fail "$name: the tool found another threshold than $found"
    cmp -s "$scratch/$name-pc.raw" "$scratch/$name-tool.raw" ||
        fail "$name: the tool saved a different map"
    # The C interface, built both ways, answers as the exports do (this table's entries 255 of
    # rows 1 to 3 are 0, as the C++ consumer's zeroed table keeps them) and saves the same map.
    for run in pc cmake; do
        program=$scratch/c-consumer-pc
        [ $run = cmake ] && program=$scratch/consumer-cmake/c_consumer
        "$program" "$image" "$scratch/$name-c-$run.raw" >"$scratch/$name-c-$run.txt" ||
            fail "$name: the C consumer ($run) failed"
        grep -qx 'package version: '"$version" "$scratch/$name-c-$run.txt" ||
            fail "$name: the C consumer ($run) reports another package version"
        cmp -s <(sed -n '/^found: /,$p' "$scratch/$name-pc.txt") \
               <(sed -n '/^found: /,$p' "$scratch/$name-c-$run.txt") ||
            fail "$name: the C interface ($run) answered differently from the exports"
        cmp -s "$scratch/$name-pc.raw" "$scratch/$name-c-$run.raw" ||
            fail "$name: the C interface ($run) saved a different map"
    done
done

# ---- The page layer's C host on the unpacked tree ------------------------------------------------
# Built by pkg-config and by find_package(velloris COMPONENTS pages), bound to the unpacked page
# and driver libraries, it gives the summary numbers and the map of the build tree's tool on PNG
# pages (tests/pages/check_c_host.py). The unpacked library folder is on the host's loader path,
# as /usr/lib/<triplet> is once installed, and not on the tool's: the page library finds its
# libvelloris.so.0 there (a program's own search path serves only what the program itself needs,
# and the linker may leave out libvelloris.so.0, whose functions the host does not call).
[ "$(pkg-config --modversion velloris-pages)" = "$version" ] ||
    fail "velloris-pages.pc has the wrong version"
pages_flags=$(pkg-config --cflags --libs velloris-pages)
grep -q -- '-lvelloris-pages' <<<"$pages_flags" && grep -q -- '-lvelloris\( \|$\)' <<<"$pages_flags" ||
    fail "pkg-config gives velloris-pages as '$pages_flags'"
# shellcheck disable=SC2086
gcc -std=c99 -pedantic-errors -Wall -Wextra -Werror -O2 -o "$scratch/pages-host-pc" \
    tests/pages/c_host.c $pages_flags ||
    fail "the page layer's C host did not build through pkg-config"
for program in "$scratch/pages-host-pc" "$scratch/consumer-cmake/pages_c_host"; do
    [ -x "$program" ] || { fail "no $program"; continue; }
    for name in libvelloris-pages.so.$major libvelloris.so.$major; do
        bound=$(LD_LIBRARY_PATH=$libdir LD_TRACE_LOADED_OBJECTS=1 "$program" |
                sed -n "s/^\s*${name//./\\.} => \(.*\) (0x.*/\1/p")
        [ -n "$bound" ] && [ "$(realpath "$bound")" = "$(realpath "$libdir/$name")" ] ||
            fail "$(basename "$program") binds $name as '${bound:-not found}'"
    done
    printf '#!/bin/sh\nLD_LIBRARY_PATH=%q exec %q "$@"\n' "$libdir" "$program" >"$program.sh"
    chmod +x "$program.sh"
    "$python" tests/pages/check_c_host.py "$program.sh" "$build/tool/velloris" samples/page.png ||
        fail "$(basename "$program") does not give the tool's maps and numbers"
done
# The page layer's part of the CMake package comes with libvelloris-pages-dev alone: without it
# find_package(velloris) still finds the driver, and a request for the component pages fails.
cat >"$scratch/components.cmake" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(p NONE)
set(answer "")
find_package(velloris 0.3)
if(velloris_FOUND AND TARGET velloris::velloris)
    string(APPEND answer "driver")
endif()
find_package(velloris 0.3 COMPONENTS pages QUIET)
if(velloris_FOUND AND TARGET velloris::velloris-pages)
    string(APPEND answer "+pages")
elseif(velloris_FOUND OR TARGET velloris::velloris-pages)
    string(APPEND answer "+half")
endif()
message(STATUS "found=${answer}")
CMAKE
for case in "libvelloris$major libvelloris-dev=driver" \
            "libvelloris$major libvelloris-dev libvelloris-pages$major libvelloris-pages-dev=driver+pages"; do
    part=$scratch/part
    rm -rf "$part"
    for package in ${case%=*}; do
        dpkg-deb -x "$build/${package}_${version}_${arch}.deb" "$part"
    done
    mkdir -p "$part/project"
    cp "$scratch/components.cmake" "$part/project/CMakeLists.txt"
    answer=$(cmake -S "$part/project" -B "$part/build" -DCMAKE_PREFIX_PATH="$part/usr" \
                   -DCMAKE_LIBRARY_ARCHITECTURE="$triplet" 2>/dev/null | sed -n 's/^-- found=//p')
    [ "$answer" = "${case#*=}" ] ||
        fail "find_package(velloris [COMPONENTS pages]) with ${case%=*} gives '$answer'"
done
rm -rf "$scratch/part"

# ---- The Python module -------------------------------------------------------------------------
export PYTHONDONTWRITEBYTECODE=1 VELLORIS_CLI=$build/tool/velloris
unset VELLORIS_LIBRARY
site=$root/usr/lib/python3/dist-packages
bound=$(PYTHONPATH=$site "$python" -c 'import velloris; print(velloris._library_path())')
[ "$bound" = "$(realpath "$library")" ] || fail "the unpacked module bound $bound"
# Its distribution is known to importlib.metadata, with the command it brings.
known=$(PYTHONPATH=$site "$python" -c 'import importlib.metadata as m
print(m.version("velloris"), *[e.value for e in m.entry_points(group="console_scripts", name="velloris-dask")])') || true
[ "$known" = "$version velloris.dask_runner:main" ] ||
    fail "importlib.metadata gives the unpacked module as \"$known\""
PYTHONPATH=$site "$python" -m pytest -q -p no:cacheprovider python/tests --ignore=python/tests/dask ||
    fail "the Python tests failed on the unpacked module"
# velloris-dask from the package, with the package's module: its usage, and a usage error.
PYTHONPATH=$site "$root/usr/bin/velloris-dask" --help | grep -q '^usage: velloris-dask auto' ||
    fail "the packaged velloris-dask gives no usage"
status=0
PYTHONPATH=$site "$root/usr/bin/velloris-dask" auto x.png 2>/dev/null || status=$?
[ "$status" -eq 2 ] || fail "the packaged velloris-dask without -o exited $status, not 2"
# The packaged command runs a batch on its LocalCluster to the end, whose worker processes start
# from the command's own file, and writes the summary one run of the tool writes.
mkdir -p "$scratch/dask/pages"
"$python" -c 'import numpy as np, sys
for i in range(3):
    grey = np.full((60, 80), 200 + 10 * i, np.uint8)
    grey[10:20, 10:50] = 30
    open(f"{sys.argv[1]}/p{i}.pgm", "wb").write(b"P5 80 60 255\n" + grey.tobytes())' "$scratch/dask/pages"
(cd "$scratch/dask" && "$VELLORIS_CLI" auto pages -o single --summary s.csv -q)
status=0
(cd "$scratch/dask" && PYTHONPATH=$site timeout 120 "$root/usr/bin/velloris-dask" auto pages \
    -o out --summary s.csv --workers 2 --shard-pages 1 -q) >"$scratch/dask/log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    fail "the packaged velloris-dask on a LocalCluster exited $status$( [ "$status" -eq 124 ] &&
        echo ' (killed after 120 s)'): $(head -c 2000 "$scratch/dask/log")"
elif ! cmp -s "$scratch/dask/single/s.csv" "$scratch/dask/out/s.csv"; then
    fail "the packaged velloris-dask wrote another summary than the tool's own run"
fi
# pip from a copy of the source tree, with Debian's pip and setuptools (into a folder, not the
# system): the package builds libvelloris.so.0 and carries it, so the module works without the
# Debian package or VELLORIS_LIBRARY, and the wheel is a platform wheel. python/LICENSE links
# to the LICENSE beside the python folder.
mkdir -p "$scratch/src"
cp -r CMakeLists.txt LICENSE cmake lib python "$scratch/src/"
# Not what an earlier pip run in the tree left: its copies would pass for up to date.
rm -rf "$scratch/src/python/build" "$scratch/src/python"/*.egg-info
# Nor what an editable install left beside the sources, which would pass for a built tree.
rm -f "$scratch/src/python/velloris/_config.py" "$scratch/src/python/velloris/libvelloris.so.0" \
    "$scratch/src/python/velloris"/_velloris.*.so
"$python" -m pip install -q --no-build-isolation --no-deps --no-cache-dir --no-warn-script-location \
    --target "$scratch/pip" "$scratch/src/python" || fail "pip could not install ./python"
grep -qx 'Root-Is-Purelib: false' "$scratch"/pip/velloris-*.dist-info/WHEEL ||
    fail "pip made a pure wheel of a package that carries a library"
[ -f "$scratch/pip/velloris/py.typed" ] || fail "the package installed by pip has no py.typed"
PYTHONPATH=$scratch/pip "$scratch/pip/bin/velloris-dask" --help | grep -q '^usage: velloris-dask' ||
    fail "pip installed no working velloris-dask console script"
# The installed metadata declares the MIT licence and carries its text.
metadata=$(echo "$scratch"/pip/velloris-*.dist-info)
grep -qx 'License: MIT' "$metadata/METADATA" || fail "the pip metadata does not declare License: MIT"
grep -qx 'Classifier: License :: OSI Approved :: MIT License' "$metadata/METADATA" ||
    fail "the pip metadata lacks the MIT licence classifier"
cmp -s "$metadata/LICENSE" LICENSE || fail "the pip metadata does not carry LICENSE"
bound=$(cd "$scratch" && PYTHONPATH=$scratch/pip "$python" -c 'import velloris; print(velloris._library_path())')
[ "$bound" = "$(realpath "$scratch/pip/velloris/libvelloris.so.0")" ] ||
    fail "the module installed by pip bound $bound, not the library it carries"
PYTHONPATH=$scratch/pip "$python" -m pytest -q -p no:cacheprovider python/tests --ignore=python/tests/dask ||
    fail "the Python tests failed on the module installed by pip"
# The Debian package's metadata says what pip's says (but what only an installed wheel has).
fields() {
    grep -E '^(Name|Version|Summary|Author|License|Classifier|Requires-Python|Requires-Dist|Provides-Extra): ' "$1"
}
[ "$(fields "$site/velloris-$version.dist-info/METADATA")" = "$(fields "$metadata/METADATA")" ] ||
    fail "the Debian package's METADATA differs from pip's: $(diff <(fields "$site/velloris-$version.dist-info/METADATA") <(fields "$metadata/METADATA"))"

# An sdist of ./python (which carries the part of the tree the library is built from) installs
# as ./python does, with nothing beside it.
"$python" -m build --sdist --no-isolation -o "$scratch/sdist" "$scratch/src/python" >/dev/null ||
    fail "no sdist of ./python"
"$python" -m pip install -q --no-build-isolation --no-deps --no-cache-dir --no-warn-script-location \
    --target "$scratch/sdist-pip" "$scratch"/sdist/velloris-"$version".tar.gz || fail "pip could not install the sdist"
from_sdist=$(cd / && PYTHONPATH=$scratch/sdist-pip "$python" -c 'import velloris
print(velloris.__version__, velloris._library_path(), velloris.binarize([0, 127, 128, 255], 128).tolist())') || true
[ "$from_sdist" = "$version $(realpath "$scratch/sdist-pip/velloris/libvelloris.so.0") [0, 0, 255, 255]" ] ||
    fail "the module installed from the sdist gives \"$from_sdist\""

# An editable install, exactly as the README tells it: in a virtual environment that sees
# Debian's packages, from the tree's own folder, offline.
"$python" -m venv --system-site-packages "$scratch/venv"
(cd "$scratch/src" && "$scratch/venv/bin/pip" install -q --no-build-isolation -e ./python) ||
    fail "pip install -e ./python failed"
bound=$(cd / && "$scratch/venv/bin/python" -c 'import velloris; print(velloris.__file__, velloris._library_path())') || true
[ "$bound" = "$scratch/src/python/velloris/__init__.py $(realpath "$scratch/src/python/velloris/libvelloris.so.0")" ] ||
    fail "the editable install imports and binds \"$bound\""
"$scratch/venv/bin/python" -m pytest -q -p no:cacheprovider python/tests --ignore=python/tests/dask ||
    fail "the Python tests failed on the editable install"

if [ "$failures" -ne 0 ]; then
    echo "check_packages: $failures problems" >&2
    exit 1
fi
echo "check_packages: $(ls "$build"/*_"$version"_"$arch".deb | wc -l) packages unpacked and checked"
