# bash completion for pcord(1): RATE, SPEED, PORT (with the serial devices
# pcord --list-ports finds), MODE, and files to send; options ("--" and a
# letter) anywhere before MODE.
_pcord() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local i n=0 in_options=1 mode=
    # The position of the word among the four positional arguments.
    for ((i = 1; i < COMP_CWORD; i++)); do
        local word=${COMP_WORDS[i]}
        if ((in_options && n < 4)) && [[ $word == --[a-zA-Z]* || $word == -- ]]; then
            [[ $word == -- ]] && in_options=0
            [[ $word == --retries ]] && ((i++))  # and its number
            continue
        fi
        ((n == 3)) && mode=$word
        ((n++))
    done
    COMPREPLY=()
    if ((in_options && n < 4)) && [[ ${COMP_WORDS[COMP_CWORD - 1]} == --retries ]]; then
        COMPREPLY=($(compgen -W '10 20 50 100' -- "$cur"))
        return
    fi
    if ((in_options && n < 4)) && [[ $cur == --* ]]; then
        COMPREPLY=($(compgen -W '--local --quiet --retries --list-ports --help --version' -- "$cur"))
        return
    fi
    case $n in
    0) COMPREPLY=($(compgen -W '-X -L19200 -L38400 -L57600 -L115200' -- "$cur")) ;;
    1) COMPREPLY=($(compgen -W '-B300 -B1200 -B2400 -B4800 -B9600 -B19200' -- "$cur")) ;;
    2)
        # The devices pcord finds first; any other path as a file name.
        local devices
        devices=$("${COMP_WORDS[0]}" --list-ports 2>/dev/null | cut -d' ' -f1 | sed 's/^/-P/')
        COMPREPLY=($(compgen -W "-P1 -P2 -P- -Ptcp: -Ptelnet: $devices" -- "$cur"))
        if [[ ${#COMPREPLY[@]} -eq 0 && ($cur == -P/* || $cur == -P.*) ]]; then
            local path
            while IFS= read -r path; do COMPREPLY+=("-P$path"); done < <(compgen -f -- "${cur#-P}")
        fi
        ;;
    3) COMPREPLY=($(compgen -W 'S R' -- "$cur")) ;;
    *)
        if [[ $mode == [Ss]* ]]; then
            local file
            while IFS= read -r file; do COMPREPLY+=("$file"); done < <(compgen -f -- "$cur")
        fi
        ;;
    esac
}
complete -o filenames -F _pcord pcord
