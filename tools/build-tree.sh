#!/usr/bin/env bash
# Configures and builds one C++ tree; the interface must have been built into dist/ first.
# Usage: tools/build-tree.sh BUILD_DIR [address|thread] [JOBS]
set -euo pipefail
dir=$1
sanitizer=${2:-}
jobs=${3:-}
if [[ -z $sanitizer ]]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
else
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE="$sanitizer" >/dev/null
fi
cmake --build "$dir" --parallel ${jobs:+"$jobs"}
