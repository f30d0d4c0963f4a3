#!/usr/bin/env bash
# Checks that every tracked C/C++ file is formatted as .clang-format says (clang-format 14); lists the
# offending lines and fails otherwise. Fix a file with: clang-format-14 -i FILE
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || true)
if [ -z "$format" ]; then
  scripts/install-deps.sh >&2
  format=$(command -v clang-format-14)
fi
git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | xargs -0 "$format" --dry-run -Werror
