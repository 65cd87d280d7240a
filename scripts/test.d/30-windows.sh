# velloris.dll cross-built for 32-bit Windows, its export table, and its hosts run under Wine
# (the Wine prefix lives in build/windows/wineprefix); then the zip that Windows developers get.
set -euo pipefail
cmake --workflow --preset windows
cmake --build --preset windows --target package
