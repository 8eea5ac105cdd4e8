// Shell-completion scripts for bash, zsh and fish. All three do the same few things: hand the words
// of the line to the program's hidden completion command, read the candidates it prints and its
// directive, and give them to the shell. They are made from the templates below, in which
// @PROG@ is the program's name, @FN@ the same as a function-name part, @COMPLETE@ the hidden
// command and @NOSPACE@/@NOFILES@ the directive bits.
//
// What the program prints is only ever read as data: no script evaluates it, and the words of the
// line reach the program as separate arguments with one level of quoting taken off.

#include <cctype>
#include <string>
#include <string_view>

#include "internal/tvcmd/command.h"

namespace tvcmd {
namespace {

// The words come from _get_comp_words_by_ref where that function exists; otherwise the loop glues
// "--dg-id", "=", "1" back into the one word "--dg-id=1". Descriptions are cut off at the tab, and
// a directive that is no number counts as 0. With "=" and ":" as word breaks, bash replaces only
// the last piece, so for the typed "a:b" the candidate "a:bc" is offered as "bc"; offered whole,
// it would repeat "a:". The raw-string delimiter SH is needed because the script itself holds a
// bracket followed by a quote, which would end a plain raw string.
constexpr std::string_view kBash = R"SH(# bash completion for @PROG@
# Load with: source <(@PROG@ completion bash)

# A word as typed with one level of quoting taken off: 'a b', "a b", a\ b.
__@FN@_dequote() {
    local w="$1" out="" c i
    case "$w" in
        \'*)
            w="${w#\'}"
            printf '%s' "${w%\'}"
            return
            ;;
        \"*)
            w="${w#\"}"
            w="${w%\"}"
            for ((i = 0; i < ${#w}; i++)); do
                c="${w:i:1}"
                if [[ "$c" == "\\" ]] && ((i + 1 < ${#w})) && [[ "${w:i+1:1}" == [\\\"\$\`] ]]; then
                    ((i++))
                    c="${w:i:1}"
                fi
                out+="$c"
            done
            ;;
        *)
            for ((i = 0; i < ${#w}; i++)); do
                c="${w:i:1}"
                if [[ "$c" == "\\" ]] && ((i + 1 < ${#w})); then
                    ((i++))
                    c="${w:i:1}"
                fi
                out+="$c"
            done
            ;;
    esac
    printf '%s' "$out"
}

_@FN@() {
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n "=:" cur words cword
    else
        # bash splits "a=b" and "a:b" into three words: put them together again.
        local e glue=0
        words=()
        cword=-1
        for ((i = 0; i <= COMP_CWORD; i++)); do
            e="${COMP_WORDS[i]}"
            if ((cword >= 0)) && [[ "$e" =~ ^[=:]+$ ]]; then
                words[cword]+="$e"
                glue=1
            elif ((glue)); then
                words[cword]+="$e"
                glue=0
            else
                words[++cword]="$e"
            fi
        done
        cur="${words[cword]}"
    fi
    local prog i out line pre breaks="" directive=0
    prog="$(__@FN@_dequote "${words[0]}")"
    [[ "$prog" == "~/"* ]] && prog="$HOME/${prog#\~/}"
    local -a args=() lines=() cands=()
    for ((i = 1; i < cword; i++)); do
        args+=("$(__@FN@_dequote "${words[i]}")")
    done
    out="$("$prog" @COMPLETE@ "${args[@]}" "$(__@FN@_dequote "$cur")" 2>/dev/null)" || return 0
    mapfile -t lines <<<"$out"
    if ((${#lines[@]})) && [[ "${lines[-1]}" == :* ]]; then
        directive="${lines[-1]#:}"
        unset 'lines[-1]'
    fi
    [[ "$directive" =~ ^[0-9]+$ ]] || directive=0
    for line in "${lines[@]}"; do
        [[ -n "$line" ]] && cands+=("${line%%$'\t'*}")
    done
    COMPREPLY=()
    if ((${#cands[@]})); then
        ((directive & @NOSPACE@)) && compopt -o nospace 2>/dev/null
        # Candidates holding characters that the shell reads specially are quoted when inserted.
        for line in "${cands[@]}"; do
            if [[ "$line" == *[^A-Za-z0-9_./:@%+=,-]* ]]; then
                compopt -o filenames 2>/dev/null
                break
            fi
        done
        COMPREPLY=("${cands[@]}")
        # The shell replaces only what follows the last "=" or ":" of the word: offer that part.
        [[ "$COMP_WORDBREAKS" == *=* ]] && breaks+="="
        [[ "$COMP_WORDBREAKS" == *:* ]] && breaks+=":"
        if [[ -n "$breaks" && "$cur" == *["$breaks"]* ]]; then
            pre="${cur%"${cur##*["$breaks"]}"}"
            COMPREPLY=("${COMPREPLY[@]#"$pre"}")
        fi
    elif ! ((directive & @NOFILES@)); then
        compopt -o default 2>/dev/null
    fi
    return 0
}

complete -F _@FN@ @PROG@
)SH";

// The (Q) flag takes off one level of quoting and (@) keeps empty words as arguments, so positions
// on the line do not shift. cands and shown must stay parallel, since compadd pairs each match
// with its display string by index; that is why empty lines are skipped before either array grows.
// The test at the end serves two ways of loading: autoloaded from fpath, the file body runs as the
// function itself and must answer that first request at once; sourced, it only registers the
// function with compdef.
constexpr std::string_view kZsh = R"SH(#compdef @PROG@
# zsh completion for @PROG@
# Load with: @PROG@ completion zsh > "${fpath[1]}/_@PROG@", then start a new shell.

_@FN@() {
    local prog out line word directive=0
    local -a args lines cands shown opts
    prog="${(Q)words[1]}"
    [[ "$prog" == "~/"* ]] && prog="$HOME/${prog#\~/}"
    args=("${(@Q)words[2,CURRENT-1]}")
    out="$("$prog" @COMPLETE@ "${args[@]}" "${(Q)words[CURRENT]}" 2>/dev/null)" || return 1
    lines=("${(@f)out}")
    if (( ${#lines} )) && [[ "${lines[-1]}" == :* ]]; then
        directive="${lines[-1]#:}"
        lines[-1]=()
    fi
    [[ "$directive" == <-> ]] || directive=0
    for line in "${lines[@]}"; do
        [[ -n "$line" ]] || continue
        word="${line%%$'\t'*}"
        cands+=("$word")
        if [[ "$line" == *$'\t'* ]]; then
            shown+=("$word  -- ${line#*$'\t'}")
        else
            shown+=("$word")
        fi
    done
    if (( ${#cands} )); then
        (( directive & @NOSPACE@ )) && opts=(-S '')
        compadd "${opts[@]}" -l -d shown -a cands
        return 0
    fi
    (( directive & @NOFILES@ )) && return 1
    _files
}

if [[ "${funcstack[1]}" == "_@FN@" ]]; then
    _@FN@ "$@"
else
    compdef _@FN@ @PROG@
fi
)SH";

// The candidate lines are printed with their tabs, because fish itself reads the text after a tab
// as the description. The quotes around $cur matter: an unset or empty list without them would
// expand to no argument at all, and the program would take the previous word for the one being
// typed. Since -f turns off fish's own file names, the function has to call __fish_complete_path
// itself when there is no candidate and the directive allows files. The no-space bit is not read
// here.
constexpr std::string_view kFish = R"SH(# fish completion for @PROG@
# Load with: @PROG@ completion fish | source

function __@FN@_complete
    set -l words (commandline -opc)
    set -l cur (commandline -ct | string unescape)
    set -l out ($words[1] @COMPLETE@ $words[2..-1] "$cur" 2>/dev/null)
    or return
    set -l directive 0
    if test (count $out) -gt 0; and string match -q -- ':*' $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    string match -qr '^[0-9]+$' -- $directive; or set directive 0
    if test (count $out) -gt 0
        printf '%s\n' $out
    else if test (math "bitand($directive, @NOFILES@)") -eq 0
        __fish_complete_path "$cur"
    end
end

complete -c @PROG@ -f -a '(__@FN@_complete)'
)SH";

// Both views point at string literals, which live as long as the program, so the table owns
// nothing.
struct ShellTemplate {
  std::string_view shell;
  std::string_view text;
};
// Another shell needs a template and an entry here; CompletionScript finds it by its name.
constexpr ShellTemplate kTemplates[] = {{"bash", kBash}, {"zsh", kZsh}, {"fish", kFish}};

// The search goes on behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. The placeholder must not be empty: an empty one is found at every position
// and the loop would not end.
void replace_all(std::string& s, std::string_view from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// The program's name as a part of a shell function name: letters, digits and "_" only.
std::string function_part(const std::string& name) {
  std::string out;
  // Each byte gives one byte, so "my-tool" becomes "my_tool". The cast is needed because isalnum
  // is undefined for negative values, which a plain char above 0x7f can have.
  for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
  return out;
}

}  // namespace

// The shell name must match exactly, so "Bash" gives the empty string just as an unknown shell
// does.
std::string CompletionScript(const Command& root, std::string_view shell) {
  for (const auto& t : kTemplates) {
    if (t.shell != shell) continue;
    // The template is constant, so the placeholders are filled in on a copy.
    std::string s(t.text);
    replace_all(s, "@PROG@", root.name());
    replace_all(s, "@FN@", function_part(root.name()));
    replace_all(s, "@COMPLETE@", kCompleteCommand);
    // The bits are written in as numbers from the same constants that Complete uses, so the
    // scripts and the program cannot drift apart. The shell code tests "directive & 1" and
    // "directive & 2" separately, and a reply of 3 sets both.
    replace_all(s, "@NOSPACE@", std::to_string(kCompNoSpace));
    replace_all(s, "@NOFILES@", std::to_string(kCompNoFiles));
    return s;
  }
  return "";
}

}  // namespace tvcmd
