#!/usr/bin/env bash
# Writes the sources as they stand into DIR (which must not exist or be
# empty), as a release tarball would hold them, without .git or build trees:
#
#   scripts/export-sources.sh DIR
#
# In a git work tree: the files git tracks and those it does not ignore,
# edits included, taken with git archive from a tree object written from a
# scratch copy of the index (the real index is left as it is). A tree
# without git is copied less build/, run/ and out/.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
to=$(mkdir -p "$1" && cd "$1" && pwd)
cd "$(dirname "$0")/.."
if cdup=$(git rev-parse --show-cdup 2>/dev/null) && [ -z "$cdup" ]; then
  index=$(mktemp "${TMPDIR:-/tmp}/tavisk-export-index.XXXXXX")
  trap 'rm -f "$index"' EXIT
  cp "$(git rev-parse --git-path index)" "$index"
  tree=$(GIT_INDEX_FILE=$index git add -A . && GIT_INDEX_FILE=$index git write-tree)
  git archive --format=tar "$tree" | tar -xf - -C "$to"
else
  tar --exclude=./.git --exclude=./build --exclude=./run --exclude=./out -cf - . | tar -xf - -C "$to"
fi
