#!/usr/bin/env bash
# Builds the C++ trees and runs every suite; each suite starts what it needs (nats-server, Xvfb,
# the dev host) itself. The interface must have been built into dist/ first (make test does).
#
# Suites that need different builds run side by side, in lanes: the interface's type check and
# unit tests while C++ compiles; the core, interface-on-core and browser tests as soon as the
# normal build is there; each sanitizer's core tests as soon as its own build is. Builds run at a
# lower priority than tests, so that on a busy machine the builds slow down, not the tests.
# A lane's output goes to BUILD/logs/LANE.log and is printed whole when the lane ends.
#
# Usage: tools/run-tests.sh BUILD [SANITIZER...]
set -uo pipefail
build=${1:-build}
shift || true
sanitizers=("$@")
cores=$(nproc)
logs=$build/logs
mkdir -p "$logs"
summary=$logs/summary
: >"$summary"

# One step of a lane: a header, the command, and a line in the summary.
step() {
  local name=$1
  shift
  echo "== $name"
  local start=$SECONDS status=0
  "$@" || status=$?
  printf '%-62s %s %4ds\n' "$name" "$([[ $status == 0 ]] && echo ok || echo FAILED)" $((SECONDS - start)) >>"$summary"
  return $status
}

# Sanitizer reports of every process a test started (dev hosts and the application included) land
# in BUILD-SAN/sanitizer-reports (the tests' environment says so); any report fails the run.
no_sanitizer_reports() {
  local dir=$1/sanitizer-reports
  local reports=("$dir"/*)
  [[ -e ${reports[0]} ]] || return 0
  for r in "${reports[@]}"; do
    echo "-- $r"
    cat "$r"
  done
  return 1
}

# GCC 12's ThreadSanitizer cannot map its shadow memory under the address randomisation of newer
# kernels; the tests then run with it turned off for them, which needs the personality call.
thread_launcher() {
  local tree=$1
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    launcher=(setarch "$(uname -m)" -R)
    return 0
  fi
  launcher=()
  local probe
  probe=$(find "$tree" -maxdepth 1 -name 'test_*' -type f -executable | head -n 1)
  if [[ -n $probe ]] && "$probe" --gtest_list_tests >/dev/null 2>&1; then
    echo "setarch -R is refused here; ThreadSanitizer maps its memory without it, the tests run as they are"
    return 0
  fi
  echo "ThreadSanitizer tests cannot run: 'setarch $(uname -m) -R' is refused on this machine (no" >&2
  echo "permission to change the process personality, as in a container without it), and without" >&2
  echo "it ThreadSanitizer cannot map its shadow memory under this kernel's address randomisation" >&2
  echo "(vm.mmap_rnd_bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo '?'))." >&2
  echo "Allow the personality call, or lower vm.mmap_rnd_bits to 28, and run again." >&2
  return 1
}

core_tests() {
  local tree=$1 san=${2:-}
  rm -rf "$tree/sanitizer-reports"
  mkdir -p "$tree/sanitizer-reports"
  launcher=()
  if [[ $san == thread ]]; then thread_launcher "$tree" || return 1; fi
  local status=0
  "${launcher[@]}" ctest --test-dir "$tree" --output-on-failure --no-tests=error --parallel $((cores + 2)) || status=1
  no_sanitizer_reports "$tree" || status=1
  return $status
}

lane_interface() {
  local status=0
  step "interface types (vue-tsc)" npx vue-tsc --noEmit -p tsconfig.json || status=1
  step "interface unit tests (vitest)" npx vitest run --project unit || status=1
  return $status
}

lane_normal() {
  step "build ($build)" nice -n 5 bash tools/build-tree.sh "$build" || return 1
  local status=0
  step "core tests (ctest, $build)" core_tests "$build" || status=1
  step "interface on the real core (vitest over the dev host)" \
    env VELMORA_BUILD="$build" npx vitest run --project core --passWithNoTests || status=1
  # Each browser test file runs its own dev host and Chromium. A test that hangs fails after five
  # minutes instead of holding the run.
  local files=$((cores / 2 < 2 ? 2 : cores / 2 > 8 ? 8 : cores / 2))
  step "browser and window tests (playwright-core + chromium, WebKitWebDriver)" \
    env VELMORA_BUILD="$build" node --test --test-concurrency=$files --test-timeout=300000 e2e/*.test.mjs || status=1
  return $status
}

# Each sanitizer tree is built in turn; its tests run while the next one builds.
lane_sanitizers() {
  local status=0 pids=() san
  for san in "${sanitizers[@]}"; do
    if step "build ($build-$san)" nice -n 10 bash tools/build-tree.sh "$build-$san" "$san" "$cores"; then
      step "core tests under sanitizers ($build-$san)" core_tests "$build-$san" "$san" >"$logs/tests-$san.log" 2>&1 &
      pids+=($!)
    else
      status=1
    fi
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  for san in "${sanitizers[@]}"; do [[ -f $logs/tests-$san.log ]] && cat "$logs/tests-$san.log"; done
  return $status
}

lanes=(interface normal)
((${#sanitizers[@]})) && lanes+=(sanitizers)
declare -A lane_of
for lane in "${lanes[@]}"; do
  "lane_$lane" >"$logs/$lane.log" 2>&1 &
  lane_of[$!]=$lane
  echo "-- lane $lane started (log: $logs/$lane.log)"
done

status=0
while ((${#lane_of[@]})); do
  wait -n -p ended "${!lane_of[@]}"
  lane_status=$?
  lane=${lane_of[$ended]}
  unset "lane_of[$ended]"
  ((lane_status == 0)) || status=1
  echo
  echo "======== lane $lane ended ($([[ $lane_status == 0 ]] && echo ok || echo FAILED), after ${SECONDS}s)"
  cat "$logs/$lane.log"
done

echo
echo "======== summary ($cores cores, ${SECONDS}s)"
cat "$summary"
exit $status
