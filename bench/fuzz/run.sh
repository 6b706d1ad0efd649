#!/usr/bin/env bash
# Coverage-guided fuzzing of the packer's readers of outside input (skin ZIP,
# layout check, ready .7z check and re-encoding, Lua scripts), each target for
# the given time (default 600 s), one after another, at the lowest priority:
#
#   bench/fuzz/run.sh [seconds] [target ...]
#
# Prints per target executions, edges covered, findings and seconds. New inputs
# collect in $BUILD_DIR/fuzz-work/<target>/corpus (a later run goes on from
# them), findings in $BUILD_DIR/fuzz-work/<target>/findings. Needs a
# configured build tree (./run.sh build); builds the targets itself
# (tests/fuzz/fuzz.sh, into $BUILD_DIR/fuzz-native).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
secs=${1:-600}
shift || true
tests/fuzz/fuzz.sh build "$BUILD_DIR" >/dev/null
tests/fuzz/fuzz.sh run "$BUILD_DIR" "$secs" "$@"
