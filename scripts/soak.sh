#!/usr/bin/env bash
# Soak runs of pbxhost against pbxsim over loopback TCP, each checked
# against what the exchange really did (pbxsim's --capture of every byte it
# sent, and the trace files of what pbxhost read):
#
#   records   pbxhost record takes a long run of mixed call records while
#             the exchange drops the connection now and then and another
#             program holds the database locked (twice, 10 s each); every
#             outgoing external call in pbxsim's capture of what it sent must
#             be stored exactly once, in order, and pbxhost's memory must not
#             grow over the stretches of the run without a lock (during a
#             lock the write queue holds up to its limit in memory, and gives
#             it back once the lock is over).
#   jobs      pbxhost command sends allow and bar jobs to a command port that
#             refuses some, answers some slowly and some too slowly; each job
#             must end done, done with the refusal, or failed 0001, and none
#             may be sent more often than its answer time-outs explain.
#   lockkill  round after round, another program locks the database and
#             pbxhost is killed (-9) at a random moment of the lock while the
#             exchange sends 1000 lines a second, then started again; at the
#             end every call the trace files hold is stored once, and the
#             only lines lost are the ones in flight at a kill: sent in the
#             last 250 ms before it, or after it.
#   fulldisk  the database and the spool on one small tmpfs (in a mount
#             namespace of the soak's own: unshare -rm, or sudo), filled to
#             the last block twice while the exchange sends; space comes back
#             by growing the tmpfs, then by deleting a filler file 256 kB at
#             a time; nothing may be lost or stored twice.
#   twohosts  two record hosts on two links into one database, both killed
#             -9 during each lock and started again: each stores every call
#             it traced, once.
#   imports   import-trace of today's trace file, over and over, beside a
#             host recording 100 lines a second through locks: nothing
#             stored twice, nothing lost.
#
#   scripts/soak.sh [--short] [records|jobs|lockkill|fulldisk|twohosts|imports|all]
#
# The long run (the default) is 1,000,000 record lines, 2000 jobs, 200
# lock-kill rounds, two fills of 20 s, 10 rounds of two hosts through 20 s
# locks and 200 imports, about an hour; --short (run by .ci/run) is 10,000
# lines, 60 jobs, 20 rounds, fills of 3 s, 2 rounds of 3 s locks and 25
# imports, about two minutes. PBX_SOAK_SEED=N repeats the random moments of
# a run (each part prints the seed it used). PBX_BUILD_DIRECTORY names the
# build to use (default build/, built by scripts/build.sh when it holds no
# pbxhost). PBX_SOAK_KEEP=1 keeps the working directory. Figures go to
# standard output; exit 1 on a fault.
set -euo pipefail
cd "$(dirname "$0")/.."

short=false
parts=all
for argument in "$@"; do
  case "$argument" in
    --short) short=true ;;
    records | jobs | lockkill | fulldisk | twohosts | imports | all) parts=$argument ;;
    *) echo "usage: scripts/soak.sh [--short] [records|jobs|lockkill|fulldisk|twohosts|imports|all]" >&2; exit 2 ;;
  esac
done

if $short; then
  lines=10000 records_rate=1000 drop_every=1500 locks=1 lock_seconds=6
  jobs=60
  lockkill_rounds=20 lockkill_lock_ms=700
  full_seconds=3 little_pieces=4
  twohosts_rounds=2 twohosts_lock_ms=3000
  imports=25
else
  lines=1000000 records_rate=2000 drop_every=50000 locks=2 lock_seconds=10
  jobs=2000
  lockkill_rounds=200 lockkill_lock_ms=1500
  full_seconds=20 little_pieces=30
  twohosts_rounds=10 twohosts_lock_ms=20000
  imports=200
fi
# The random moments of lockkill and twohosts.
seed=${PBX_SOAK_SEED:-$(( $(date +%s) % 100000 ))}

build=${PBX_BUILD_DIRECTORY:-build}
if [ -n "${PBX_SOAK_INSIDE:-}" ]; then
  # The full disk part, run again inside a mount namespace of its own
  # (below): the working directory is the outer run's, which cleans up.
  work=$PBX_SOAK_INSIDE
else
  if [ ! -x "$build/bin/pbxhost" ] || [ ! -x "$build/bin/pbxsim" ]; then
    PBX_BUILD_DIRECTORY=$build scripts/build.sh >/dev/null
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/pbx-soak-XXXXXX")
fi
children=()
cleanup() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${PBX_SOAK_INSIDE:-}" ]; then return; fi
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

# A number of milliseconds as sleep(1) takes it; 0 for one in the past.
seconds_of() {
  local ms=$(( $1 > 0 ? $1 : 0 ))
  printf '%d.%03d' $(( ms / 1000 )) $(( ms % 1000 ))
}

sleep_until_ms() { sleep "$(seconds_of $(( $1 - $(now_ms) )))"; }

