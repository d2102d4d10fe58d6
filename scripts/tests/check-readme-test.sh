#!/usr/bin/env bash
# The README check over small repositories: a README that keeps every rule
# passes, and one that breaks a rule fails with the fault named.
#   bash scripts/tests/check-readme-test.sh
set -uo pipefail
check="$(cd "$(dirname "$0")/.." && pwd)/check-readme.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
cases=0

# A repository with two scripts, a program, a file that is not executable,
# a module folder with its README and one without, and a tool whose sources
# hold its usage text and messages (and a test that holds a text of its own).
make_repo() {
  local r="$1"
  mkdir -p "$r/scripts" "$r/tools" "$r/mod/a" "$r/mod/b" "$r/tool/tests"
  printf '#!/bin/sh\n' >"$r/scripts/test.sh"
  printf '#!/bin/sh\n' >"$r/scripts/render-sample.sh"
  printf '#!/bin/sh\n' >"$r/tools/run"
  chmod +x "$r/tools/run"
  printf 'data\n' >"$r/tools/plain"
  printf '# a\n' >"$r/mod/a/README.md"
  cat >"$r/tool/options.cpp" <<'EOF2'
const char kUsage[] = R"(
                                       - res=<integral resolution for x & y axes>
                                       - aafactor=<1 | 2 | 3 | 4>
                                       - processspace=<gray | rgb | cmyk>
                                       - threadspergpu=<integer> The number of threads.
)";
void refuse() { writeText(err, "Refused option '"); }
EOF2
  printf 'const char* k = " does not appear to be a test file.\\n";\n' >"$r/tool/main.h"
  printf 'const char* k = "Only in a test";\n' >"$r/tool/tests/main_tests.cpp"
}

setup_default='## Set-up

Build and test:

    bash scripts/test.sh

Render the sample, into a folder of your choice when given:

    bash scripts/render-sample.sh
    ./tools/run --quick \
        --twice
    sh -e scripts/test.sh && bash scripts/render-sample.sh /tmp/pages
'

body_default='## Use

Commands that hold brackets which are no placeholders:

```sh
test -d build || mkdir -p "${HOME}/pages" 2>&1
[ -f build/x ] && echo yes > out.txt < in.txt
build/release/tool/orvorender in.pdf out%u.png res=300 AAFACTOR=4 "processspace=cmyk"
ORVO_X=1 build/release/tool/orvorender in.pdf none threadspergpu=8 2>&1 | grep -v dpi=300
```

Output may show anything, and prose may name `orvorender <file>`, its
`key=value` options such as `aafactor=` or `processspace=gray`, the
`ORVO_X=1` variable, and its messages, "Refused option" and "does not
appear to be a test file":

```text
Usage: orvorender <source file> [ key=value ... ]
```
'

table_default='## Where the code is

| Folder | What | README |
|---|---|---|
| `mod/a` | the first module | [README](mod/a/README.md) |
| `mod/a/` | the same, with its slash | [README](mod/a/README.md) |
'

# write_readme <repo> <set-up> <body> <table>
write_readme() {
  printf '# Project\n\nWhat it is.\n\n%s\n%s\n%s' "$2" "$3" "$4" >"$1/README.md"
}

# expect <name> pass|fail <text of the fault or empty> <set-up> <body> <table> [file to remove]
expect() {
  local name="$1" want="$2" text="$3" r="$work/$1" out status
  cases=$((cases + 1))
  make_repo "$r"
  [ -z "${7:-}" ] || rm -f "$r/$7"
  write_readme "$r" "$4" "$5" "$6"
  out="$(bash "$check" "$r" 2>&1)"
  status=$?
  if [ "$want" = pass ] && [ "$status" -ne 0 ]; then
    echo "FAIL $name: the check failed on a README that keeps the rules:" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  elif [ "$want" = fail ] && [ "$status" -eq 0 ]; then
    echo "FAIL $name: the check passed a README that breaks a rule:" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  elif [ -n "$text" ] && [[ "$out" != *"$text"* ]]; then
    echo "FAIL $name: the report does not hold \"$text\":" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  fi
}

S="$setup_default" B="$body_default" T="$table_default"

expect good pass "2 folder(s) with their README" "$S" "$B" "$T"

# Set-up commands must run the repository's own scripts and programs.
expect missing-script fail "runs 'scripts/missing.sh', which the repository does not have" \
  "${S}
    bash scripts/missing.sh
" "$B" "$T"
expect path-program fail "runs 'cmake', which is not a script or program of the repository" \
  "${S}
    cmake -S . -B build
" "$B" "$T"
expect outside-path fail "runs '../outside.sh', which is not a script or program of the repository" \
  "${S}
    bash ../outside.sh
" "$B" "$T"
expect absolute-path fail "runs '/usr/bin/make', which is not a script or program of the repository" \
  "${S}
    /usr/bin/make
