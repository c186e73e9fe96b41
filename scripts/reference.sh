#!/usr/bin/env bash
# Rewrites the generated blocks of the docs (docs/*.md and README.md) with
# what build/scripts/reference-tables prints now. A block is
#   <!-- generated: TABLE [ARG...] -->
#   (the program's output for TABLE ARG..., between two blank lines)
#   <!-- end generated -->
#   scripts/reference.sh           rewrites the blocks in place
#   scripts/reference.sh --check   changes nothing; fails, showing the
#                                  difference, when a block is out of date
# Builds the program first (release configuration).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/reference.sh [--check]" >&2; exit 2 ;;
esac
"$root/scripts/build.sh" release -j2 reference-tables >/dev/null
program="$root/build/scripts/reference-tables"

# Prints the file with its blocks made anew.
splice() {
  local file="$1" inside=0 line words
  while IFS= read -r line || [ -n "$line" ]; do
    if [ $inside -eq 1 ]; then
      if [ "$line" = "<!-- end generated -->" ]; then
        printf '%s\n' "$line"
        inside=0
      fi
      continue
    fi
    printf '%s\n' "$line"
    if [[ $line =~ ^\<!--\ generated:\ (.+)\ --\>$ ]]; then
      read -ra words <<< "${BASH_REMATCH[1]}"
      printf '\n'
      if ! "$program" "${words[@]}"; then
        echo "$file: the block \"${BASH_REMATCH[1]}\" could not be made" >&2
        return 1
      fi
      printf '\n'
      inside=1
    fi
  done < "$file"
  if [ $inside -eq 1 ]; then
    echo "$file: a generated block has no end marker" >&2
    return 1
  fi
}

made="$(mktemp)"
trap 'rm -f "$made"' EXIT
stale=0
for file in "$root"/docs/*.md "$root/README.md"; do
  [ -f "$file" ] || continue
  splice "$file" > "$made"
  cmp -s "$made" "$file" && continue
  if [ $check -eq 1 ]; then
    diff -u "$file" "$made" | head -n 60 || true
    stale=1
  else
    cp "$made" "$file"
    echo "updated ${file#"$root"/}"
  fi
done
if [ $stale -eq 1 ]; then
  echo "the generated parts of the docs are out of date: run scripts/reference.sh" >&2
  exit 1
fi