# Takes a process that has ended off the list the cleanup kills: its number
# may be given to another process.
forget_child() {
  local kept=() pid
  for pid in "${children[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  children=("${kept[@]}")
}

size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }

# The bytes of the trace files in a directory.
trace_bytes() { stat -c %s "$1"/*-comm.trace 2>/dev/null | awk '{ bytes += $1 } END { print bytes + 0 }'; }

count_calls() { sqlite3 "$1" ".timeout 5000" "SELECT COUNT(*) FROM calls" 2>/dev/null || echo -1; }

# Waits until pbxhost $1 has traced ten lines into directory $2 since it
# held $3 bytes; false when it ends or does not within 20 s.
wait_recording() {
  for _ in $(seq 2000); do
    [ "$(trace_bytes "$2")" -ge $(( $3 + 10 * 124 )) ] && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.01
  done
  return 1
}

# Waits until the calls in database $1 have not changed for 2 s.
wait_quiet() {
  local stored=-1 previous quiet=0
  while [ "$quiet" -lt 2 ]; do
    sleep 1
    previous=$stored
    stored=$(count_calls "$1")
    if [ "$stored" = "$previous" ]; then quiet=$(( quiet + 1 )); else quiet=0; fi
  done
}

# SIGTERM to pbxhost $1, waited for: sets stop_ms and host_exit.
stop_host() {
  local started
  started=$(now_ms)
  kill -TERM "$1"
  host_exit=0
  wait "$1" || host_exit=$?
  stop_ms=$(( $(now_ms) - started ))
  forget_child "$1"
}

# Another program holds the write lock of database $1 for $2 ms, counted
# from when it has it ("held" stands in $3 then); sets lock_pid.
start_lock() {
  local db=$1 ms=$2 out=$3
  : >"$out"
  ( printf ".timeout 20000\nBEGIN EXCLUSIVE;\nSELECT 'held';\n"
    for _ in $(seq 4000); do grep -q '^held' "$out" && break; sleep 0.005; done
    sleep "$(seconds_of "$ms")"
    printf 'COMMIT;\n' ) | sqlite3 "$db" >"$out" 2>&1 &
  lock_pid=$!
  children+=("$lock_pid")
}

wait_held() {
  for _ in $(seq 4000); do grep -q '^held' "$1" && return 0; sleep 0.005; done
  return 1
}

# The whole record lines pbxsim sent, from its capture: "OFFSET<TAB>LINE",
# OFFSET the capture's size just past the line's end. A connection cut in
# the middle of a line glues its first part to the next connection's first
# line: the whole line is the end of such a piece. A cut last line is left
# out.
sent_lines() {
  local complete=0
  [ "$(tail -c 2 "$1" | od -An -tx1 | tr -d ' \n')" = 0d0a ] && complete=1
  awk -v complete="$complete" 'BEGIN { RS = "\r\n" }
       function emit() { if (length(held) >= 112) printf "%d\t%s\n", offset, substr(held, length(held) - 111) }
       { if (NR > 1) emit(); held = $0; offset += length($0) + 2 }
       END { if (NR > 0 && complete) emit() }' "$1"
}

# The record lines of the trace files in a directory, without their time.
traced_lines() {
  cat "$1"/*-comm.trace 2>/dev/null | awk 'BEGIN { RS = "\r\n" } length($0) == 122 { print substr($0, 11) }'
}

# Of the record lines on standard input, those whose call pbxhost stores:
# outgoing, not over the tie trunks 12 and 13. A line carries no year: the
# driver takes this year, or last year for a month after the current one,
# so 29 February is a wrong date in most years and such a call is not
# stored.
outgoing_calls() {
  awk -v year="$(date +%Y)" -v month="$(date +%m)" '
       function trim(text) { gsub(/^ +| +$/, "", text); return text }
       function leap(y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 }
       {
         type = trim(substr($0, 21, 2))
         if (type != "" && substr(type, 1, 1) != "M") next
         trunk = substr($0, 100, 3) + 0
         if (trunk == 12 || trunk == 13) next
         end_month = substr($0, 1, 2) + 0
         if (end_month == 2 && substr($0, 3, 2) == "29" && !leap(end_month > month + 0 ? year - 1 : year)) next
         print
       }'
}

# The calls to store (file $1, a record line each) against the record lines
# of the stored calls (file $2): "LOST DOUBLED", lost the ones never stored,
# doubled the extra rows of the ones stored more than once.
compare_calls() {
  awk 'FILENAME == ARGV[1] { wanted[$0] = 1; next }
       { seen[$0]++ }
       END {
         for (line in wanted) { if (!(line in seen)) lost++; else if (seen[line] > 1) doubled += seen[line] - 1 }
         print lost + 0, doubled + 0
       }' "$1" "$2"
}

# Stored calls (file $1) that are none of the calls to store (the files after it).
stored_unsent() {
  local stored=$1; shift
  awk 'FILENAME != ARGV[ARGC - 1] { wanted[$0] = 1; next } !($0 in wanted) { extra++ } END { print extra + 0 }' "$@" "$stored"
}

# Stored calls (file $1, in the order stored) whose exchange's number (its
# own sequence field) is not above the one stored before.
out_of_order() { awk '{ number = substr($0, 24, 10) + 0; if (NR > 1 && number <= last) bad++; last = number } END { print bad + 0 }' "$1"; }

soak_records() {
  local dir=$work/records
  install_host "$dir"
  local db=$dir/calls.db capture=$dir/sent.txt
  # Mixed calls (outgoing, incoming, internal, over tie trunks) and short
  # lines; no impossible dates, so that which calls are stored does not
  # depend on the day the soak runs.
  # At a rate the lock and the marks of memory fall inside the run (at
  # --rate 0 pbxhost takes 10,000 lines in a fraction of a second).
  start_sim "$dir/sim" --rate "$records_rate" --count "$lines" --seed 20 --wrong-date 0 --edge-dates 0 --short 97 \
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

soak_lockkill() {
  local dir=$work/lockkill
  install_host "$dir"
  local db=$dir/calls.db capture=$dir/sent.txt rate=1000 window_ms=250
  RANDOM=$seed
  start_sim "$dir/sim" --rate "$rate" --seed "$seed" --wrong-date 0 --edge-dates 0 --start 2025-01-01T00:00 \
    --capture "$capture"
  local record=(record --link "tcp:127.0.0.1:$sim_port" --db "$db" --internal-lines "12,13" --read-timeout-ms 100
                --reconnect-min-ms 20)
  local started round host_pid
  started=$(now_ms)
  : >"$dir/rounds.txt"
  for round in $(seq "$lockkill_rounds"); do
    local from traced_before
    from=$(size_of "$capture")
    traced_before=$(trace_bytes "$dir/bin")
    "$dir/bin/pbxhost" "${record[@]}" >/dev/null 2>>"$dir/host.err" &
    host_pid=$!
    children+=("$host_pid")
    if ! wait_recording "$host_pid" "$dir/bin" "$traced_before"; then
      echo "soak: lockkill round $round: pbxhost does not record: $(tail -3 "$dir/host.err")" >&2
      return 1
    fi
    # A lock of 300 ms or more, and a kill at any moment of it.
    local lock_ms=$(( 300 + RANDOM % (lockkill_lock_ms - 300) ))
    local kill_ms=$(( 10 + RANDOM % (lock_ms - 20) ))
    start_lock "$db" "$lock_ms" "$dir/lock.out"
    if ! wait_held "$dir/lock.out"; then
      echo "soak: lockkill round $round: the lock did not take: $(cat "$dir/lock.out")" >&2
      return 1
    fi
    local held_at window_from=$from killed_at
    held_at=$(now_ms)
    # What was sent up to window_ms before the kill has been read.
    if [ "$kill_ms" -gt "$window_ms" ]; then
      sleep_until_ms $(( held_at + kill_ms - window_ms ))
      window_from=$(size_of "$capture")
    fi
    sleep_until_ms $(( held_at + kill_ms ))
    # (bash's note of the killed job goes where the job's output went)
    { kill -KILL "$host_pid"; killed_at=$(now_ms); wait "$host_pid" || true; } 2>/dev/null
    forget_child "$host_pid"
    wait "$lock_pid" || { echo "soak: lockkill round $round: the lock failed: $(cat "$dir/lock.out")" >&2; return 1; }
    forget_child "$lock_pid"
    # pbxsim sees the connection gone at its next line.
    local captured=-1
    while [ "$captured" != "$(size_of "$capture")" ]; do captured=$(size_of "$capture"); sleep 0.05; done
    echo "$round $from $window_from $captured $lock_ms $(( killed_at - held_at ))" >>"$dir/rounds.txt"
  done
  # Started once more, pbxhost stores everything; the exchange sends on a
  # little, then stops.
  local last_from
  last_from=$(size_of "$capture")
  "$dir/bin/pbxhost" "${record[@]}" >/dev/null 2>>"$dir/host.err" &
  host_pid=$!
  children+=("$host_pid")
  sleep 1
  kill -TERM "$sim_pid"
  wait "$sim_pid" || true
  forget_child "$sim_pid"
  wait_quiet "$db"
  local duration_ms=$(( $(now_ms) - started ))
  stop_host "$host_pid"

  sent_lines "$capture" >"$dir/sent.tsv"
  traced_lines "$dir/bin" >"$dir/traced.txt"
  outgoing_calls <"$dir/traced.txt" >"$dir/expected.txt"
  sqlite3 "$db" "SELECT trace_line FROM calls ORDER BY id" >"$dir/stored.txt"
  local calls_lost calls_doubled unsent disorder
  read -r calls_lost calls_doubled < <(compare_calls "$dir/expected.txt" "$dir/stored.txt")
  unsent=$(stored_unsent "$dir/stored.txt" "$dir/expected.txt")
  disorder=$(out_of_order "$dir/stored.txt")
  # The lines lost, round by round: never one sent before the round's
  # window (up to window_ms before its kill, or after it: the lines in
  # flight), never one followed by a line the same round traced, none after
  # the last round.
  local lost in_flight too_old after_lost lost_at_end most_at_a_kill
  read -r lost in_flight too_old after_lost lost_at_end most_at_a_kill < <(
    awk -F '\t' -v last_from="$last_from" '
      FILENAME == ARGV[1] { split($0, round, " "); rounds++; from[rounds] = round[2]; window[rounds] = round[3]; next }
      FILENAME == ARGV[2] { traced[$0] = 1; next }
      {
        offset = $1 + 0
        while (at < rounds && offset > from[at + 1]) at++
        final = offset > last_from
        key = final ? "end" : at
        if (!final && offset > window[at]) in_flight++
        if ($2 in traced) { if (key in lost_in) after_lost++; next }
        lost++
        lost_in[key]++
        if (lost_in[key] > most) most = lost_in[key]
        if (final) lost_at_end++
        else if (offset <= window[at]) too_old++
      }
      END { print lost + 0, in_flight + 0, too_old + 0, after_lost + 0, lost_at_end + 0, most + 0 }
    ' "$dir/rounds.txt" "$dir/traced.txt" "$dir/sent.tsv")
  local sent traced expected stored
  sent=$(wc -l <"$dir/sent.tsv")
  traced=$(wc -l <"$dir/traced.txt")
  expected=$(wc -l <"$dir/expected.txt")
  stored=$(wc -l <"$dir/stored.txt")
  echo "lockkill: $lockkill_rounds rounds at $rate lines/s (seed $seed; locks of 300 to $lockkill_lock_ms ms, a kill -9 at a random moment of each), then one more start"
  echo "lockkill: $sent lines sent, $traced traced, $expected calls to store, $stored stored"
  echo "lockkill: traced calls lost $calls_lost, doubled $calls_doubled, stored but never traced $unsent, out of order $disorder"
  echo "lockkill: lines lost $lost, at most $most_at_a_kill at one kill; in flight at the kills $in_flight (sent in the last $window_ms ms before a kill or after it); lost before that $too_old, lost before a line traced $after_lost, lost after the last round $lost_at_end"
  echo "lockkill: $(( duration_ms / 1000 )) s, stop on SIGTERM $stop_ms ms, exit $host_exit"
  local failed=0
  if [ "$calls_lost" -ne 0 ] || [ "$calls_doubled" -ne 0 ] || [ "$unsent" -ne 0 ] || [ "$disorder" -ne 0 ] ||
     [ "$expected" -eq 0 ]; then
    echo "soak: lockkill: the stored calls differ from the calls traced" >&2
    failed=1
  fi
  if [ "$too_old" -ne 0 ] || [ "$after_lost" -ne 0 ] || [ "$lost_at_end" -ne 0 ] || [ "$lost" -gt "$in_flight" ]; then
    echo "soak: lockkill: lines were lost that were not in flight at a kill" >&2
    failed=1
  fi
  if [ "$host_exit" -ne 0 ] || [ "$stop_ms" -gt 1200 ]; then
    echo "soak: lockkill: pbxhost did not stop cleanly within 1.2 s: $(tail -3 "$dir/host.err")" >&2
    failed=1
  fi
  return "$failed"
}

# The full disk part as the outer run starts it: in a mount namespace of its
# own (a user namespace too where the kernel allows one unprivileged), where
# a tmpfs may be mounted and grown without touching the machine's mounts.
soak_fulldisk() {
  local inside=(env PBX_SOAK_INSIDE="$work" PBX_SOAK_SEED="$seed" PBX_BUILD_DIRECTORY="$build")
  local mode=()
  if $short; then mode=(--short); fi
  if unshare -rm true 2>/dev/null; then
    "${inside[@]}" unshare -rm bash "$0" "${mode[@]}" fulldisk
  elif sudo -n unshare -m true 2>/dev/null; then
    sudo -n "${inside[@]}" unshare -m bash "$0" "${mode[@]}" fulldisk
  else
    echo "fulldisk: skipped: no mount namespace for a small tmpfs here (unshare -rm is refused, and sudo asks for a password or is missing)"
  fi
}

# Fills the file system of directory $1 to the last block with files of
# 256 kB (the last one smaller) in it.
fill_up() {
  mkdir -p "$1"
  local piece=0
  while dd if=/dev/zero of="$1/$piece" bs=256k count=1 2>/dev/null; do piece=$(( piece + 1 )); done
}

soak_fulldisk_inside() {
  local dir=$work/fulldisk
  install_host "$dir"
  local small=$dir/small
  mkdir -p "$small"
  if ! mount -t tmpfs -o size=8m,mode=0700 tmpfs "$small" 2>"$dir/mount.err"; then
    echo "fulldisk: skipped: no tmpfs can be mounted here: $(cat "$dir/mount.err")"
    return 0
  fi
  local db=$small/calls.db capture=$dir/sent.txt rate=300
  start_sim "$dir/sim" --rate "$rate" --seed "$seed" --wrong-date 0 --edge-dates 0 --start 2025-01-01T00:00 \
    --capture "$capture"
  local started host_pid
  started=$(now_ms)
  "$dir/bin/pbxhost" record --link "tcp:127.0.0.1:$sim_port" --db "$db" --internal-lines 12,13 \
    --read-timeout-ms 100 >/dev/null 2>"$dir/host.err" &
  host_pid=$!
  children+=("$host_pid")
  for _ in $(seq 200); do [ "$(count_calls "$db")" -gt 100 ] && break; sleep 0.1; done
  # The calls traced so far, and how long the store takes to hold them all.
  calls_traced() { traced_lines "$dir/bin" | outgoing_calls | wc -l; }
  catch_up() {
    local target waited=0
    target=$(calls_traced)
    while [ "$(count_calls "$db")" -lt "$target" ]; do
      sleep 0.5
      waited=$(( waited + 1 ))
      [ "$waited" -lt 240 ] || return 1
    done
  }
  local fills=0
  wait_full() {
    fills=$(( fills + 1 ))
    for _ in $(seq 300); do
      [ "$(grep -c 'full' "$dir/host.err" || true)" -ge "$fills" ] && return 0
      sleep 0.1
    done
    return 1
  }

  # Filled up, then room again by growing the tmpfs.
  fill_up "$small/filler-a"
  wait_full || echo "fulldisk: pbxhost did not say the disk was full (it stores into room the log already had)"
  local in_full_a in_full_b grown_ms freed_kb=0 pieces=0 deleted_ms failed=0
  in_full_a=$(count_calls "$db")
  sleep "$full_seconds"
  in_full_a=$(( $(count_calls "$db") - in_full_a ))
  local from
  from=$(now_ms)
  mount -o remount,size=64m "$small"
  if ! catch_up; then
    echo "soak: fulldisk: the store did not catch up within 2 minutes of the tmpfs growing" >&2
    failed=1
  fi
  grown_ms=$(( $(now_ms) - from ))

  # Filled up again, then a little room at a time: a 256 kB file of the
  # filler deleted every 2 s, while the exchange sends on. Each must let the
  # store make progress; then the rest of the filler goes.
  fill_up "$small/filler-b"
  wait_full || echo "fulldisk: pbxhost did not say the disk was full again"
  in_full_b=$(count_calls "$db")
  sleep "$full_seconds"
  in_full_b=$(( $(count_calls "$db") - in_full_b ))
  local piece stalled=0 stalled_run=0 longest_stall=0 stored_before stored_after behind pieces_left=()
  for piece in $(cd "$small/filler-b" && printf '%s\n' * | sort -n); do pieces_left+=("$piece"); done
  stored_before=$(count_calls "$db")
  while [ "$pieces" -lt "$little_pieces" ] && [ "$pieces" -lt "${#pieces_left[@]}" ]; do
    piece=${pieces_left[pieces]}
    freed_kb=$(( freed_kb + $(size_of "$small/filler-b/$piece") / 1024 ))
    rm "$small/filler-b/$piece"
    pieces=$(( pieces + 1 ))
    local before_step
    before_step=$(count_calls "$db")
    sleep 2
    if [ "$(count_calls "$db")" -gt "$before_step" ]; then
      stalled_run=0
    else
      stalled=$(( stalled + 1 ))
      stalled_run=$(( stalled_run + 1 ))
      [ "$stalled_run" -le "$longest_stall" ] || longest_stall=$stalled_run
    fi
  done
  stored_after=$(count_calls "$db")
  behind=$(( $(calls_traced) - stored_after ))
  from=$(now_ms)
  rm -rf "$small/filler-b"
  if ! catch_up; then
    echo "soak: fulldisk: the store did not catch up after the filler was deleted" >&2
    failed=1
  fi
  deleted_ms=$(( $(now_ms) - from ))
  kill -TERM "$sim_pid"
  wait "$sim_pid" || true
  forget_child "$sim_pid"
  wait_quiet "$db"
  local duration_ms=$(( $(now_ms) - started ))
  stop_host "$host_pid"

  sent_lines "$capture" >"$dir/sent.tsv"
  traced_lines "$dir/bin" >"$dir/traced.txt"
  outgoing_calls <"$dir/traced.txt" >"$dir/expected.txt"
  sqlite3 "$db" "SELECT trace_line FROM calls ORDER BY id" >"$dir/stored.txt"
  local calls_lost calls_doubled unsent disorder lines_lost said_lost
  read -r calls_lost calls_doubled < <(compare_calls "$dir/expected.txt" "$dir/stored.txt")
  unsent=$(stored_unsent "$dir/stored.txt" "$dir/expected.txt")
  disorder=$(out_of_order "$dir/stored.txt")
  lines_lost=$(cut -f 2 "$dir/sent.tsv" | awk 'FILENAME == ARGV[1] { traced[$0] = 1; next } !($0 in traced) { lost++ } END { print lost + 0 }' "$dir/traced.txt" -)
  said_lost=$(grep -c 'writes were lost\|writes are being lost' "$dir/host.err" || true)
  echo "fulldisk: $(wc -l <"$dir/sent.tsv") lines sent at $rate lines/s, $(wc -l <"$dir/traced.txt") traced, lines lost $lines_lost, $(wc -l <"$dir/expected.txt") calls to store, $(wc -l <"$dir/stored.txt") stored"
  echo "fulldisk: store and spool on an 8 MB tmpfs, full twice for $full_seconds s (calls stored meanwhile: $in_full_a, $in_full_b); caught up $(( grown_ms / 1000 )) s after growing it to 64 MB"
  echo "fulldisk: then $freed_kb kB freed 256 kB every 2 s: $(( stored_after - stored_before )) calls stored meanwhile ($(( (stored_after - stored_before) * 256 / (freed_kb > 0 ? freed_kb : 1) )) per 256 kB; no progress after $stalled of $pieces steps, at most $longest_stall in a row), $behind calls behind at the end of it; caught up $(( deleted_ms / 1000 )) s after the rest of the filler went"
  echo "fulldisk: lost $calls_lost, doubled $calls_doubled, stored but never traced $unsent, out of order $disorder; pbxhost said writes were lost: $said_lost times"
  echo "fulldisk: $(( duration_ms / 1000 )) s, stop on SIGTERM $stop_ms ms, exit $host_exit"
  if [ "$calls_lost" -ne 0 ] || [ "$calls_doubled" -ne 0 ] || [ "$unsent" -ne 0 ] || [ "$disorder" -ne 0 ] ||
     [ "$said_lost" -ne 0 ] || [ "$lines_lost" -ne 0 ]; then
    echo "soak: fulldisk: the stored calls differ from the calls traced" >&2
    failed=1
  fi
  # The exchange goes on sending meanwhile, and the spool and the log take
  # their share of what is freed first: one step of 256 kB may go to them,
  # two in a row may not.
  if [ "$longest_stall" -gt 1 ]; then
    echo "soak: fulldisk: 256 kB freed did not let the store make progress $longest_stall times in a row" >&2
    failed=1
  fi
  if [ "$host_exit" -ne 0 ] || [ "$stop_ms" -gt 1200 ]; then
    echo "soak: fulldisk: pbxhost did not stop cleanly within 1.2 s: $(tail -3 "$dir/host.err")" >&2
    failed=1
  fi
  umount "$small"
  # Made by this namespace's user, which may be root: gone before the outer run cleans up.
  if [ "${PBX_SOAK_KEEP:-0}" != 1 ]; then rm -rf "$dir"; fi
  return "$failed"
}

soak_twohosts() {
  local dir=$work/twohosts
  install_host "$dir"
  local db=$dir/calls.db rate=200
  RANDOM=$(( seed + 1 ))
  local names=(a b) links=() sims=() hosts=() index
  for index in 0 1; do
    mkdir -p "$dir/trace-${names[index]}"
    start_sim "$dir/sim-${names[index]}" --rate "$rate" --seed $(( seed + 11 + index )) --wrong-date 0 --edge-dates 0 \
      --start 2025-01-01T00:00 --capture "$dir/sent-${names[index]}.txt"
    sims+=("$sim_pid")
    links+=("tcp:127.0.0.1:$sim_port")
  done
  # Both on the exchange "default", each on its own link with its own trace directory.
  start_both() {
    local index
    local -a traced_before=()
    for index in 0 1; do
      traced_before[index]=$(trace_bytes "$dir/trace-${names[index]}")
      "$dir/bin/pbxhost" record --link "${links[index]}" --db "$db" --trace-dir "$dir/trace-${names[index]}" \
        --internal-lines 12,13 --read-timeout-ms 100 --reconnect-min-ms 20 >/dev/null 2>>"$dir/host-${names[index]}.err" &
      hosts[index]=$!
      children+=("${hosts[index]}")
    done
    for index in 0 1; do
      wait_recording "${hosts[index]}" "$dir/trace-${names[index]}" "${traced_before[index]}" || return 1
    done
  }
  local started round
  started=$(now_ms)
  for round in $(seq "$twohosts_rounds"); do
    if ! start_both; then
      echo "soak: twohosts round $round: a pbxhost does not record: $(tail -2 "$dir"/host-*.err)" >&2
      return 1
    fi
    # Each killed at a moment of its own during the lock.
    local kill_a=$(( 100 + RANDOM % (twohosts_lock_ms - 200) )) kill_b=$(( 100 + RANDOM % (twohosts_lock_ms - 200) ))
    start_lock "$db" "$twohosts_lock_ms" "$dir/lock.out"
    wait_held "$dir/lock.out" || { echo "soak: twohosts: the lock did not take" >&2; return 1; }
    local held_at first=0 second=1
    held_at=$(now_ms)
    if [ "$kill_b" -lt "$kill_a" ]; then first=1 second=0; fi
    local moments=("$kill_a" "$kill_b")
    for index in "$first" "$second"; do
      sleep_until_ms $(( held_at + moments[index] ))
      { kill -KILL "${hosts[index]}"; wait "${hosts[index]}" || true; } 2>/dev/null
      forget_child "${hosts[index]}"
    done
    wait "$lock_pid" || { echo "soak: twohosts: the lock failed: $(cat "$dir/lock.out")" >&2; return 1; }
    forget_child "$lock_pid"
    sleep 0.1
  done
  start_both || { echo "soak: twohosts: a pbxhost does not record at the end" >&2; return 1; }
  sleep 1
  for index in 0 1; do
    kill -TERM "${sims[index]}"
    wait "${sims[index]}" || true
    forget_child "${sims[index]}"
  done
  wait_quiet "$db"
  local duration_ms=$(( $(now_ms) - started )) stops=() exits=()
  for index in 0 1; do
    stop_host "${hosts[index]}"
    stops+=("$stop_ms")
    exits+=("$host_exit")
  done

  sqlite3 "$db" "SELECT trace_line FROM calls ORDER BY id" >"$dir/stored.txt"
  local failed=0 name
  for index in 0 1; do
    name=${names[index]}
    sent_lines "$dir/sent-$name.txt" >"$dir/sent-$name.tsv"
    traced_lines "$dir/trace-$name" >"$dir/traced-$name.txt"
    outgoing_calls <"$dir/traced-$name.txt" >"$dir/expected-$name.txt"
    local calls_lost calls_doubled lines_lost spooled
    read -r calls_lost calls_doubled < <(compare_calls "$dir/expected-$name.txt" "$dir/stored.txt")
    lines_lost=$(cut -f 2 "$dir/sent-$name.tsv" |
                 awk 'FILENAME == ARGV[1] { traced[$0] = 1; next } !($0 in traced) { lost++ } END { print lost + 0 }' \
                   "$dir/traced-$name.txt" -)
    # Each start of the host after a kill found its own spool.
    spooled=$(grep -c "writing .*$(echo "${links[index]}" | tr ':' '_').spool, left by an earlier run" "$dir/host-$name.err" || true)
    echo "twohosts: host $name on ${links[index]}: $(wc -l <"$dir/sent-$name.tsv") lines sent at $rate lines/s, $(wc -l <"$dir/traced-$name.txt") traced, lines lost $lines_lost (in flight at its $twohosts_rounds kills); $(wc -l <"$dir/expected-$name.txt") calls to store: lost $calls_lost, doubled $calls_doubled; its own spool found again at $spooled of $twohosts_rounds starts; stop on SIGTERM ${stops[index]} ms, exit ${exits[index]}"
    if [ "$calls_lost" -ne 0 ] || [ "$calls_doubled" -ne 0 ] || [ "$(wc -l <"$dir/expected-$name.txt")" -eq 0 ]; then
      echo "soak: twohosts: host $name: the stored calls differ from the calls it traced" >&2
      failed=1
    fi
    if [ "${exits[index]}" -ne 0 ] || [ "${stops[index]}" -gt 1200 ]; then
      echo "soak: twohosts: host $name did not stop cleanly within 1.2 s: $(tail -3 "$dir/host-$name.err")" >&2
      failed=1
    fi
  done
  local unsent
  unsent=$(stored_unsent "$dir/stored.txt" "$dir/expected-a.txt" "$dir/expected-b.txt")
  echo "twohosts: $twohosts_rounds rounds (seed $seed; locks of $twohosts_lock_ms ms, both hosts killed -9 at random moments of each), $(wc -l <"$dir/stored.txt") calls stored, $unsent of them traced by neither; $(( duration_ms / 1000 )) s"
  [ "$unsent" -eq 0 ] || failed=1
  return "$failed"
}

soak_imports() {
  local dir=$work/imports
  install_host "$dir"
  local db=$dir/calls.db capture=$dir/sent.txt rate=100
  start_sim "$dir/sim" --rate "$rate" --seed $(( seed + 21 )) --wrong-date 0 --edge-dates 0 --start 2025-01-01T00:00 \
    --capture "$capture"
  local started host_pid
  started=$(now_ms)
  "$dir/bin/pbxhost" record --link "tcp:127.0.0.1:$sim_port" --db "$db" --internal-lines 12,13 \
    --read-timeout-ms 100 >/dev/null 2>"$dir/host.err" &
  host_pid=$!
  children+=("$host_pid")
  for _ in $(seq 200); do [ "$(count_calls "$db")" -gt 0 ] && break; sleep 0.1; done
  # Another program locks the database for 3 s every 5 s, holding up the
  # recording host and the imports alike.
  ( while [ ! -e "$dir/no-more-locks" ]; do
      sleep 2
      ( printf '.timeout 20000\nBEGIN EXCLUSIVE;\n'; sleep 3; printf 'COMMIT;\n' ) | sqlite3 "$db" >>"$dir/locks.out" 2>&1
    done ) &
  local locker=$!
  children+=("$locker")
  local import stored_by_imports=0 failures=0 trace
  for import in $(seq "$imports"); do
    trace=$(printf '%s\n' "$dir"/bin/*-comm.trace | tail -1)
    if "$dir/bin/pbxhost" import-trace "$trace" --db "$db" --internal-lines 12,13 >"$dir/import.out" 2>&1; then
      stored_by_imports=$(( stored_by_imports + $(sed -n 's/.* lines, \([0-9]*\) calls\{0,1\} stored.*/\1/p' "$dir/import.out" | head -1) + 0 ))
    else
      failures=$(( failures + 1 ))
      cp "$dir/import.out" "$dir/import-failed-$import.out"
    fi
  done
  touch "$dir/no-more-locks"
  wait "$locker" || true
  forget_child "$locker"
  kill -TERM "$sim_pid"
  wait "$sim_pid" || true
  forget_child "$sim_pid"
  wait_quiet "$db"
  local duration_ms=$(( $(now_ms) - started ))
  stop_host "$host_pid"

  sent_lines "$capture" >"$dir/sent.tsv"
  traced_lines "$dir/bin" >"$dir/traced.txt"
  outgoing_calls <"$dir/traced.txt" >"$dir/expected.txt"
  sqlite3 "$db" "SELECT trace_line FROM calls ORDER BY id" >"$dir/stored.txt"
  local calls_lost calls_doubled unsent lines_lost second_occurrences
  read -r calls_lost calls_doubled < <(compare_calls "$dir/expected.txt" "$dir/stored.txt")
  unsent=$(stored_unsent "$dir/stored.txt" "$dir/expected.txt")
  lines_lost=$(cut -f 2 "$dir/sent.tsv" | awk 'FILENAME == ARGV[1] { traced[$0] = 1; next } !($0 in traced) { lost++ } END { print lost + 0 }' "$dir/traced.txt" -)
  # Every line the exchange sent is a line of its own: a second occurrence is a call stored twice.
  second_occurrences=$(sqlite3 "$db" "SELECT COUNT(*) FROM calls WHERE trace_occurrence > 1")
  echo "imports: $imports imports of today's trace file beside a host recording $rate lines/s, through locks of 3 s every 5 s; $failures imports failed; the imports stored $stored_by_imports calls the host had not stored yet"
  echo "imports: $(wc -l <"$dir/sent.tsv") lines sent, $(wc -l <"$dir/traced.txt") traced, lines lost $lines_lost, $(wc -l <"$dir/expected.txt") calls to store, $(wc -l <"$dir/stored.txt") stored"
  echo "imports: lost $calls_lost, doubled $calls_doubled, stored as a second occurrence $second_occurrences, stored but never traced $unsent"
  echo "imports: $(( duration_ms / 1000 )) s, stop on SIGTERM $stop_ms ms, exit $host_exit"
  local failed=0
  if [ "$calls_lost" -ne 0 ] || [ "$calls_doubled" -ne 0 ] || [ "$second_occurrences" -ne 0 ] || [ "$unsent" -ne 0 ] ||
     [ "$lines_lost" -ne 0 ] || [ "$(wc -l <"$dir/expected.txt")" -eq 0 ]; then
    echo "soak: imports: the stored calls differ from the calls traced" >&2
    failed=1
  fi
  if [ "$failures" -ne 0 ]; then
    echo "soak: imports: an import failed: $(cat "$dir"/import-failed-*.out | head -3)" >&2
    failed=1
  fi
  if [ "$host_exit" -ne 0 ] || [ "$stop_ms" -gt 1200 ]; then
    echo "soak: imports: pbxhost did not stop cleanly within 1.2 s: $(tail -3 "$dir/host.err")" >&2
    failed=1
  fi
  return "$failed"
}

if [ -n "${PBX_SOAK_INSIDE:-}" ]; then
  soak_fulldisk_inside
  exit
fi
status=0
for part in records jobs lockkill fulldisk twohosts imports; do
  if [ "$parts" = "$part" ] || [ "$parts" = all ]; then "soak_$part" || status=1; fi
done
exit "$status"
