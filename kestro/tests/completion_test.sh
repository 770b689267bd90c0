#!/usr/bin/env bash
# The bash completion, sourced with bash-completion and asked as bash asks it:
# the words split at '=' as COMP_WORDBREAKS splits them, COMPREPLY compared
# (sorted) for each line. Skipped (77) without bash-completion.
set -uo pipefail
script=${1:?the completion script}
helpers=/usr/share/bash-completion/bash_completion
[ -r "$helpers" ] || { echo "no $helpers: skipped"; exit 77; }
# shellcheck source=/dev/null
source "$helpers"
# shellcheck source=/dev/null
source "$script"
# Options of the completion's own (nospace after '=') need a completion under way.
compopt() { :; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
mkdir sub sub/deeper
touch cat.DB cat.IDX old.db other.txt sub/kept.DB

failures=0
# complete LINE EXPECTED...: complete LINE (the cursor at its end).
complete_line()
{
    local line=$1
    shift
    COMP_LINE=$line
    COMP_POINT=${#line}
    # bash's own split: blanks end words, and '=' is a word of its own.
    local spaced=${line//=/ = }
    read -ra COMP_WORDS <<<"$spaced"
    [[ $line == *' ' ]] && COMP_WORDS+=('')
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _kestro kestro "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local got expected
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    expected=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
    [ $# -gt 0 ] || expected=' '
    [ ${#COMPREPLY[@]} -gt 0 ] || got=' '
    if [ "$got" != "$expected" ]; then
        echo "FAIL: '$line': got [$got], expected [$expected]"
        failures=$((failures + 1))
    else
        echo "ok: '$line': [$got]"
    fi
}

complete_line 'kestro --format=js' json jsonl
complete_line 'kestro --format=' text json jsonl csv null null-groups
complete_line 'kestro --format nu' null null-groups
complete_line 'kestro --from=' sub cat old
complete_line 'kestro --keep=s' sub
complete_line 'kestro --check sub/' sub/deeper sub/kept
complete_line 'kestro --min-size='
complete_line 'kestro --exclude '
complete_line 'kestro --st' --stats
complete_line 'kestro --form' --format=
complete_line 'kestro ' sub cat.DB cat.IDX old.db other.txt
complete_line 'kestro --stats s' sub
complete_line 'kestro --all' --all-types
complete_line 'kestro --content=' only differ
complete_line 'kestro --content s' sub
complete_line 'kestro --sort=s' size space
complete_line 'kestro --cont' --content --content=
[ "$failures" -eq 0 ]
