#!/usr/bin/env bash
# Installs the pinned MCP client and runs the end-to-end test against the
# orvane executable given as the first argument. Skips (exit 0 with a
# message) only when node is not installed.
set -euo pipefail
cd "$(dirname "$0")"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "SKIPPED: node and npm are not installed; the MCP client test did not run"
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error >/dev/null
exec node e2e.mjs "$1"
