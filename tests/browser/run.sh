#!/bin/sh
# run.sh TEST_FILE: one browser test file under node's test runner, after `npm ci` has put
# puppeteer-core into this folder (again whenever package-lock.json changes). Exits 77, which
# ctest counts as skipped, where node, npm or chromium is missing.
set -eu
cd "$(dirname "$0")"
for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: no $tool on PATH (Node.js 18 or later runs the browser tests)"
    exit 77
  fi
done
if ! command -v chromium >/dev/null && ! command -v chromium-browser >/dev/null; then
  echo "skipped: no chromium on PATH (apt-get install chromium)"
  exit 77
fi
if ! cmp -s package-lock.json node_modules/.installed-from-lock 2>/dev/null; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.installed-from-lock
fi
exec node --test --test-reporter=spec "$1"
