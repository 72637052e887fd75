#!/usr/bin/env bash
# Soak runs of pbxhost against pbxsim over loopback TCP, each checked
# against what the exchange really did:
#
#   records  pbxhost record takes a long run of mixed call records while
#            the exchange drops the connection now and then and another
#            program holds the database locked (twice, 10 s each); every
#            outgoing external call in pbxsim's capture of what it sent must
#            be stored exactly once, in order, and pbxhost's memory must not
#            grow over the stretches of the run without a lock (during a
#            lock the write queue holds up to its limit in memory, and gives
#            it back once the lock is over).
#   jobs     pbxhost command sends allow and bar jobs to a command port that
#            refuses some, answers some slowly and some too slowly; each job
#            must end done, done with the refusal, or failed 0001, and none
#            may be sent more often than its answer time-outs explain.
#
#   scripts/soak.sh [--short] [records|jobs|all]
#
# The long run (the default) is 1,000,000 record lines and 2000 jobs, about
# half an hour; --short (run by .ci/run) is 10,000 lines and 60 jobs, with
# one lock. PBX_BUILD_DIRECTORY names the build to use (default build/,
# built by scripts/build.sh when it holds no pbxhost). PBX_SOAK_KEEP=1 keeps
# the working directory. Figures go to standard output; exit 1 on a fault.
set -euo pipefail
cd "$(dirname "$0")/.."

short=false
parts=all
for argument in "$@"; do
  case "$argument" in
    --short) short=true ;;
    records | jobs | all) parts=$argument ;;
    *) echo "usage: scripts/soak.sh [--short] [records|jobs|all]" >&2; exit 2 ;;
  esac
done

if $short; then
  lines=10000 drop_every=1500 locks=1 lock_seconds=6
  jobs=60
else
  lines=1000000 drop_every=50000 locks=2 lock_seconds=10
  jobs=2000
fi

