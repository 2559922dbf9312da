# sanitizers.sh, sourced by tools/demo and tests/support/expect_run.sh: player_sanitizers RULE
# exports the sanitizers' options of the rule file RULE (tools/lib/sanitizers), each after what
# its variable already holds, so that they win over any of the same name before them, and sets
# player_sanitizer_report to the rule's report pattern (an extended regular expression). It
# fails when the file cannot be read or lacks the options or the report line.
player_sanitizers() {
  player_sanitizer_report=""
  _player_san_options=0
  [ -r "$1" ] || { echo "cannot read the sanitizers' rule $1" >&2; return 1; }
  while read -r _player_san_name _player_san_value; do
    case $_player_san_name in
      report) player_sanitizer_report=$_player_san_value ;;
      [A-Z]*_OPTIONS)
        eval "_player_san_now=\${$_player_san_name:-}"
        case $_player_san_now in
          "" | "$_player_san_value") _player_san_now=$_player_san_value ;;
          *":$_player_san_value") ;;
          *) _player_san_now="$_player_san_now:$_player_san_value" ;;
        esac
        export "$_player_san_name=$_player_san_now"
        _player_san_options=$((_player_san_options + 1)) ;;
    esac
  done < "$1"
  [ -n "$player_sanitizer_report" ] && [ "$_player_san_options" -eq 3 ] ||
    { echo "the sanitizers' rule $1 lacks the three options or the report line" >&2; return 1; }
}
