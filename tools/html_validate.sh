#!/usr/bin/env bash
# Checks HTML pages with html-validate and its recommended rules, as
# tools/setup_pages.sh installs it in tools/pages/:
#
#   tools/html_validate.sh PAGE...
#
# Exit status 77 (skipped) when it is not installed, unless
# VEXILOR_REQUIRE_PAGE_TOOLS=1 (the test command sets it, after installing it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
validator=$here/pages/node_modules/.bin/html-validate
if [ ! -x "$validator" ] || ! command -v node >/dev/null; then
  if [ "${VEXILOR_REQUIRE_PAGE_TOOLS:-0}" = 1 ]; then
    echo "html-validate is not installed; install it with: tools/setup_pages.sh" >&2
    exit 1
  fi
  echo "html-validate is not installed: skipped (tools/setup_pages.sh installs it)"
  exit 77
fi
exec "$validator" --config "$here/pages/htmlvalidate.json" "$@"
