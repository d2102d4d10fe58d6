#!/usr/bin/env bash
# Runs the worked command lines of the README's "## Rendering your own file"
# section with a built orvorender and compares what it prints with the
# "text" block that follows each one, numbers masked (timings vary), so a
# README whose examples no longer match the tool fails.
#   scripts/check-readme-examples.sh <orvorender> [repository root]
# Indented "export NAME=value" and "mkdir -p <folder>" lines are followed,
# orvorender commands run with the given program in a scratch folder that
# sees the repository's tests/; other commands (which need files of the
# reader's own) are left out. Exits 1 on a difference or a failed command.
set -uo pipefail
if [ $# -lt 1 ]; then
  echo "usage: check-readme-examples.sh <orvorender> [repository root]" >&2
  exit 2
fi
tool="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
root="${2:-$(cd "$(dirname "$0")/.." && pwd)}"
readme="$root/README.md"
section="## Rendering your own file"

[ -x "$tool" ] || { echo "check-readme-examples: $tool is not a program" >&2; exit 1; }
[ -f "$readme" ] || { echo "check-readme-examples: $readme is missing" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
ln -s "$root/tests" "$work/tests"

faults=0 examples=0
envs=()
in_section=0 fence="" expected="" expect_line=0 output="" command="" command_line=0

mask() { sed -E 's/[0-9]+(\.[0-9]+)?/N/g'; }

compare() {
  examples=$((examples + 1))
  if [ "$(printf '%s' "$output" | mask)" != "$(printf '%s' "$expected" | mask)" ]; then
    echo "check-readme-examples: README.md:$command_line: '$command' prints, numbers masked:" >&2
    diff <(printf '%s\n' "$expected" | mask) <(printf '%s\n' "$output" | mask) |
      sed -n 's/^</  README:/p; s/^>/  tool:  /p' >&2
    faults=$((faults + 1))
  fi
}

run_command() {
  local words i status
  read -r -a words <<<"$1"
  for ((i = 0; i < ${#words[@]}; i++)); do
    [[ "${words[$i]}" == */orvorender ]] && words[$i]="$tool"
  done
  output="$(cd "$work" && env "${envs[@]}" "${words[@]}" 2>&1)"
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "check-readme-examples: README.md:$command_line: '$1' failed with exit status $status:" >&2
    printf '%s\n' "$output" | head -n 3 | sed 's/^/  /' >&2
    faults=$((faults + 1))
    command=""
  fi
}

mapfile -t lines <"$readme"
for ((i = 0; i < ${#lines[@]}; i++)); do
  n=$((i + 1))
  line="${lines[$i]}"
  if [ -n "$fence" ]; then
    if [[ "$line" =~ ^[[:space:]]*$fence[[:space:]]*$ ]]; then
      fence=""
      if [ -n "$command" ]; then compare; command=""; fi
    elif [ -n "$command" ]; then
      expected+="${expected:+$'\n'}$line"
    fi
    continue
  fi
  if [[ "$line" =~ ^## ]]; then
    [ "$line" = "$section" ] && in_section=1 || in_section=0
    continue
  fi
  [ "$in_section" -eq 1 ] || continue
  if [[ "$line" =~ ^[[:space:]]*(\`\`\`+|~~~+)[[:space:]]*([A-Za-z]*) ]]; then
    fence="${BASH_REMATCH[1]}"
    # Only a text block right after a command is its output.
    [ "${BASH_REMATCH[2]}" = text ] || command=""
    expected=""
    continue
  fi
  if [[ "$line" =~ ^\ \ \ \ [[:space:]]*([^[:space:]].*)$ ]]; then
    text="${BASH_REMATCH[1]}"
    if [[ "$text" =~ ^export\ +([A-Za-z_][A-Za-z0-9_]*=[^[:space:]]*)$ ]]; then
      envs+=("${BASH_REMATCH[1]}")
    elif [[ "$text" =~ ^mkdir\ +-p\ +([^[:space:]/][^[:space:]]*)$ && "/${BASH_REMATCH[1]}/" != */../* ]]; then
      mkdir -p "$work/${BASH_REMATCH[1]}"
    elif [[ "$text" =~ (^|[[:space:]])[^[:space:]]*/orvorender([[:space:]]|$) ]]; then
      command="$text" command_line=$n
      run_command "$text"
    else
      command=""
    fi
  fi
done

if [ "$examples" -eq 0 ] && [ "$faults" -eq 0 ]; then
  echo "check-readme-examples: no orvorender command with its output in the section '$section'" >&2
  exit 1
fi
if [ "$faults" -gt 0 ]; then
  echo "check-readme-examples: $faults of the README's worked examples do not match the tool" >&2
  exit 1
fi
echo "check-readme-examples: $examples worked example(s) of the README print what the README shows"
