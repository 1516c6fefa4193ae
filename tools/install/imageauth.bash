# bash completion for imageauth. Commands and options are read from the tool's own help, so
# they are always the ones the installed tool takes.
_imageauth() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} tool=${COMP_WORDS[0]}
  local command='' word
  for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    case $word in -*) ;; *) command=$word; break ;; esac
  done
  if [ -z "$command" ]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W '--help --version' -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "$("$tool" help 2>/dev/null | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && NF { print $1 }')" -- "$cur")
    fi
    return
  fi
  case $command in
    help)
      mapfile -t COMPREPLY < <(compgen -W "$("$tool" help 2>/dev/null | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && NF { print $1 }')" -- "$cur")
      return ;;
  esac
  case $prev in
    --secure-boot) mapfile -t COMPREPLY < <(compgen -W 'on off' -- "$cur"); return ;;
    --origin) mapfile -t COMPREPLY < <(compgen -W 'firmware option-rom removable fixed network none' -- "$cur"); return ;;
    --efivars) mapfile -t COMPREPLY < <(compgen -d -- "$cur"); return ;;
    --jobs|--owner|--device-path) COMPREPLY=(); return ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$("$tool" help "$command" 2>/dev/null | grep -o -- '--[a-z0-9-]*' | sort -u)" -- "$cur")
    return
  fi
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}
complete -o filenames -F _imageauth imageauth
