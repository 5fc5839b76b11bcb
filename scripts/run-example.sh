#!/usr/bin/env bash
# Installs the dependencies, builds the example program and runs the engine's main job with it, in
# network and mount namespaces of its own (examples/run-in-namespace.sh): nothing leaves the
# machine. Arguments go to the example: [--megabytes N] [DIR] (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELK_BUILD_TESTS=OFF
cmake --build build -j"$(nproc)" --target trelk_example
exec examples/run-in-namespace.sh ./build/examples/trelk_example "$@"
