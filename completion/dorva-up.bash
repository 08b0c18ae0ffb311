# bash completion for dorva-up
#
# Options are completed from the list below, which must match the option
# lines of `dorva-up --help` (a test compares the two). The value of an
# option is completed by its kind: files for pattern files, directories for
# directory options, commands for the remote shell, nothing for numbers and
# free text. Other words complete as local files (the sources; the
# destination is typed by hand).

_dorva_up() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD-1]}

    local long_opts="--verbose --quiet --checksum --archive --recursive --relative
        --backup --backup-dir --suffix= --update --links --copy-links
        --copy-unsafe-links --safe-links --hard-links --perms --owner --group
        --devices --times --sparse --dry-run --whole-file --no-whole-file
        --one-file-system --block-size= --rsh= --dorva-path= --password-file=
        --cvs-exclude
        --existing --ignore-existing --delete --delete-excluded --delete-after
        --ignore-errors --max-delete= --partial --force --numeric-ids
        --timeout= --ignore-times --size-only --modify-window= --temp-dir=
        --compare-dest= --compress --exclude= --exclude-from= --include=
        --include-from= --version --stats --progress --progress-total --log-format=
        --bwlimit= --help"
    local short_opts="-v -q -c -a -r -R -b -u -l -L -H -p -o -g -D -t -S -n -W
        -x -B -e -C -I -T -P -z -h"

    # A value given as --option=VALUE. bash normally breaks words at "=", so
    # the option, the "=" and the value arrive as words of their own.
    if [[ $cur == = ]] && ((COMP_CWORD > 0)); then
        _dorva_up_value "$prev" "" ""
        return 0
    fi
    if [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        _dorva_up_value "${COMP_WORDS[COMP_CWORD-2]}" "$cur" ""
        return 0
    fi
    if [[ $cur == --*=* ]]; then
        local opt=${cur%%=*} value=${cur#*=}
        _dorva_up_value "$opt" "$value" "$opt="
        return 0
    fi

    # A value given as the next word.
    case $prev in
        --backup-dir|--suffix|--block-size|-B|--rsh|-e|--dorva-path|--password-file|\
        --max-delete|\
        --timeout|--modify-window|--temp-dir|-T|--compare-dest|--exclude|\
        --exclude-from|--include|--include-from|--log-format|--bwlimit)
            _dorva_up_value "$prev" "$cur" ""
            return 0
            ;;
    esac

    if [[ $cur == --* ]]; then
        local IFS=$' \t\n'
        COMPREPLY=($(compgen -W "$long_opts" -- "$cur"))
        # An option that takes a value keeps the cursor after its "=".
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
        return 0
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$short_opts $long_opts" -- "$cur"))
        return 0
    fi
    COMPREPLY=($(compgen -f -- "$cur"))
    compopt -o filenames 2>/dev/null
    return 0
}

# _dorva_up_value OPTION TEXT PREFIX: completes TEXT as the value of OPTION;
# each reply starts with PREFIX.
_dorva_up_value() {
    local opt=$1 text=$2 prefix=$3 kind
    case $opt in
        --exclude-from|--include-from|--password-file) kind=file ;;
        --backup-dir|--temp-dir|-T|--compare-dest) kind=dir ;;
        --rsh|-e) kind=command ;;
        --dorva-path) kind=path ;;
        *) kind=none ;;
    esac
    local IFS=$'\n'
    case $kind in
        file | path) COMPREPLY=($(compgen -f -- "$text")) ;;
        dir) COMPREPLY=($(compgen -d -- "$text")) ;;
        command) COMPREPLY=($(compgen -c -- "$text")) ;;
        none) COMPREPLY=() ; return 0 ;;
    esac
    if [[ -n $prefix ]]; then
        local i
        for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=$prefix${COMPREPLY[i]}; done
    elif [[ $kind != command ]]; then
        compopt -o filenames 2>/dev/null
    fi
    return 0
}

complete -F _dorva_up dorva-up
