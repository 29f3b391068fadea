# Sourced by the test scripts: each phase prints its heading and, when TROVEMEND_PHASE_TIMES
# names a file, appends its name and wall-clock seconds there when it ends (also when the
# script stops early), so that a slow phase shows in every run; phase_times_report prints them.
phase_name=""
phase_started=""

phase_close() {
  local status=${1:-ended}
  if [ -n "$phase_name" ] && [ -n "${TROVEMEND_PHASE_TIMES:-}" ]; then
    awk -v a="$phase_started" -v b="$EPOCHREALTIME" -v n="$phase_name" -v s="$status" \
      'BEGIN { printf "%.1f\t%s\t%s\n", b - a, s, n }' >>"$TROVEMEND_PHASE_TIMES"
  fi
  phase_name=""
}

phase() {
  phase_close
  echo "=== $1"
  phase_name=$1
  phase_started=$EPOCHREALTIME
}

# A phase still open when the script exits ended with it: failed unless the exit status (the
# argument, or the status the script exits with) is 0.
phase_on_exit() {
  local status=${1:-$?}
  ((status == 0)) && phase_close ended || phase_close "FAILED (exit $status)"
  return "$status"
}
trap phase_on_exit EXIT

phase_times_report() {  # file
  [ -s "$1" ] || return 0
  echo "=== time by phase"
  awk -F '\t' '{ printf "%-52s %8.1f s  %s\n", $3, $1, $2; t += $1 }
    END { printf "%-52s %8.1f s\n", "all phases", t }' "$1"
}
