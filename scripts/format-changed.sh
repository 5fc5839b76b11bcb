#!/usr/bin/env bash
# Lays out, with the tree's .clang-format, only the lines that differ from COMMIT (default HEAD),
# so that unrelated lines and other branches' merges stay as they are. --check prints the
# difference and fails instead of changing files.
# As a pre-commit hook: ln -s ../../scripts/format-changed.sh .git/hooks/pre-commit
# (in a worktree, in the folder `git rev-parse --git-path hooks` names), then the hook checks.
set -euo pipefail
cd "$(git rev-parse --show-toplevel)"
check=0
if [[ "${1:-}" == "--check" ]]; then
  check=1
  shift
fi
# Run as a hook: check, never rewrite what is being committed.
[[ "$(basename "$0")" == "pre-commit" ]] && check=1
command -v git-clang-format >/dev/null || { echo "git-clang-format is missing (package clang-format)" >&2; exit 1; }
args=(--extensions h,hpp,cpp,cc --style file)
if [[ $# -gt 0 ]]; then
  args+=("$1")
fi
if [[ ${check} -eq 1 ]]; then
  out=$(git clang-format --diff "${args[@]}" || true)
  if [[ -n "${out}" && "${out}" != *"no modified files to format"* && "${out}" != *"did not modify any files"* ]]; then
    echo "${out}"
    echo "Lines laid out differently from .clang-format: run scripts/format-changed.sh" >&2
    exit 1
  fi
  exit 0
fi
git clang-format --force "${args[@]}"
