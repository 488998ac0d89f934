#!/usr/bin/env bash
# The bash completions of miravu, veldra and q0conv, asked as the shell asks
# them (COMP_WORDS, COMP_CWORD, COMP_LINE, COMP_POINT) in a directory of
# pictures, with bash-completion's framework loaded or without it.
#   completion_test.sh SOURCE_DIR framework|standalone [Q0CONV_BIN]
# Exit status 77: the framework is not installed (the test is skipped).
set -uo pipefail
source_dir=$(cd "$1" && pwd)
mode=$2
q0conv_bin=${3:+$(realpath "$3")}

framework=/usr/share/bash-completion/bash_completion
if [[ $mode == framework ]]; then
    [[ -r $framework ]] || { echo "completion_test: no $framework; skipped"; exit 77; }
    # shellcheck source=/dev/null
    source "$framework"
fi
# Readline set up as in an interactive shell, where compgen takes the word's
# quoting off as it finds files.
bind 'set bell-style none' 2>/dev/null
for c in miravu veldra q0conv; do
    # shellcheck source=/dev/null
    source "$source_dir/completions/$c" || { echo "completion_test: $c does not load" >&2; exit 1; }
done

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
mkdir "Sub Dir" pics
touch PIC.Q0 PIC.FAL pic2.q0 photo.2024.Q0 "My Pic.Q0" shot.png shot.PNG notes.txt "Sub Dir/TALL.Q0"
export HOME=$dir

