#!/usr/bin/env bash
# The packer's coverage-guided fuzz targets (libFuzzer with AddressSanitizer
# and UndefinedBehaviorSanitizer), built natively beside a build tree:
#
#   tests/fuzz/fuzz.sh build  <build dir>              builds <build dir>/fuzz-native
#   tests/fuzz/fuzz.sh replay <build dir>              every corpus input and saved crash, once
#   tests/fuzz/fuzz.sh run    <build dir> <s> [t...]   each target (or the named ones) for <s> seconds
#   tests/fuzz/fuzz.sh ci     <build dir> <s>          build, replay, then run each for <s> seconds
#
# A run prints one line per target: executions, edges covered, findings and
# seconds. New inputs go to <build dir>/fuzz-work/<target>/corpus, findings
# to <build dir>/fuzz-work/<target>/findings; keep a finding's input in
# tests/fuzz/crashes/<target>/ once it is mended (the replay runs it for
# good) and the interesting new inputs in tests/fuzz/corpus/<target>/.
# Targets run one after another: at most one fuzzer at a time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
mode=${1:?mode: build, replay, run or ci}
build=$(cd "${2:?build dir}" && pwd)
native=$build/fuzz-native
work=$build/fuzz-work
targets=(skin_zip skin_layout ready7z lua_script ui_markup ui_image cmdline)

log() { printf '[fuzz] %s\n' "$*" >&2; }

max_len() {
  case $1 in
    skin_zip|skin_layout|ready7z|ui_image) echo 65536 ;;
    *) echo 16384 ;;
  esac
}

do_build() {
  command -v clang++-14 >/dev/null || { log "clang++-14 is missing (cmake/setup-system.sh installs it)"; exit 1; }
  # The libraries with AddressSanitizer and coverage, cached like the packer's
  # own host builds (a key of their own: the compiler line is part of it).
  local prefix
  prefix=$(HOST_CC="clang-14 -fsanitize=address -fsanitize=fuzzer-no-link -fno-omit-frame-pointer -g" \
           "$root/cmake/build-host-deps.sh" | tail -1)
  [ -f "$prefix/.complete" ] || { log "the instrumented libraries did not build"; exit 1; }
  [ -f "$build/qvrpack/qvrpack_engine_names.h" ] || { log "configure $build first (./run.sh build)"; exit 1; }
  local deps
  deps=$(sed -n 's/^QVR_DEPS_PREFIX:PATH=//p' "$build/CMakeCache.txt")
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$here/native" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}" \
        -DQVR_HOST_DEPS_PREFIX="$prefix" -DQVRPACK_GENERATED="$build/qvrpack" -DQVR_DEPS_PREFIX="$deps" >/dev/null
  cmake --build "$native"
}

target_args() {  # common options of a target's runs
  local t=$1 dict="$here/dict/$1.dict"
  printf '%s\n' -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=1024 "-max_len=$(max_len "$t")"
  [ -f "$dict" ] && printf '%s\n' "-dict=$dict"
  return 0
}

do_replay() {
  local failed=0 t bin dirs
  for t in "${targets[@]}"; do
    bin=$native/fuzz_$t
    dirs=()
    for d in "$here/corpus/$t" "$here/crashes/$t"; do
      [ -d "$d" ] && [ -n "$(ls -A "$d")" ] && dirs+=("$d")
    done
    [ ${#dirs[@]} -gt 0 ] || { log "$t: nothing to replay"; continue; }
    local n
    n=$(find "${dirs[@]}" -type f | wc -l)
    mapfile -t args < <(target_args "$t")
    if "$bin" "${args[@]}" -runs=0 -artifact_prefix="$work/$t.replay-" "${dirs[@]}" >"$work/$t.replay.log" 2>&1; then
      log "$t: replayed $n inputs"
    else
      log "$t: REPLAY FAILED (log: $work/$t.replay.log)"
      tail -30 "$work/$t.replay.log" >&2
      failed=1
    fi
  done
  return $failed
}

# One target for $2 seconds; prints its line, returns 1 on findings.
run_one() {
  local t=$1 secs=$2 bin=$native/fuzz_$t dir=$work/$1
  mkdir -p "$dir/corpus" "$dir/findings"
  mapfile -t args < <(target_args "$t")
  local seeds=()
  [ -d "$here/corpus/$t" ] && seeds+=("$here/corpus/$t")
  local start end rc=0
  start=$(date +%s)
  nice -n 19 "$bin" "${args[@]}" -max_total_time="$secs" -print_final_stats=1 \
    -artifact_prefix="$dir/findings/" "$dir/corpus" "${seeds[@]}" >"$dir/run.log" 2>&1 || rc=$?
  end=$(date +%s)
  local execs edges findings
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$dir/run.log" | awk '{print $2}' | tail -1)
  [ -n "$execs" ] || execs=$(grep -o '^#[0-9]*' "$dir/run.log" | tr -d '#' | sort -n | tail -1)
  edges=$(grep -o 'cov: [0-9]*' "$dir/run.log" | awk '{print $2}' | tail -1)
  findings=$(find "$dir/findings" -type f | wc -l)
  printf '%-12s executions %10s  edges %6s  findings %3s  seconds %5s  exit %s\n' \
    "$t" "${execs:-0}" "${edges:-0}" "$findings" "$((end - start))" "$rc"
  if [ "$findings" -gt 0 ] || [ "$rc" -ne 0 ]; then
    log "$t: findings in $dir/findings (log: $dir/run.log)"
    grep -m5 -E 'ERROR|SUMMARY|property broken|deadly' "$dir/run.log" >&2 || true
    return 1
  fi
}

do_run() {
  local secs=$1 failed=0 t
  shift
  local chosen=("$@")
  [ ${#chosen[@]} -gt 0 ] || chosen=("${targets[@]}")
  for t in "${chosen[@]}"; do run_one "$t" "$secs" || failed=1; done
  return $failed
}

mkdir -p "$work"
# The stack the Windows packer's main thread has (2 MiB): a recursion that
# only the Linux packer's 8 MiB hid shows here too.
ulimit -s 2048
case $mode in
  build) do_build ;;
  replay) do_replay ;;
  run) shift 2; secs=${1:?seconds}; shift; do_run "$secs" "$@" ;;
  ci)
    secs=${3:?seconds}
    do_build
    rc=0
    do_replay || rc=1
    # The image decoders come from the system's packages and a few seconds of
    # fuzzing still finds new undefined behaviour in them now and then: CI
    # replays every input they have failed on, and their fuzzing runs in the
    # long runs (bench/fuzz/run.sh), where a finding is mended and kept.
    ci_targets=()
    for t in "${targets[@]}"; do [ "$t" = ui_image ] || ci_targets+=("$t"); done
    do_run "$secs" "${ci_targets[@]}" || rc=1
    exit $rc
    ;;
  *) log "unknown mode $mode"; exit 2 ;;
esac
