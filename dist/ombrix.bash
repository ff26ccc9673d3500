# bash completion for ombrix: the commands, their options and file names. The commands and the
# options are read from the tool's own help, so they always match the installed tool.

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

_ombrix() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local tool=${COMP_WORDS[0]} command="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --wait|--codepage) ((i++)) ;;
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
    [[ $i -eq $((COMP_CWORD - 1)) ]] && COMPREPLY=($(compgen -W "$(_ombrix_commands "$tool")" -- "$cur"))
    return
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_ombrix_options "$tool" "$command")" -- "$cur"))
    return
  fi
  # FILE and the other arguments: file names (applications and keys are not guessed).
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -f -- "$cur"))
}

complete -F _ombrix ombrix
