#!/usr/bin/env bash
# Builds kolt and runs its demo: a built-in test scene, noise at sigma 25,
# the denoised result and the figures, and the scene moving over 8 frames
# denoised frame by frame and as a stack, written to ./demo-output. Installs and
# builds only what the command-line tool needs (the `cli` preset, build/cli).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
bash scripts/install-packages.sh build
cmake --preset cli > /dev/null
cmake --build --preset cli
./build/cli/tools/kolt demo --out demo-output --frames 8 "$@"
