# bash completion for lvg
_lvg() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }

  case "$prev" in
    --config | --prompt-file | --output)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --directory)
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    --url | --model | --resolution | --duration | --asset | --quote | --idempotency | \
      --timeout | --limit | --offset)
      return
      ;;
  esac

  local cmd="" i
  for ((i = 1; i < cword; i++)); do
    case "${words[i]}" in
      --config) ((i++)) ;;
      --config=*) ;;
      *)
        cmd=${words[i]}
        break
        ;;
    esac
  done

  local commands="setup me models quote submit status wait cancel ledger notifications files upload download install-skill version help"
  local opts=""
  case "$cmd" in
    "") COMPREPLY=($(compgen -W "$commands --config" -- "$cur")); return ;;
    setup) opts="--url" ;;
    quote) opts="--model --prompt-file --resolution --duration --asset" ;;
    submit) opts="--quote --idempotency" ;;
    wait) opts="--timeout" ;;
    ledger | files) opts="--limit --offset" ;;
    notifications) opts="--limit --offset read" ;;
    download) opts="--output" ;;
    install-skill) opts="--directory" ;;
    upload)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
  esac
  COMPREPLY=($(compgen -W "$opts --config" -- "$cur"))
}
complete -F _lvg lvg
