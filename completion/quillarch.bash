# bash completion for quillarch: command words, options, and file names for
# the archive (directories for extract's destination). Needs nothing beyond
# bash itself; the bash-completion package loads it on demand.

_quillarch() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="list ls extract x test t cat search grep info formats daemon daemon-status daemon-stop"
    local options="-j --no-nested --max-depth --max-total --max-entry --max-ratio --max-entries -i --regex --binary --max-matches --json -q -h --help -V --version"

    COMPREPLY=()
    # The value of an option that takes one: nothing sensible to offer.
    case $prev in
        -j | --max-depth | --max-total | --max-entry | --max-ratio | --max-entries | --max-matches)
            return 0
            ;;
    esac

    # The positional words before the current one (options and their values left out).
    local -a words=()
    local i w
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        case $w in
            -j | --max-depth | --max-total | --max-entry | --max-ratio | --max-entries | --max-matches)
                ((i++))
                ;;
            -d)
                ((${#words[@]} == 0)) && words+=(extract)
                ;;
            -?*) ;;
            *) words+=("$w") ;;
        esac
    done

    if [[ $cur == -?* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return 0
    fi
    if ((${#words[@]} == 0)); then
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        return 0
    fi

    # Which positional word is being completed: 1 is the first after the command.
    local n=${#words[@]}
    local kind=none
    case ${words[0]} in
        list | ls | test | t | info) ((n == 1)) && kind=file ;;
        extract | x) ((n == 1)) && kind=file; ((n == 2)) && kind=dir ;;
        cat) ((n == 1)) && kind=file ;;
        search | grep) ((n == 2)) && kind=file ;;
    esac
    case $kind in
        file)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            ;;
        dir)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            ;;
    esac
    return 0
}

complete -F _quillarch quillarch
