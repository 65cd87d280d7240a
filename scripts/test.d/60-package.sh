# The Debian packages: a Release build packed by CPack's DEB generator into build/package/
# (`cmake --workflow --preset package`), checked unpacked into a scratch folder with consumers
# built through pkg-config and find_package and the Python module's tests
# (tests/package/check_packages.sh), then lintian, which may warn but must report no error.
set -euo pipefail
start=$SECONDS
rm -f build/package/*.deb
cmake --workflow --preset package
tests/package/check_packages.sh build/package
lintian --fail-on error --display-info build/package/*.deb
echo "60-package: $((SECONDS - start)) s"