" "$B" "$T"
expect not-executable fail "runs 'tools/plain', which is not executable" \
  "${S}
    tools/plain
" "$B" "$T"
expect second-of-a-list fail "runs 'cmake', which is not a script" \
  "${S}
    bash scripts/test.sh && cmake .
" "$B" "$T"
expect variables-only fail "no program in the set-up command" \
  "${S}
    ORVO_JOBS=4
" "$B" "$T"
expect no-setup-command fail "the set-up section has no indented command" \
  "## Set-up

Nothing to type.
" "$B" "$T"
expect no-setup-section fail "no '## Set-up' section" "## Start

    bash scripts/test.sh
" "$B" "$T"

# Placeholders in brackets, in the set-up section and anywhere else.
expect square-placeholder fail "holds the placeholder '[folder]'" \
  "${S}
    bash scripts/render-sample.sh [folder]
" "$B" "$T"
expect angle-placeholder fail "holds the placeholder '<file>'" "$S" "${B}
\`\`\`sh
build/release/tool/orvorender <file> out%u.png
\`\`\`
" "$T"
expect curly-placeholder fail "holds the placeholder '{name}'" "$S" "${B}
Or:

    build/release/tool/orvorender {name}.pdf none
" "$T"
expect spaced-placeholder fail "holds the placeholder '[ key=value ... ]'" "$S" "${B}
~~~bash
build/release/tool/orvorender in.pdf none [ key=value ... ]
~~~
" "$T"
expect continued-placeholder fail "holds the placeholder '<output dir>'" "$S" "${B}
    build/release/tool/orvorender in.pdf \\
        <output dir>/p%u.png
" "$T"
# The fault names the line the command starts on.
expect placeholder-line fail "README.md:7: the command 'bash scripts/render-sample.sh [folder]'" \
  "## Set-up

    bash scripts/render-sample.sh [folder]
" "$B" "$T"

# The folders of the table and their READMEs.
expect folder-without-readme fail "the folder 'mod/b' of the table has no README.md" "$S" "$B" "${T}| \`mod/b\` | the second module | none |
"
expect missing-folder fail "names the folder 'mod/c', which the repository does not have" "$S" "$B" "${T}| \`mod/c\` | a module not made yet | none |
"
expect folder-outside fail "names '../mod/a', which is not a folder of the repository" "$S" "$B" "${T}| \`../mod/a\` | outside | none |
"
expect no-table fail "no table of the code's folders" "$S" "$B" "## Where the code is

Somewhere.
"
expect empty-table fail "the table of the code's folders has no rows" "$S" "$B" "| Folder | What |
|---|---|
"

# Options and messages that drift from the tool.
expect unknown-option-in-prose fail "names the option 'antialias=', which the tool's usage text does not list" "$S" "${B}
Smooth edges need \`antialias=4\`.
" "$T"
expect unknown-option-in-command fail "names the option 'dpi=', which the tool's usage text does not list" "$S" "${B}
    build/release/tool/orvorender in.pdf none dpi=300
" "$T"
expect option-in-setup-command fail "names the option 'dpi='" \
  "${S}
    build/release/tool/orvorender in.pdf none DPI=300
" "$B" "$T"
expect choice-not-listed fail "gives 'aafactor=8', but the tool's usage text allows only 1 | 2 | 3 | 4" "$S" "${B}
    build/release/tool/orvorender in.pdf out%u.png aafactor=8
" "$T"
expect choice-not-listed-in-prose fail "gives 'processspace=lab', but the tool's usage text allows only gray | rgb | cmyk" "$S" "${B}
Or \`processspace=lab\`.
" "$T"
expect renamed-message fail 'quotes "Refused argument", which no source of the repository holds' "$S" "${B}
A refused option prints \"Refused argument\".
" "$T"
expect message-across-lines fail 'quotes "does not appear to be an test file"' "$S" "${B}
The tool says it \"does not
appear to be an test file\".
" "$T"
expect message-only-in-a-test fail 'quotes "Only in a test"' "$S" "${B}
It prints \"Only in a test\".
" "$T"
expect no-usage-text fail "no usage text with options in the tool's sources" "$S" "$B" "$T" tool/options.cpp

# The lengths.
long_setup="$S"
for i in $(seq 1 30); do long_setup+="line $i
"; done
expect long-setup fail "the set-up section has 43 lines (at most 40)" "$long_setup" "$B" "$T"
long_body="$B"
for i in $(seq 1 170); do long_body+="line $i
"; done
expect long-readme fail "lines (at most 200)" "$S" "$long_body" "$T"

if [ "$failures" -gt 0 ]; then
  echo "check-readme-test: $failures of $cases cases failed" >&2
  exit 1
fi
echo "check-readme-test: $cases cases pass"
