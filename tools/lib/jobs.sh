# jobs.sh, sourced by tools/demo and tools/test: player_jobs prints how many build and test jobs
# run at once: PLAYER_JOBS when set (a positive number, else it fails), else the processors, at
# most 8, so that a build on a large shared machine does not take every core.
player_jobs() {
  if [ -n "${PLAYER_JOBS:-}" ]; then
    case $PLAYER_JOBS in
      *[!0-9]* | 0*) echo "PLAYER_JOBS=$PLAYER_JOBS is no positive number" >&2; return 2 ;;
    esac
    echo "$PLAYER_JOBS"
  else
    local n
    n=$(nproc)
    echo $((n > 8 ? 8 : n))
  fi
}
