#!/usr/bin/env bash
# Builds tavisk-app (release) and runs it in the foreground on a socket under
# the project. Ctrl-C stops it (exit 0, socket removed).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVISK_TESTS=OFF >/dev/null
ninja -C build/release tavisk-app >/dev/null
mkdir -p run
sock="$PWD/run/tavisk-app.sock"
echo "socket: $sock"
exec build/release/tavisk-app --socket "$sock" "$@"
