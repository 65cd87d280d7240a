#!/usr/bin/env bash
# Configures the preset package as a machine without dpkg-dev or without file would: the
# configure must stop, naming the Debian package that is missing and the command that installs
# it, before anything is built. Each case runs cmake with a PATH of links to every program of
# this machine but those of the hidden packages, and with the system's own program folders
# ignored, so that find_program sees only that PATH. With nothing hidden the same configure
# passes, which shows that only the hidden programs made it fail.
#   tests/package/check_deb_tools.sh CMAKE SCRATCH_DIR
set -euo pipefail
cmake=$1
scratch=$2
cd "$(dirname "$0")/../.."
rm -rf "$scratch"
mkdir -p "$scratch"

system_dirs=(/usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin)
IFS=: read -r -a path_dirs <<<"$PATH"
ignored=$(printf '%s;' "${system_dirs[@]}" "${path_dirs[@]}")

# The programs of a Debian package, by name.
programs_of() {
    dpkg-query -L "$1" | sed -nE 's|^/(usr/)?(local/)?s?bin/([^/]+)$|\3|p'
}
for package in dpkg-dev file; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || {
        echo "check_deb_tools: $package must be installed here for this check" \
             "(scripts/install-deps package)" >&2
        exit 1
    }
done

# Every program on the PATH or in the system's folders, the first of each name, as "name path".
search=()
for dir in "${path_dirs[@]}" "${system_dirs[@]}"; do
    [ ! -d "$dir" ] || search+=("$dir")
done
find "${search[@]}" -maxdepth 1 -xtype f -executable -printf '%f %p\n' |
    awk '!seen[$1]++' >"$scratch/programs"

failures=0
# Each case: the packages hidden, then what the configure must say ('ok' for success).
cases=(
    "dpkg-dev|no dpkg-shlibdeps (Debian package dpkg-dev)."
    "file|no file (Debian package file)."
    "dpkg-dev file|no dpkg-shlibdeps (Debian package dpkg-dev), file (Debian package file)."
    "|ok"
)
for entry in "${cases[@]}"; do
    hidden=${entry%%|*}
    expected=${entry#*|}
    name=${hidden// /-}
    name=${name:-none}
    farm=$scratch/bin-$name
    mkdir -p "$farm"
    for package in $hidden; do
        programs_of "$package"
    done >"$scratch/hidden-$name"
    awk 'FILENAME == ARGV[1] { hidden[$1] = 1; next } !($1 in hidden) { print $2 }' \
        "$scratch/hidden-$name" "$scratch/programs" | xargs -d '\n' ln -s -t "$farm"
    log=$scratch/configure-$name.log
    status=0
    env PATH="$farm" "$cmake" --preset package -B "$scratch/build-$name" \
        "-DCMAKE_IGNORE_PATH=$ignored" >"$log" 2>&1 || status=$?
    # CMake wraps long messages: compare with the lines joined.
    said=$(tr -s ' \n' ' ' <"$log")
    if [ "$expected" = ok ]; then
        if [ "$status" -ne 0 ]; then
            cat "$log" >&2
            echo "check_deb_tools: nothing hidden, and the configure failed" >&2
            failures=$((failures + 1))
        fi
    elif [ "$status" -eq 0 ]; then
        echo "check_deb_tools: without $hidden the configure passed" >&2
        failures=$((failures + 1))
    elif ! grep -qF "$expected" <<<"$said" ||
         ! grep -qF 'scripts/install-deps native cli package' <<<"$said"; then
        cat "$log" >&2
        echo "check_deb_tools: without $hidden the configure did not say: $expected" >&2
        failures=$((failures + 1))
    elif [ -e "$scratch/build-$name/build.ninja" ]; then
        echo "check_deb_tools: without $hidden a build was still generated" >&2
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ] || exit 1
echo "check_deb_tools: ${#cases[@]} configures, each as expected"
