# bash completion for ombrix: the commands, their options, file names, and the application and key
# names of the profile named on the line. The commands and the options are read from the tool's own
# help, so they always match the installed tool; the names are listed by the tool itself, through
# the daemon or, when none serves, from the file.

# The commands, as "ombrix --help" lists them, and help.
_ombrix_commands() {
  "$1" --help 2>/dev/null | awk '/^Subcommands:/ { on = 1; next } on && /^$/ { on = 0 } on { print $1 }'
  echo help
}

# The tool's own options, which go before or after the command; each takes a value.
_ombrix_tool_options="--wait --codepage"

# The options of one command, as "ombrix help COMMAND" lists them, and the tool's own.
_ombrix_options() {
  "$1" help "$2" 2>/dev/null |
    awk '/^Options:/ { on = 1; next } on && /^$/ { on = 0 } on { print $1 }' | tr ',' '\n'
  echo $_ombrix_tool_options
}

# A word of the command line as the tool gets it: one level of quotes or backslashes taken off.
_ombrix_unquote() {
  local word=$1
  case $word in
    \'*\') word=${word:1:${#word}-2} ;;
    \"*\") word=${word:1:${#word}-2} ;;
    *) word=$(printf '%s' "$word" | sed 's/\\\(.\)/\1/g') ;;
  esac
  printf '%s' "$word"
}

# Offers the names that "ombrix list ARGS..." prints and that begin with CUR, each quoted for the
# shell: the first argument is CUR, the rest the list command.
_ombrix_names() {
  local cur name
  cur=$(_ombrix_unquote "$1")
  shift
  while IFS= read -r name; do
    [[ $name == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$name")")
  done < <("$@" 2>/dev/null)
}

_ombrix() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local tool=${COMP_WORDS[0]} command="" i
  local -a given=()  # the tool's options on the line, passed on when names are listed
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --wait|--codepage) given+=("${COMP_WORDS[i]}" "${COMP_WORDS[i + 1]}"); ((i++)) ;;
      --) break ;;
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done
  COMPREPLY=()
  case $prev in
    --wait|--codepage) return ;;  # milliseconds, a code page
    -o|--output|--file) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$_ombrix_tool_options --help --version" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$(_ombrix_commands "$tool")" -- "$cur"))
    fi
    return
  fi
  if [[ $command == help ]]; then
    [[ $i -eq $((COMP_CWORD - 1)) ]] && COMPREPLY=($(compgen -W "$(_ombrix_commands "$tool") exit-status" -- "$cur"))
    return
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_ombrix_options "$tool" "$command")" -- "$cur"))
    return
  fi
  # The command's arguments so far, past the values of the options that take one.
  local -a args=()
  local dashes=""
  for ((i++; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --) dashes=1 ;;
      --wait|--codepage) [[ -z $dashes ]] && given+=("${COMP_WORDS[i]}" "${COMP_WORDS[i + 1]}") &&
                           ((i++)) || args+=("${COMP_WORDS[i]}") ;;
      --match|-o|--output|--file) [[ -z $dashes ]] && ((i++)) || args+=("${COMP_WORDS[i]}") ;;
      -*) [[ -n $dashes ]] && args+=("${COMP_WORDS[i]}") ;;
      *) args+=("$(_ombrix_unquote "${COMP_WORDS[i]}")") ;;
    esac
  done
  # APP and KEY after FILE (after FROM and TO for diff), listed from that profile.
  local file="" app_at=1
  [[ $command == diff ]] && app_at=2
  case $command in
    list|get|size|set|delete|watch|monitor|diff)
      file=${args[app_at - 1]}
      if [[ ${#args[@]} -eq $app_at && -n $file ]]; then
        _ombrix_names "$cur" "$tool" "${given[@]}" list -- "$file"
        return
      fi
      if [[ ${#args[@]} -eq $((app_at + 1)) && $command != list && $command != diff ]]; then
        _ombrix_names "$cur" "$tool" "${given[@]}" list -- "$file" "${args[app_at]}"
        return
      fi ;;
  esac
  # FILE, and the other arguments: file names.
  [[ ${#args[@]} -gt $app_at ]] && return
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -f -- "$cur"))
}

complete -F _ombrix ombrix
