#!/usr/bin/env bash
# Checks that the root README.md still tells a newcomer the truth:
#   - it has at most 200 lines, and its "## Set-up" section at most 40;
#   - every indented command of the set-up section runs a script or program
#     of the repository (a relative path to a file in the tree, run through
#     bash or sh, or executable), never a tool from elsewhere;
#   - no command of the README holds a placeholder in brackets, such as
#     "[folder]", "<file>" or "{name}" (copied as it stands, it would make a
#     file or folder of that name, or fail);
#   - every folder in the first column of the table whose header starts with
#     "Folder" exists and has its own README.md;
#   - every option the README names (`key=` or `key=value` in inline code, and
#     the key=value arguments of an orvorender command) is one the tool's
#     usage text lists, with a value it lists when it lists a choice;
#   - every text in double quotes outside code is the system's own: some
#     non-test source of the repository holds it (a renamed message or key
#     fails the check). Other texts go in backticks.
# Commands are the lines of indented blocks (four spaces or a tab, after a
# blank line, outside fenced blocks) and of fenced blocks without an info
# string or marked sh, bash or shell; fenced "text" blocks show
# output and are not commands.
#   scripts/check-readme.sh [repository root]   (default: this checkout)
# Prints each fault as "README.md:<line>: <what>" and exits 1 when there is any.
set -uo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
readme="$root/README.md"
max_lines=200
max_setup_lines=40

faults=0
fault() {
  echo "check-readme: README.md:$1: $2" >&2
  faults=$((faults + 1))
}

if [ ! -f "$readme" ]; then
  echo "check-readme: $readme is missing" >&2
  exit 1
