#!/usr/bin/env bash
# Installs what checks the pages the program and the workflow write: Node.js
# and npm from Debian's packages when either is missing, then html-validate,
# at the versions tools/pages/package-lock.json pins, from the npm registry
# into tools/pages/node_modules; nothing when that install is current.
set -euo pipefail
cd "$(dirname "$0")"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  ./setup.sh nodejs npm
fi
cd pages
if ! cmp -s package-lock.json node_modules/.installed-lock; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.installed-lock
fi
