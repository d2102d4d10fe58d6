#!/usr/bin/env bash
# The README examples check over a fake tool: examples that print what
# the README shows pass whatever their timings, and one that prints another
# line, leaves one out, fails or is missing fails with the fault named.
#   bash scripts/tests/check-readme-examples-test.sh
set -uo pipefail
check="$(cd "$(dirname "$0")/.." && pwd)/check-readme-examples.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
cases=0

# The fake prints the file it was given and a timing that changes from
# run to run; it fails unless the README's variable is set and its output
# folder exists, and refuses an unknown option.
mkdir -p "$work/bin/tool"
cat >"$work/bin/tool/orvorender" <<'EOF'
#!/bin/sh
[ "${ORVO_TEST_READY:-}" = 1 ] || { echo "not ready" >&2; exit 134; }
case "$3" in bad=*) echo "Refused option '$3'" >&2; exit 1 ;; esac
[ "$2" = none ] || [ -d "$(dirname "$2")" ] || { echo "no folder" >&2; exit 99; }
echo "The file $1 is read."
echo "Elapsed $$.$(date +%N)"
EOF
chmod +x "$work/bin/tool/orvorender"

intro='# Project

## Set-up

    bash scripts/test.sh

## Rendering your own file

    export ORVO_TEST_READY=1
    mkdir -p build/pages
'

good_example='
    build/release/tool/orvorender tests/files/a.pdf build/pages/p%u.png

```text
The file tests/files/a.pdf is read.
Elapsed 0.25
```
'

# expect <name> pass|fail <text of the report or empty> <README>
expect() {
  local name="$1" want="$2" text="$3" r="$work/$1" out status
  cases=$((cases + 1))
  mkdir -p "$r/tests"
  printf '%s' "$4" >"$r/README.md"
  out="$(bash "$check" "$work/bin/tool/orvorender" "$r" 2>&1)"
  status=$?
  if [ "$want" = pass ] && [ "$status" -ne 0 ]; then
    echo "FAIL $name: the check failed on examples that match:" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  elif [ "$want" = fail ] && [ "$status" -eq 0 ]; then
    echo "FAIL $name: the check passed an example that does not match:" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  elif [ -n "$text" ] && [[ "$out" != *"$text"* ]]; then
    echo "FAIL $name: the report does not hold \"$text\":" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  fi
}

expect matching pass "2 worked example(s)" "${intro}${good_example}
Without output:

    build/release/tool/orvorender tests/files/b.pdf none

\`\`\`text
The file tests/files/b.pdf is read.
Elapsed 1.5
\`\`\`

Commands of files the reader has are left out:

    gs -o stamped.pdf mine.pdf

## Other

    build/release/tool/orvorender elsewhere.pdf none

\`\`\`text
not checked outside the section
\`\`\`
"
expect other-line fail "README: The file tests/files/a.pdf was read." "${intro}
    build/release/tool/orvorender tests/files/a.pdf build/pages/p%u.png

\`\`\`text
The file tests/files/a.pdf was read.
Elapsed 0.25
\`\`\`
"
expect line-left-out fail "tool:   Elapsed N" "${intro}
    build/release/tool/orvorender tests/files/a.pdf build/pages/p%u.png

\`\`\`text
The file tests/files/a.pdf is read.
\`\`\`
"
expect failing-command fail "failed with exit status 1" "${intro}
    build/release/tool/orvorender tests/files/a.pdf none bad=1

\`\`\`text
The file tests/files/a.pdf is read.
Elapsed 0.25
\`\`\`
"
expect folder-not-made fail "failed with exit status 99" "## Rendering your own file

    export ORVO_TEST_READY=1
    build/release/tool/orvorender tests/files/a.pdf build/pages/p%u.png

\`\`\`text
The file tests/files/a.pdf is read.
Elapsed 0.25
\`\`\`
"
expect variable-not-set fail "failed with exit status 134" "## Rendering your own file

    mkdir -p build/pages
    build/release/tool/orvorender tests/files/a.pdf build/pages/p%u.png

\`\`\`text
The file tests/files/a.pdf is read.
Elapsed 0.25
\`\`\`
"
expect no-examples fail "no orvorender command with its output" "${intro}
    gs -o stamped.pdf mine.pdf
"

if [ "$failures" -gt 0 ]; then
  echo "check-readme-examples-test: $failures of $cases cases failed" >&2
  exit 1
fi
echo "check-readme-examples-test: $cases cases pass"
