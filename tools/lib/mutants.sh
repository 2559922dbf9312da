# mutants.sh, sourced by tools/test: player_mutants prints how many planted faults CI's sample
# tries: PLAYER_MUTANTS when set (a number, 0 for none, else it fails), else 3, or 5 once the
# list of tools/mutants.d holds more than 100 entries. First of all, whatever the variables, a
# file that a killed run of tools/mutants left planted is restored (its message on stderr), and
# it fails while another run holds the tree: a build now could meet that run's planted fault.
player_mutants() {
  local tools list entries
  tools=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  "$tools/mutants" --recover >&2 || return 1
  if [ -n "${PLAYER_MUTANTS:-}" ]; then
    case $PLAYER_MUTANTS in
      *[!0-9]*) echo "PLAYER_MUTANTS=$PLAYER_MUTANTS is no number" >&2; return 2 ;;
    esac
    echo "$PLAYER_MUTANTS"
    return
  fi
  list=$("$tools/mutants" --list) || return 1
  # The listing's lines of its own ("mutants: ...", a restore) are no entries.
  entries=$(printf '%s\n' "$list" | awk '!/^mutants: / && NF' | wc -l)
  if [ "$entries" -gt 100 ]; then echo 5; else echo 3; fi
}
