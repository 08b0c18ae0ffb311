# bash completion for dorva, the receiving side of dorva-up
#
# People start dorva by hand for its daemon; the server mode is what a
# remote shell runs. Options are completed from the list below, which must
# match the options of dorva's usage text and --version (a test compares
# them). Values: files for --config, nothing for numbers and addresses;
# other words complete as directories (the destination of the server mode).

_dorva() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD-1]}

    local opts="--server --daemon --address --port --config --no-detach
        --protocol= --checksum-seed= --version"

    # --option=VALUE arrives as "--option", "=" and the value.
    if [[ $cur == = ]] && ((COMP_CWORD > 0)); then
        COMPREPLY=()
        return 0
    fi
    if [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        COMPREPLY=()
        return 0
    fi
    if [[ $cur == --*=* ]]; then
        COMPREPLY=()
        return 0
    fi

    case $prev in
        --config)
            local IFS=$'\n'
            COMPREPLY=($(compgen -f -- "$cur"))
            compopt -o filenames 2>/dev/null
            return 0
            ;;
        --address|--port)
            COMPREPLY=()
            return 0
            ;;
    esac

    if [[ $cur == -* ]]; then
        local IFS=$' \t\n'
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
        return 0
    fi
    local IFS=$'\n'
    COMPREPLY=($(compgen -d -- "$cur"))
    compopt -o filenames 2>/dev/null
    return 0
}

complete -F _dorva dorva
