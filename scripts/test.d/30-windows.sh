# velloris.dll cross-built for 32-bit and for 64-bit Windows, each with its export table and its
# hosts run under Wine (Wine prefixes in build/windows/wineprefix and build/windows-x64/wineprefix);
# then the one zip that Windows developers get, made from those two builds and checked file by file.
set -euo pipefail
cmake --workflow --preset windows
cmake --workflow --preset windows-x64
cmake --workflow --preset windows-package
