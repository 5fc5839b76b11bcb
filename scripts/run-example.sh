#!/usr/bin/env bash
# Installs the dependencies, builds the engine and runs its example program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELK_BUILD_TESTS=OFF
cmake --build build -j"$(nproc)" --target trelk_example
./build/examples/trelk_example "$@"