build=${PBX_BUILD_DIRECTORY:-build}
if [ ! -x "$build/bin/pbxhost" ] || [ ! -x "$build/bin/pbxsim" ]; then
  PBX_BUILD_DIRECTORY=$build scripts/build.sh >/dev/null
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/pbx-soak-XXXXXX")
children=()
cleanup() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${PBX_SOAK_KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# pbxhost installed as the README says: the driver writes its trace files
# beside the program, so each part gets a copy of its own.
install_host() {
  mkdir -p "$1/bin" "$1/lib"
  cp "$build/bin/pbxhost" "$1/bin/"
  # The runtime under every name it has (the programs ask for its SONAME).
  cp -P "$build/lib/libpbxdrv.so" "$build"/lib/libpbxrt.so* "$1/lib/"
}

# Starts pbxsim with the given switches on a free loopback port; sets sim_pid
# and sim_port.
start_sim() {
  local out=$1; shift
  "$build/bin/pbxsim" --listen 127.0.0.1:0 "$@" >"$out.out" 2>"$out.err" &
  sim_pid=$!
  children+=("$sim_pid")
  for _ in $(seq 200); do
    grep -q '^listening' "$out.out" 2>/dev/null && break
    sleep 0.05
  done
  sim_port=$(sed -n 's/^listening 127.0.0.1://p' "$out.out")
  [ -n "$sim_port" ] || { echo "soak: pbxsim did not start: $(cat "$out.err")" >&2; exit 1; }
}

# "rss peak" of a process, in kB.
memory_of() { awk '/^VmRSS/ { rss = $2 } /^VmHWM/ { peak = $2 } END { print rss, peak }' "/proc/$1/status"; }

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

soak_records() {
  local dir=$work/records
  install_host "$dir"
  local db=$dir/calls.db capture=$dir/sent.txt
  # Mixed calls (outgoing, incoming, internal, over tie trunks) and short
  # lines; no impossible dates, so that which calls are stored does not
  # depend on the day the soak runs.
  start_sim "$dir/sim" --rate 0 --count "$lines" --seed 20 --wrong-date 0 --edge-dates 0 --short 97 \
    --drop "$drop_every" --exit-when-done --capture "$capture"
  local started
  started=$(now_ms)
  "$dir/bin/pbxhost" record --link "tcp:127.0.0.1:$sim_port" --db "$db" --internal-lines 12,13 \
    --reconnect-min-ms 50 --reconnect-max-ms 200 >/dev/null 2>"$dir/host.err" &
  local host_pid=$!
  children+=("$host_pid")

  # The exchange's bytes per record line, for telling how far the run is
  # (in percent of the bytes to send).
  local line_bytes=114 expected_bytes=$(( lines * 114 ))
  # Memory is taken at the start, just before the first lock, some way
  # after the last one (once the database works again), and at the end.
  local first_lock=$(( 100 / (locks + 1) )) last_lock=$(( 100 * locks / (locks + 1) ))
  local marks=(5 $(( first_lock - 3 )) $(( last_lock + 10 ))) memory=() lock=1 lock_pids=()
  while kill -0 "$sim_pid" 2>/dev/null; do
    sleep 0.5
    local sent percent
    sent=$(stat -c %s "$capture" 2>/dev/null || echo 0)
    percent=$(( sent * 100 / expected_bytes ))
    # The mark after the locks waits until the database works again.
    local recovered
    recovered=$(grep -c 'works again' "$dir/host.err" || true)
    if [ "${#memory[@]}" -lt 3 ] && [ "$percent" -ge "${marks[${#memory[@]}]}" ] &&
       { [ "${#memory[@]}" -lt 2 ] || [ "$recovered" -ge "$locks" ]; }; then
      memory+=("$(memory_of "$host_pid")")
    fi
    # Another program holds the write lock, at 1/3 and 2/3 of the run.
    if [ "$lock" -le "$locks" ] && [ "$percent" -ge $(( 100 * lock / (locks + 1) )) ]; then
      echo "records: database locked for ${lock_seconds} s at line $(( sent / line_bytes ))"
      ( printf '.timeout 20000\nBEGIN EXCLUSIVE;\n'; sleep "$lock_seconds"; printf 'COMMIT;\n' ) \
        | sqlite3 "$db" >"$dir/lock$lock.out" 2>&1 &
      lock_pids+=($!)
      lock=$(( lock + 1 ))
    fi
  done
  for pid in "${lock_pids[@]}"; do wait "$pid" || { echo "soak: the lock did not take" >&2; exit 1; }; done
  # pbxhost reads on through a lock, so the exchange may be done before the
  # database works again: the mark after the locks waits for that.
  if [ "${#memory[@]}" -eq 2 ]; then
    for _ in $(seq 600); do
      [ "$(grep -c 'works again' "$dir/host.err" || true)" -ge "$locks" ] && break
      sleep 0.1
    done
    memory+=("$(memory_of "$host_pid")")
  fi
  # Everything is sent; wait until pbxhost has written all it got.
  local stored=-1 previous=-2 quiet=0
  while [ "$quiet" -lt 5 ]; do
    sleep 1
    previous=$stored
    stored=$(sqlite3 "$db" ".timeout 5000" "SELECT COUNT(*) FROM calls")
    if [ "$stored" = "$previous" ]; then quiet=$(( quiet + 1 )); else quiet=0; fi
  done
  local memory_end duration_ms stop_started stop_ms
  memory_end=$(memory_of "$host_pid")
  duration_ms=$(( $(now_ms) - started ))
  stop_started=$(now_ms)
  kill -TERM "$host_pid"
  local host_exit=0
  wait "$host_pid" || host_exit=$?
  stop_ms=$(( $(now_ms) - stop_started ))

  # The outgoing external calls in what was sent, as pbxhost stores them.
  # A line carries no year: the driver takes this year, or last year for a
  # month after the current one, so 29 February is a wrong date in most
  # years and such a call is not stored.
  awk -v year="$(date +%Y)" -v month="$(date +%m)" 'BEGIN { RS = "\r\n" }
       function trim(text) { gsub(/^ +| +$/, "", text); return text }
       function leap(y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 }
       length($0) >= 103 {
         type = trim(substr($0, 21, 2))
         if (type != "" && substr(type, 1, 1) != "M") next
         trunk = substr($0, 100, 3) + 0
         if (trunk == 12 || trunk == 13) next
         end_month = substr($0, 1, 2) + 0
         if (end_month == 2 && substr($0, 3, 2) == "29" && !leap(end_month > month + 0 ? year - 1 : year)) next
         seconds = substr($0, 14, 1) == " " ? 6 * substr($0, 13, 1) : substr($0, 13, 2) + 0
         duration = 3600 * substr($0, 10, 1) + 60 * substr($0, 11, 2) + seconds
         printf "%s\t%s\t%d\t%d\n", trim(substr($0, 56, 10)), trim(substr($0, 35, 20)), trim(substr($0, 16, 4)) + 0, duration
       }' "$capture" >"$dir/expected.tsv"
  sqlite3 -separator $'\t' "$db" "SELECT calling, called, pulses, duration_s FROM calls ORDER BY id" >"$dir/stored.tsv"
  local sent_lines expected lost doubled
  sent_lines=$(grep -c $'\r$' "$capture" || true)
  expected=$(wc -l <"$dir/expected.tsv")
  stored=$(wc -l <"$dir/stored.tsv")
  diff "$dir/expected.tsv" "$dir/stored.tsv" >"$dir/difference.txt" || true
  lost=$(grep -c '^<' "$dir/difference.txt" || true)
  doubled=$(grep -c '^>' "$dir/difference.txt" || true)
  local losses traced
  losses=$(grep -c 'link tcp:127.0.0.1:[0-9]* lost' "$dir/host.err" || true)
  traced=$(cat "$dir"/bin/*-comm.trace | grep -c $'\r$' || true)

  echo "records: $sent_lines lines sent (short lines included), $traced traced, $expected outgoing external calls to store, $stored stored"
  echo "records: lost $lost, doubled or out of order $doubled; link lost $losses times (a drop every $drop_every lines, and pbxsim's end); locks $locks of ${lock_seconds} s"
  echo "records: pbxhost memory (rss peak, kB): at ${marks[0]}% ${memory[0]:-?}, at ${marks[1]}% ${memory[1]:-?}, once the database works again after the locks (past ${marks[2]}%) ${memory[2]:-?}, at the end $memory_end"
  echo "records: $(( duration_ms / 1000 )) s, stop on SIGTERM $stop_ms ms, exit $host_exit"
  local failed=0
  if [ "$traced" -ne "$sent_lines" ]; then
    echo "soak: the trace files hold $traced lines of the $sent_lines sent" >&2
    failed=1
  fi
  if [ "$lost" -ne 0 ] || [ "$doubled" -ne 0 ] || [ "$expected" -ne "$stored" ] || [ "$expected" -eq 0 ]; then
    echo "soak: the stored calls differ from the calls sent (first differences:)" >&2
    head -5 "$dir/difference.txt" >&2
    failed=1
  fi
  if [ "$host_exit" -ne 0 ] || [ "$stop_ms" -gt 1200 ]; then
    echo "soak: pbxhost did not stop cleanly within 1.2 s: $(tail -3 "$dir/host.err")" >&2
    failed=1
  fi
  # Flat: over the stretch before the first lock and the one after the
  # last, each a quarter of the long run, the memory in use grows by less
  # than 1 MB (a leak of 4 bytes a line would show).
  if [ "${#memory[@]}" -lt 3 ]; then
    echo "soak: the memory was not taken at every mark" >&2
    failed=1
  elif [ "${memory[1]% *}" -gt $(( ${memory[0]% *} + 1024 )) ] || [ "${memory_end% *}" -gt $(( ${memory[2]% *} + 1024 )) ]; then
    echo "soak: pbxhost's memory grew where no lock explains it" >&2
    failed=1
  elif [ "${memory_end% *}" -gt $(( ${memory[1]% *} + 4096 )) ]; then
    # What the write queue held during the locks is given back.
    echo "soak: pbxhost kept the memory of the locks" >&2
    failed=1
  fi
  return "$failed"
}

soak_jobs() {
  local dir=$work/jobs
  install_host "$dir"
  local db=$dir/jobs.db
  # Every tenth directory is refused, every twentieth answered slowly but
  # within the reply wait, every hundredth too slowly for it (and for the
  # answer time-out).
  local refused=() slow=() too_slow=()
  for index in $(seq "$jobs"); do
    local directory=$(( 3000 + index ))
    if [ $(( index % 100 )) -eq 7 ]; then too_slow+=("$directory:5000")
    elif [ $(( index % 20 )) -eq 5 ]; then slow+=("$directory:2000")
    elif [ $(( index % 10 )) -eq 3 ]; then refused+=("$directory"); fi
  done
  local delays
  delays=$(IFS=/; echo "${slow[*]}/${too_slow[*]}")
  start_sim "$dir/sim" --mode commands --verbose --print-table --refuse-dir "$(IFS=/; echo "${refused[*]}")" \
    --delay-dir "$delays"
  for index in $(seq "$jobs"); do
    if [ $(( index % 2 )) -eq 0 ]; then verb=bar; else verb=allow; fi
    "$dir/bin/pbxhost" "$verb" $(( 3000 + index )) --db "$db" >/dev/null
  done
  local started host_exit=0
  started=$(now_ms)
  "$dir/bin/pbxhost" command --link "tcp:127.0.0.1:$sim_port" --db "$db" --until-idle --read-timeout-ms 3000 \
    --answer-timeout 4 --max-retries 1 >/dev/null 2>"$dir/host.err" || host_exit=$?
  local duration_ms=$(( $(now_ms) - started ))
  kill -TERM "$sim_pid"
  wait "$sim_pid" || true

  # Per job: its end, how often it was sent, its answer time-outs, and what
  # the exchange did with its directory.
  sqlite3 -separator ' ' "$db" \
    "SELECT j.directory, j.state, j.attempts, COALESCE(j.result, '-'),
            (SELECT COUNT(*) FROM messages m WHERE m.job_id = j.id AND m.text LIKE 'Poslano je:%'),
            (SELECT COUNT(*) FROM messages m WHERE m.job_id = j.id AND m.text LIKE 'Istek vremena%'),
            (SELECT COUNT(*) FROM messages m WHERE m.job_id = j.id AND m.text LIKE '%(nije dozvoljeno)')
     FROM jobs j ORDER BY j.id" >"$dir/jobs.txt"
  awk '/ executed$/ { split($2, d, "="); executed[d[2]]++ }
       / refused$/ { split($2, d, "="); refused[d[2]]++ }
       END { for (k in executed) print k, "executed", executed[k]; for (k in refused) print k, "refused", refused[k] }' \
    "$dir/sim.err" >"$dir/exchange.txt"
  local verdict
  verdict=$(awk -v refused_list="$(IFS=/; echo "${refused[*]}")" -v slow_list="${slow[*]}" \
                -v too_slow_list="${too_slow[*]}" '
    BEGIN {
      n = split(refused_list, r, "/"); for (i = 1; i <= n; i++) group[r[i]] = "refused"
      n = split(slow_list, s, " "); for (i = 1; i <= n; i++) { split(s[i], p, ":"); group[p[1]] = "slow" }
      n = split(too_slow_list, t, " "); for (i = 1; i <= n; i++) { split(t[i], p, ":"); group[p[1]] = "too-slow" }
    }
    FILENAME ~ /exchange/ { did[$1, $2] = $3; next }
    {
      directory = $1; state = $2; attempts = $3; result = $4; sends = $5; timeouts = $6; refusal = $7
      kind = (directory in group) ? group[directory] : "plain"
      count[kind]++
      executed = did[directory, "executed"] + 0; refusals = did[directory, "refused"] + 0
      ok = sends <= 1 + timeouts && executed + refusals <= sends
      if (kind == "plain" || kind == "slow")
        ok = ok && state == "done" && result == "-" && sends == 1 && timeouts == 0 && executed == 1
      else if (kind == "refused")
        ok = ok && state == "done" && result == "-" && sends == 1 && refusals == 1 && refusal == 1
      else
        ok = ok && state == "failed" && result == "0001" && attempts == 2
      seen++
      if (!ok) { bad++; if (bad <= 5) print "soak: job " directory " (" kind "): " $0 " executed " executed " refused " refusals > "/dev/stderr" }
      total_sends += sends; total_timeouts += timeouts; total_executed += executed; total_refused += refusals
    }
    END {
      printf "jobs %d: plain %d, refused %d, slow %d, too slow %d; sent %d, answer time-outs %d, executed %d, refused %d; faults %d\n",
        seen, count["plain"], count["refused"], count["slow"], count["too-slow"],
        total_sends, total_timeouts, total_executed, total_refused, bad + 0
    }' "$dir/exchange.txt" "$dir/jobs.txt")
  echo "jobs: $verdict"
  echo "jobs: $(( duration_ms / 1000 )) s, exit $host_exit"
  case "$verdict" in *"faults 0") ;; *) return 1 ;; esac
  [ "$(wc -l <"$dir/jobs.txt")" -eq "$jobs" ] && [ "$host_exit" -eq 0 ]
}

status=0
if [ "$parts" = records ] || [ "$parts" = all ]; then soak_records || status=1; fi
if [ "$parts" = jobs ] || [ "$parts" = all ]; then soak_jobs || status=1; fi
exit "$status"
