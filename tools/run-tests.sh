#!/usr/bin/env bash
# Runs every suite; each starts what it needs (nats-server, Xvfb, the dev host) itself.
# Usage: tools/run-tests.sh BUILD [SANITIZER_BUILD...]
set -uo pipefail
build=${1:-build}
shift || true
status=0
echo "== core tests (ctest)"
ctest --test-dir "$build" --output-on-failure --no-tests=error --parallel "$(nproc)" || status=1
for san in "$@"; do
  echo "== core tests under sanitizers ($san)"
  launcher=()
  # GCC 12's ThreadSanitizer cannot map its shadow memory under the address randomisation of
  # newer kernels; where the personality may be changed, the tests run without it.
  if setarch "$(uname -m)" -R true 2>/dev/null; then launcher=(setarch "$(uname -m)" -R); fi
  "${launcher[@]}" ctest --test-dir "$san" --output-on-failure --no-tests=error --parallel "$(nproc)" || status=1
done
echo "== interface types (vue-tsc)"
npx vue-tsc --noEmit -p tsconfig.json || status=1
echo "== interface unit tests (vitest)"
npx vitest run --project unit || status=1
echo "== interface on the real core (vitest over the dev host)"
VELMORA_BUILD="$build" npx vitest run --project core --passWithNoTests || status=1
echo "== browser tests (playwright-core + chromium over the dev host)"
VELMORA_BUILD="$build" node --test --test-concurrency=4 e2e/*.test.mjs || status=1
exit $status
