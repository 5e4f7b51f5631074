# bash completion for tavisk-call: its options, the values of --socket and
# --timeout, and the adapter's methods in the METHOD place. The method list
# is the adapter's tavisk.help document; scripts/check-package.sh checks
# that the two agree.

_tavisk_call() {
    local cur prev words cword split
    _init_completion -s || return

    local methods="tavisk.scan tavisk.status tavisk.targets tavisk.config tavisk.version tavisk.exec tavisk.help"
    local options="--socket --timeout --pretty --raw --repeat --help"

    case $prev in
        --socket | -socket)
            # Unix sockets and the directories that may hold them.
            local IFS=$'\n' f
            COMPREPLY=()
            for f in $(compgen -f -- "$cur"); do
                [[ -S $f || -d $f ]] && COMPREPLY+=("$f")
            done
            compopt -o filenames 2>/dev/null
            return
            ;;
        --timeout | -timeout)
            COMPREPLY=($(compgen -W '500ms 2s 10s 90s 5m 1h' -- "$cur"))
            return
            ;;
        --repeat | -repeat)
            return
            ;;
    esac
    $split && return

    # Words after the options: METHOD, then PAYLOAD. An option takes the
    # next word as its value unless it was given as --name=value; after --
    # every word is an argument, and a dash with a digit is a payload.
    local i w args=0 options_end=0
    for ((i = 1; i < cword; i++)); do
        w=${words[i]}
        if ((!options_end)); then
            case $w in
                --) options_end=1; continue ;;
                --socket | -socket | --timeout | -timeout | --repeat | -repeat) ((i++)); continue ;;
                - | -[0-9]*) ;;
                -*) continue ;;
            esac
        fi
        ((args++))
    done

    if ((!options_end)) && [[ $cur == -* && $cur != -[0-9]* ]]; then
        COMPREPLY=($(compgen -W "$options --" -- "$cur"))
        return
    fi
    case $args in
        0) COMPREPLY=($(compgen -W "$methods" -- "$cur")) ;;
        # The payload: a JSON value, or - for standard input.
        1) COMPREPLY=($(compgen -W "-" -- "$cur")) ;;
    esac
} &&
    complete -F _tavisk_call tavisk-call
