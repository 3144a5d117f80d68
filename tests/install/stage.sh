#!/bin/bash
# Installs the build into a staging prefix of its own, afresh, as a user's cmake --install
# would: what the outside builds and the installed demo then use.
#   tests/install/stage.sh <build directory> <staging prefix>
set -euo pipefail
cmake=${CMAKE:-cmake}
build=$1
staging=$2
rm -rf "$staging"
"$cmake" --install "$build" --prefix "$staging" >/dev/null
echo "staged: $staging"
