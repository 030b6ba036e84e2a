#!/usr/bin/env bash
# Builds kolt and runs its demo: a built-in test scene, noise at sigma 25,
# the denoised result and the figures, written to ./demo-output.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
bash scripts/install-packages.sh build
cmake --preset release > /dev/null
cmake --build --preset release --target kolt
./build/release/tools/kolt demo --out demo-output "$@"
