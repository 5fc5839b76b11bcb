#!/usr/bin/env bash
# Installs what the example needs (scripts/install-deps.sh --example), builds the example program
# and runs the engine's main job with it, in network and mount namespaces of its own
# (examples/run-in-namespace.sh): nothing leaves the machine. Arguments go to the example:
# [--megabytes N] [--serve PORT] [DIR] (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --example
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELK_BUILD_TESTS=OFF -DTRELK_BUILD_BENCH=OFF
cmake --build build -j"$(nproc)" --target trelk_example trelk_example_peers trelk_readme_example
# --serve PORT: the web UI served inside the namespaces is forwarded to 127.0.0.1:PORT here.
wrapper=(examples/run-in-namespace.sh)
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
  if [[ "${args[i]}" == --serve ]]; then wrapper+=(--forward "${args[i + 1]}"); fi
done
exec "${wrapper[@]}" ./build/examples/trelk_example "$@"
