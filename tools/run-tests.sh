#!/usr/bin/env bash
# Runs every suite; each starts what it needs (nats-server, Xvfb, the dev host) itself.
set -uo pipefail
build=${1:-build}
status=0
echo "== core tests (ctest)"
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" || status=1
echo "== interface unit tests (vitest)"
npx vitest run --project unit || status=1
echo "== interface on the real core (vitest over the dev host)"
VELMORA_BUILD="$build" npx vitest run --project core --passWithNoTests || status=1
echo "== browser tests (playwright-core + chromium over the dev host)"
VELMORA_BUILD="$build" node --test --test-concurrency=4 e2e/*.test.mjs || status=1
exit $status