fi
mapfile -t lines <"$readme"
total=${#lines[@]}
[ "$total" -le "$max_lines" ] || fault "$total" "the README has $total lines (at most $max_lines)"

# The options of the tool's usage text ("  - key=<values>"), each with its
# choices when the usage gives them as "a | b | c" (empty: any value).
declare -A usage_values=()
usage_re='^[[:space:]]*-[[:space:]]+([a-z0-9]+)=<([^>]*)>'
choices_re='^[a-z0-9]+( *[|] *[a-z0-9]+)+$'
while IFS= read -r usage_line; do
  [[ "$usage_line" =~ $usage_re ]] || continue
  key="${BASH_REMATCH[1]}" choices="${BASH_REMATCH[2]}"
  if [[ "$choices" =~ $choices_re ]]; then
    choices="${choices// /}"
    usage_values[$key]="${choices//|/ }"
  else
    usage_values[$key]=""
  fi
done < <(cat "$root"/tool/*.cpp "$root"/tool/*.h 2>/dev/null)
[ "${#usage_values[@]}" -gt 0 ] || fault 1 "no usage text with options in the tool's sources (tool/*.cpp, tool/*.h)"

check_option() {
  local n="$1" key="${2,,}" value="${3,,}" choice
  # The usage's own name for any option.
  [ "$key" = key ] && [ "$value" = value ] && return
  if [ -z "${usage_values[$key]+set}" ]; then
    fault "$n" "the README names the option '$key=', which the tool's usage text does not list"
    return
  fi
  [ -n "$value" ] && [ -n "${usage_values[$key]}" ] || return
  for choice in ${usage_values[$key]}; do [ "$value" = "$choice" ] && return; done
  fault "$n" "the README gives '$key=$value', but the tool's usage text allows only ${usage_values[$key]// / | }"
}

# Quoted texts, looked up once each in the non-test sources.
declare -A quote_found=()
check_quote() {
  local n="$1" text="$2"
  if [ -z "${quote_found[$text]+set}" ]; then
    if grep -rqF --include='*.cpp' --include='*.h' --include='*.c' --include='*.ps' \
      --exclude-dir=tests --exclude-dir=build --exclude-dir=.git -- "$text" "$root"; then
      quote_found[$text]=1
    else
      quote_found[$text]=0
    fi
  fi
  [ "${quote_found[$text]}" -eq 1 ] ||
    fault "$n" "the README quotes \"$text\", which no source of the repository holds (a text of the system's own goes in double quotes, any other in backticks)"
}

# A paragraph of prose (or one table row or heading), its lines joined.
prose="" prose_line=0
code_re='`([^`]*)`'
quote_re='"([^"]+)"'
option_re='^([a-z][a-z0-9]*)=([^[:space:]]*)$'
flush_prose() {
  local rest="$prose" match
  prose=""
  [ -n "$rest" ] || return
  while [[ "$rest" =~ $code_re ]]; do
    match="${BASH_REMATCH[0]}"
    [[ "${BASH_REMATCH[1]}" =~ $option_re ]] && check_option "$prose_line" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    rest="${rest/"$match"/ }"
  done
  while [[ "$rest" =~ $quote_re ]]; do
    match="${BASH_REMATCH[0]}"
    check_quote "$prose_line" "${BASH_REMATCH[1]}"
    rest="${rest/"$match"/ }"
  done
}
take_prose_line() {
  local text="$2"
  text="${text#"${text%%[![:space:]]*}"}"
  if [ -z "$prose" ]; then prose_line=$1; prose="$text"; else prose+=" $text"; fi
}

# Placeholders: a word in square, angle or curly brackets ("${VAR}" is not one).
placeholder_re='\[ *[A-Za-z][^][]*\]|<[A-Za-z][^<>]*[^<> ]>|(^|[^$])\{[A-Za-z][^{}]*\}'

# The program a command runs must be a file of the repository.
check_program() {
  local n="$1" command="$2" words word through="" i=0
  read -r -a words <<<"$command"
  while [ $i -lt ${#words[@]} ] && [[ "${words[$i]}" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do i=$((i + 1)); done
  if [ $i -lt ${#words[@]} ] && [[ "${words[$i]}" =~ ^(bash|sh)$ ]]; then
    through="${words[$i]}"
    i=$((i + 1))
    while [ $i -lt ${#words[@]} ] && [[ "${words[$i]}" == -* ]]; do i=$((i + 1)); done
  fi
  if [ $i -ge ${#words[@]} ]; then
    fault "$n" "no program in the set-up command '$command'"
    return
  fi
  word="${words[$i]}"
  word="${word#./}"
  if [[ "$word" != */* || "$word" == /* || "/$word/" == */../* ]]; then
    fault "$n" "the set-up command '$command' runs '$word', which is not a script or program of the repository"
  elif [ ! -f "$root/$word" ]; then
    fault "$n" "the set-up command '$command' runs '$word', which the repository does not have"
  elif [ -z "$through" ] && [ ! -x "$root/$word" ]; then
    fault "$n" "the set-up command '$command' runs '$word', which is not executable (run it through bash)"
  fi
}

in_setup=0 setup_start=0 setup_lines=0 setup_commands=0
fence="" fence_is_command=0 previous_blank=1 in_indented=0 commands=0
in_table=0 table_rows=0 tables=0
pending="" pending_line=0 pending_setup=0

check_command() {
  local n="$1" command="$2" setup="$3" part
  commands=$((commands + 1))
  if [[ "$command" =~ $placeholder_re ]]; then
    fault "$n" "the command '$command' holds the placeholder '${BASH_REMATCH[0]#[^[<\{]}'"
  fi
  # The options given to the tool itself.
  local words word i program=-1
  read -r -a words <<<"$command"
  for ((i = 0; i < ${#words[@]}; i++)); do
    if [[ "${words[$i]}" == orvorender || "${words[$i]}" == */orvorender ]]; then program=$i; break; fi
  done
  if [ "$program" -ge 0 ]; then
    for ((i = program + 1; i < ${#words[@]}; i++)); do
      word="${words[$i]//[\"\']/}"
      [[ "$word" == *[\;\&\|]* ]] && break
      [[ "$word" =~ ^([A-Za-z][A-Za-z0-9]*)=(.*)$ ]] && check_option "$n" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    done
  fi
  if [ "$setup" -eq 1 ]; then
    setup_commands=$((setup_commands + 1))
    # Each command of a list (&&, ||, ;, |) must be the repository's.
    local rest="$command"
    rest="${rest//&&/;}"
    rest="${rest//||/;}"
    rest="${rest//|/;}"
    IFS=';' read -r -a parts <<<"$rest"
    for part in "${parts[@]}"; do
      [[ "$part" =~ [^[:space:]] ]] && check_program "$n" "$part"
    done
  fi
}

# A command ending in a backslash continues on the next line.
take_command_line() {
  local n="$1" text="$2" setup="$3"
  if [ -z "$pending" ]; then pending_line=$n; pending_setup=$setup; fi
  if [[ "$text" == *\\ ]]; then
    pending+="${text%\\} "
    return
  fi
  pending+="$text"
  [[ "$pending" =~ [^[:space:]] ]] && check_command "$pending_line" "$pending" "$pending_setup"
  pending=""
}

check_table_row() {
  local n="$1" row="$2" cell folder
  cell="${row#|}"
  cell="${cell%%|*}"
  if [[ "$cell" =~ \`([^\`]+)\` ]]; then
    folder="${BASH_REMATCH[1]}"
  else
    folder="$(echo "$cell" | xargs)"
  fi
  folder="${folder%/}"
  table_rows=$((table_rows + 1))
  if [ -z "$folder" ] || [[ "$folder" == /* || "/$folder/" == */../* ]]; then
    fault "$n" "the table names '$folder', which is not a folder of the repository"
  elif [ ! -d "$root/$folder" ]; then
    fault "$n" "the table names the folder '$folder', which the repository does not have"
  elif [ ! -f "$root/$folder/README.md" ]; then
    fault "$n" "the folder '$folder' of the table has no README.md"
  fi
}

for ((i = 0; i < total; i++)); do
  n=$((i + 1))
  line="${lines[$i]}"

  if [ -n "$fence" ]; then
    if [[ "$line" =~ ^[[:space:]]*$fence[[:space:]]*$ ]]; then
      fence=""
    elif [ "$fence_is_command" -eq 1 ]; then
      take_command_line "$n" "$line" "$in_setup"
    fi
    [ "$in_setup" -eq 1 ] && setup_lines=$((setup_lines + 1))
    previous_blank=0
    continue
  fi

  if [[ "$line" =~ ^#{1,2}[[:space:]] ]]; then
    if [ "$in_setup" -eq 1 ]; then in_setup=0; fi
    if [[ "$line" =~ ^##[[:space:]]+Set-up[[:space:]]*$ ]]; then
      in_setup=1 setup_start=$n setup_lines=0
    fi
  fi
  [ "$in_setup" -eq 1 ] && setup_lines=$((setup_lines + 1))

  if [[ "$line" =~ ^[[:space:]]*(\`\`\`+|~~~+)[[:space:]]*([A-Za-z]*) ]]; then
    fence="${BASH_REMATCH[1]}"
    case "${BASH_REMATCH[2]}" in
      ""|sh|bash|shell) fence_is_command=1 ;;
      *) fence_is_command=0 ;;
    esac
    flush_prose
    in_indented=0 previous_blank=0
    continue
  fi

  if [[ "$line" =~ ^(\ \ \ \ |$'\t')[[:space:]]*([^[:space:]].*)$ ]] && { [ "$previous_blank" -eq 1 ] || [ "$in_indented" -eq 1 ]; }; then
    flush_prose
    in_indented=1
    take_command_line "$n" "${BASH_REMATCH[2]}" "$in_setup"
    previous_blank=0
    continue
  fi
  if [[ "$line" =~ ^[[:space:]]*$ ]]; then
    flush_prose
    previous_blank=1
    in_table=0
    continue
  fi
  in_indented=0 previous_blank=0

  # Headings and table rows stand alone; a list item starts a new paragraph.
  if [[ "$line" =~ ^(#|\|) ]]; then
    flush_prose
    take_prose_line "$n" "$line"
    flush_prose
  else
    [[ "$line" =~ ^[[:space:]]*([-*+]|[0-9]+[.\)])[[:space:]] ]] && flush_prose
    take_prose_line "$n" "$line"
  fi

  if [ "$tables" -eq 0 ] && [[ "$line" =~ ^\|[[:space:]]*[Ff]older[[:space:]]*\| ]]; then
    in_table=1 tables=1
    continue
  fi
  if [ "$in_table" -eq 1 ]; then
    if [[ "$line" =~ ^\|[[:space:]:-]+\| ]]; then continue; fi
    if [[ "$line" == \|* ]]; then check_table_row "$n" "$line"; else in_table=0; fi
  fi
done
flush_prose
[ -n "$pending" ] && check_command "$pending_line" "$pending" "$pending_setup"

if [ "$setup_start" -eq 0 ]; then
  fault "$total" "no '## Set-up' section"
else
  [ "$setup_lines" -le "$max_setup_lines" ] ||
    fault "$setup_start" "the set-up section has $setup_lines lines (at most $max_setup_lines)"
  [ "$setup_commands" -gt 0 ] || fault "$setup_start" "the set-up section has no indented command"
fi
[ "$tables" -eq 1 ] || fault "$total" "no table of the code's folders (a header row starting with '| Folder |')"
[ "$tables" -eq 0 ] || [ "$table_rows" -gt 0 ] || fault "$total" "the table of the code's folders has no rows"

if [ "$faults" -gt 0 ]; then
  echo "check-readme: $faults fault(s) in $readme" >&2
  exit 1
fi
echo "check-readme: README.md passes: $total lines, set-up section $setup_lines lines with $setup_commands command(s), $commands command(s) without placeholders, $table_rows folder(s) with their README"
