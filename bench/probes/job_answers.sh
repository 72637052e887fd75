#!/usr/bin/env bash
# Late and bad answers on the command port, with pbxhost command's defaults
# (read time-out 5000 ms, answer time-out 10 s, 2 retries), against pbxsim
# in command mode (--verbose, which reports each execution):
#   late     300 jobs, 15 answered after 4.9 s and 15 after 5.1 s
#   lfonly   5 jobs, the exchange ending its lines with LF only
#   sigterm  1 job answered after 3 s, SIGTERM 1 s after it was sent, then a second run
#   cutonce  1 job through answer_cut_proxy.py, the first connection's answer cut 5 bytes in
#   cut      the same, every answer cut (LIMIT_S, default 120: the run is ended by timeout then)
#
#   bench/probes/job_answers.sh late|lfonly|sigterm|cutonce|cut
#
# Prints pbxhost command's exit status, then the jobs grouped by how they
# were answered: their state, result, outcome and how often the exchange
# executed each; the executions in all; for sigterm, cutonce and cut the
# last things pbxhost said.
# The build is PBX_BUILD_DIRECTORY's (default build/ of the repository); the
# work goes to ${TMPDIR:-/tmp}/pbx-probe-*, removed at the end (KEEP=1 keeps it).
set -euo pipefail
source "$(dirname "$0")/probe_support.sh"
case_name=$1
work=$(make_work_directory jobs)
trap 'cleanup_children; [ "${KEEP:-0}" = 1 ] || rm -rf "$work"' EXIT
install_host "$work"
db=$work/jobs.db
queue() { local index; for index in $(seq "$1"); do "$work/bin/pbxhost" allow $(( 3000 + index )) --db "$db" >/dev/null; done; }
# Per job: state, result, outcome, and the executions pbxsim's --verbose
# reported for its directory; jobs named in file $1 (DIR:MS) are grouped by their delay.
summary() {
  awk '/ executed$/ { split($2, d, "="); print d[2] }' "$work/sim.err" | sort | uniq -c | awk '{ print $2, $1 }' >"$work/executed.txt"
  sqlite3 -separator ' ' "$db" "SELECT directory, state, COALESCE(result,'-'), attempts FROM jobs ORDER BY id" >"$work/jobs.txt"
  "$work/bin/pbxhost" jobs --db "$db" --csv | awk -F, 'NR > 1 { print $4, $7 }' >"$work/outcomes.txt"
  awk 'FILENAME == ARGV[1] { split($0, p, ":"); g[p[1]] = p[2]; next }
       FILENAME == ARGV[2] { ex[$1] = $2; next } FILENAME == ARGV[3] { oc[$1] = $2; next }
       { kind = ($1 in g) ? "answered after " g[$1] " ms" : "answered at once"
         key = kind ": state " $2 ", result " $3 ", outcome " oc[$1] ", executed " (ex[$1] + 0) " times"; n[key]++ }
       END { for (k in n) print "  " n[k] " jobs " k }' "${1:-/dev/null}" "$work/executed.txt" "$work/outcomes.txt" "$work/jobs.txt" | sort -k4
}
case "$case_name" in
  late)
    # 300 jobs: every 20th answered after 4.9 s, every 20th (offset 10) after 5.1 s.
    queue 300
    delays=()
    for index in $(seq 300); do
      if [ $(( index % 20 )) -eq 0 ]; then delays+=("$(( 3000 + index )):4900")
      elif [ $(( index % 20 )) -eq 10 ]; then delays+=("$(( 3000 + index )):5100"); fi
    done
    start_sim "$work/sim" --mode commands --verbose --delay-dir "$(IFS=/; echo "${delays[*]}")"
    started=$(now_ms); host_exit=0
    "$work/bin/pbxhost" command --link "tcp:127.0.0.1:$sim_port" --db "$db" --until-idle >"$work/host.out" 2>"$work/host.err" || host_exit=$?
    echo "late: 300 jobs, $(( ${#delays[@]} / 2 )) answered after 4.9 s and $(( ${#delays[@]} / 2 )) after 5.1 s; pbxhost command exit $host_exit after $(( ($(now_ms) - started) / 1000 )) s"
    printf '%s\n' "${delays[@]}" >"$work/delays.txt"
    summary "$work/delays.txt"
    echo "  executions at the exchange in all: $(grep -c ' executed$' "$work/sim.err" || true)"
    ;;
  lfonly)
    queue 5
    start_sim "$work/sim" --mode commands --verbose --lf-only
    host_exit=0
    "$work/bin/pbxhost" command --link "tcp:127.0.0.1:$sim_port" --db "$db" --until-idle >"$work/host.out" 2>"$work/host.err" || host_exit=$?
    echo "lf-only: 5 jobs, pbxhost command exit $host_exit"
    summary
    echo "  executions at the exchange in all: $(grep -c ' executed$' "$work/sim.err" || true)"
    ;;
  sigterm)
    # One job answered after 3 s; SIGTERM 1 s after pbxhost sent it; then a second run.
    queue 1
    start_sim "$work/sim" --mode commands --verbose --delay 3000
    "$work/bin/pbxhost" command --link "tcp:127.0.0.1:$sim_port" --db "$db" --until-idle >"$work/host.out" 2>"$work/host.err" &
    host_pid=$!
    wait_for_line "$work/host.out" 'Poslano je'
    sleep 1
    t=$(now_ms); kill -TERM "$host_pid"; host_exit=0; wait "$host_pid" || host_exit=$?
    echo "sigterm: stop while the answer is awaited: $(( $(now_ms) - t )) ms, exit $host_exit; job then: $(sqlite3 "$db" "SELECT state || ' ' || COALESCE(result,'-') FROM jobs") / outcome $("$work/bin/pbxhost" jobs --db "$db" --csv | awk -F, 'NR==2 { print $7 }')"
    sleep 3
    echo "  executions at the exchange before the second run: $(grep -c ' executed$' "$work/sim.err" || true)"
    host_exit=0
    timeout 60 "$work/bin/pbxhost" command --link "tcp:127.0.0.1:$sim_port" --db "$db" --until-idle >>"$work/host.out" 2>>"$work/host.err" || host_exit=$?
    echo "  second run exit $host_exit"
    summary
    echo "  executions at the exchange in all: $(grep -c ' executed$' "$work/sim.err" || true)"
    echo "  pbxhost said:"; sed 's/^/    /' "$work/host.err" "$work/host.out" | tail -12
    ;;
  cut|cutonce)
    queue 1
    start_sim "$work/sim" --mode commands --verbose
    python3 "$(dirname "$0")/answer_cut_proxy.py" "$work/proxy.port" "$sim_port" 5 $([ "$case_name" = cutonce ] && echo once) & children+=($!)
    for _ in $(seq 100); do [ -s "$work/proxy.port" ] && break; sleep 0.05; done
    host_exit=0
    timeout "${LIMIT_S:-120}" "$work/bin/pbxhost" command --link "tcp:127.0.0.1:$(cat "$work/proxy.port")" --db "$db" --until-idle \
      --reconnect-min-ms 100 >"$work/host.out" 2>"$work/host.err" || host_exit=$?
    echo "$case_name: 1 job through a proxy that closes 5 bytes into $([ "$case_name" = cutonce ] && echo "the first connection's answer" || echo "each answer"); pbxhost command exit $host_exit (124: still running after ${LIMIT_S:-120} s, ended by timeout)"
    summary
    echo "  executions at the exchange in all: $(grep -c ' executed$' "$work/sim.err" || true)"
    echo "  pbxhost said:"; sed 's/^/    /' "$work/host.err" | sort | uniq -c | sort -rn | head -8; tail -4 "$work/host.out" | sed 's/^/    /'
    ;;
esac
