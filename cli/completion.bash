# Bash completion for hivehound: its switches and long options, the root names after --key=, the type names
# after --types= (a list, completed after its last comma), the choices of --color=, and file names after
# --undo=, --import= and --patterns=. Installed as share/bash-completion/completions/hivehound, where
# bash-completion loads it on the first <Tab> after "hivehound"; it uses nothing of bash-completion, so
# `source` works too.
#
# Bash splits "--key=HK" into "--key", "=" and "HK" where "=" is in COMP_WORDBREAKS (the default), and
# leaves it whole where it is not; both are read. tests/package/docs_test.py checks every long option and
# switch of `hivehound --help` against these lists, and the root names against the tool's own.

# One line for each long option: the words that complete it, "=" closing an option that takes a value.
_hivehound_long_options=(
    --regexp=
    --replace=
    --patterns=
    --registry=
    --key=
    --keys
    --types=
    --since=
    --until=
    --count
    --list-keys
    --only-matching
    --max-count=
    --word
    --whole
    --json
    --color --color= --colour --colour=
    --global
    --dry-run
    --undo=
    --import=
    --no-logs
    --help
    --version
)
_hivehound_switches=(-lm -u -cr -cu -n -v -vr -i -q -F)
_hivehound_roots=(HKEY_LOCAL_MACHINE HKLM HKEY_USERS HKU HKEY_CLASSES_ROOT HKCR HKEY_CURRENT_USER HKCU)
_hivehound_types=(sz expand_sz multi_sz dword qword binary other all)

# Sets COMPREPLY to the completions of VALUE, the text after "OPTION=" so far.
_hivehound_value() {
    local option=$1 value=$2
    case $option in
        --key) COMPREPLY=($(compgen -W "${_hivehound_roots[*]}" -- "$value")) ;;
        --types)
            local listed=
            [[ $value == *,* ]] && listed=${value%,*},
            COMPREPLY=($(compgen -P "$listed" -W "${_hivehound_types[*]}" -- "${value##*,}"))
            ;;
        --color | --colour) COMPREPLY=($(compgen -W "never always auto" -- "$value")) ;;
        --undo | --import | --registry | --patterns)
            compopt -o filenames
            local IFS=$'\n'
            COMPREPLY=($(compgen -f -- "$value"))
            return
            ;;
        *) COMPREPLY=() ;;
    esac
    # A key path goes on after its root, a list after a comma.
    [[ $option == --key || $option == --types ]] && compopt -o nospace
}

_hivehound() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local before=${COMP_WORDS[COMP_CWORD-1]:-}
    COMPREPLY=()
    if [[ $cur == = ]]; then
        _hivehound_value "$before" ""
    elif [[ $before == = && $COMP_CWORD -ge 2 ]]; then
        _hivehound_value "${COMP_WORDS[COMP_CWORD-2]}" "$cur"
    elif [[ $cur == --*=* ]]; then
        # "=" is no word break here: the option is part of the word, and of each completion.
        _hivehound_value "${cur%%=*}" "${cur#*=}"
        local index
        for index in "${!COMPREPLY[@]}"; do COMPREPLY[index]=${cur%%=*}=${COMPREPLY[index]}; done
    elif [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "${_hivehound_switches[*]} ${_hivehound_long_options[*]}" -- "$cur"))
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace
    fi
    return 0
}

complete -F _hivehound hivehound