failures=0
# The candidates for the line's last word (the cursor at the line's end), one
# a line, sorted. The line is cut into words as readline cuts it: at blanks
# (not at an escaped one), with "=" and ":" words of their own.
complete_line() {
    local line=$1 w= c i function
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMP_WORDS=()
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        case $c in
            ' ') [[ $w ]] && COMP_WORDS+=("$w"); w= ;;
            '\') w+=$c${line:i+1:1}; ((i++)) ;;
            = | :) [[ $w ]] && COMP_WORDS+=("$w"); w=$c
                   [[ $i -lt $((${#line} - 1)) ]] && { COMP_WORDS+=("$w"); w=; } ;;
            *) w+=$c ;;
        esac
    done
    [[ $w || $line == *' ' ]] && COMP_WORDS+=("$w")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    function=$(complete -p "${COMP_WORDS[0]}" | sed -n 's/.*-F \([^ ]*\).*/\1/p')
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
    ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

# check LINE EXPECTED: the candidates, separated by ", " in EXPECTED.
check() {
    local got want
    got=$(complete_line "$1" | paste -sd, | sed 's/,/, /g')
    want=$2
    if [[ $got != "$want" ]]; then
        echo "completion_test ($mode): '$1': got [$got], want [$want]" >&2
        failures=$((failures + 1))
    fi
}

# LINE, EXPECTED, and "s" for a case asked only without the framework: a
# word with a backslash, whose quoting the framework leaves to readline's
# state in a real completion, which a script cannot set up.
cases=(
    # miravu: options and their values, the letter's case kept
    'miravu -'                '-c, -e, -l, -m, -w, -x, -y'                                   ''
    'miravu -c'               '-c0, -c1, -c2'                                                ''
    'miravu -C'               '-C0, -C1, -C2'                                                ''
    'miravu -m'               '-m0, -m1, -m2'                                                ''
    'miravu -e'               '-e0, -e1'                                                     ''
    'miravu -w'               '-w0, -w1'                                                     ''
    'miravu -w1 -l1'          '-l1024, -l1152, -l1280'                                       ''
    'miravu -x'               ''                                                             ''
    # pictures as the program takes them: NAME until a dot is typed (not
    # when NAME has a dot of its own), directories, nothing else
    'miravu '                 'My Pic, PIC, Sub Dir, photo.2024.Q0, pic2, pics'              ''
    'miravu P'                'PIC'                                                          ''
    'miravu PIC'              'PIC'                                                          ''
    'miravu PIC.'             'PIC.Q0'                                                       ''
    'miravu pic2.'            'pic2.q0'                                                      ''
    'miravu ph'               'photo.2024.Q0'                                                ''
    'miravu My\ '             'My Pic'                                                       's'
    'miravu Sub\ Dir/'        'Sub Dir/TALL'                                                 's'
    'miravu ./p'              './photo.2024.Q0, ./pic2, ./pics'                              ''
    'miravu ~/P'              '~/PIC'                                                        ''
    'miravu -w0 /x800 -e1 P'  'PIC'                                                          ''
    # one picture: then options only
    'miravu PIC '             ''                                                             ''
    'miravu PIC -e'           '-e0, -e1'                                                     ''
    # veldra: its commands and their arguments
    'veldra '                 '--help, --version, frame, monitor, reset, snapshot, status'   ''
    'veldra s'                'snapshot, status'                                             ''
    'veldra monitor '         '--terminal'                                                   ''
    'veldra snapshot '        'Sub Dir, pics, shot.PNG, shot.png'                            ''
    'veldra frame sh'         'shot.PNG, shot.png'                                           ''
    'veldra status '          ''                                                             ''
    'veldra snapshot a.png '  ''                                                             ''
    # q0conv: option values, in both forms, and files
    'q0conv --to '            'gif, heic, heif, j2k, jp2, jpeg, jpg, jxl, png, ppm, q0, tif, tiff, webp' ''
    'q0conv --to p'           'png, ppm'                                                     ''
    'q0conv --to=p'           'png, ppm'                                                     ''
    'q0conv --fit '           '1280x32767, 640x400'                                          ''
    'q0conv --fit=6'          '640x400'                                                      ''
    'q0conv --thumbnail '     '1024, 128, 256, 512'                                          ''
    'q0conv --thumbnail 128 sh'  'shot.PNG, shot.png'                                        ''
    'q0conv -d '              'Sub Dir, pics'                                                ''
    'q0conv -x '              ''                                                             ''
    'q0conv --save-options '  ''                                                             ''
    'q0conv --max-memory=1'   '1G'                                                           ''
    'q0conv --q'              '--quiet'                                                      ''
    'q0conv --p'              '--pad'                                                        ''
    'q0conv -q --to png sh'   'shot.PNG, shot.png'                                           ''
    'q0conv -- -'             ''                                                             ''
)
for ((k = 0; k < ${#cases[@]}; k += 3)); do
    [[ ${cases[k + 2]} == s && $mode == framework ]] && continue
    check "${cases[k]}" "${cases[k + 1]}"
done

# Every option q0conv --help shows is offered.
if [[ $q0conv_bin ]]; then
    offered=$(complete_line 'q0conv -')
    help=$("$q0conv_bin" --help) || { echo "completion_test: q0conv --help failed" >&2; exit 1; }
    for option in $(grep -oE '(^|[ ,])--?[a-z][a-z-]*' <<<"$help" | tr -d ' ,' | sort -u); do
        grep -qxF -- "$option" <<<"$offered" || {
            echo "completion_test ($mode): q0conv --help shows $option, the completion does not offer it" >&2
            failures=$((failures + 1))
        }
    done
    # The formats of --to are the ones --help says it writes, and no other.
    formats=$(complete_line 'q0conv --to ' | grep -vx q0)
    written=$(grep -oE '[(, ]\.[a-z0-9]+[),]' <<<"$help" | tr -d '(), .' | LC_ALL=C sort -u)
    if [[ $formats != "$written" ]]; then
        echo "completion_test ($mode): --to offers [$(paste -sd' ' <<<"$formats")], --help writes [$(paste -sd' ' <<<"$written")]" >&2
        failures=$((failures + 1))
    fi
fi

if ((failures)); then
    echo "completion_test ($mode): $failures wrong" >&2
    exit 1
fi
echo "completion_test ($mode): miravu, veldra and q0conv complete as they should"
