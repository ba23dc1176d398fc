# Stage bookkeeping for scripts/test.sh (sourced): every stage is recorded as
# passed, failed or not run, and summary prints them all on one line.

stage_names=()
stage_results=()

record_stage() {  # NAME RESULT
  stage_names+=("$1")
  stage_results+=("$2")
}

# run_stage NAME COMMAND...: runs the command as the stage NAME and records
# whether it succeeded, printing its status and duration; returns its status.
run_stage() {
  local name=$1 status=0 started=$SECONDS
  shift
  echo "== $name"
  "$@" || status=$?
  echo "== $name: exit status $status after $((SECONDS - started)) s"
  if [ "$status" -eq 0 ]; then record_stage "$name" passed; else record_stage "$name" failed; fi
  return "$status"
}

# Prints "summary: NAME RESULT, NAME RESULT, ..." and succeeds only when
# every stage passed.
summary() {
  local line="" all_passed=0 i
  for i in "${!stage_names[@]}"; do
    line+="${line:+, }${stage_names[$i]} ${stage_results[$i]}"
    [ "${stage_results[$i]}" = passed ] || all_passed=1
  done
  echo "summary: $line"
  return "$all_passed"
}
