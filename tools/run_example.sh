#!/usr/bin/env bash
# Installs what is missing, builds the optimised binary and analyses the
# example run shipped in examples/ (outputs land in build/example/).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVEXILOR_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target vexilor
mkdir -p build/example
cp examples/example_run.mzXML build/example/
build/driver/vexilor build/example/example_run.mzXML
