#!/bin/sh
# Where the wall time of a session open goes: a scheduler trace of the whole
# machine (perf sched) while bench_load opens 1,000 TCP sessions one after
# another against a separate ordexd, cut to that loop, summed per open for the
# client (bench_load), the server (ordexd) and the idle CPUs.
#
# "sched delay" is the time from a thread's wake-up to its running; "from an
# idle CPU" counts the wake-ups whose CPU was idle until then. On a virtual
# machine a halted virtual CPU must first be woken by the host.
#
#   ORDEX_BUILD=$PWD/build sh bench/session-open-wakeups.sh [ROUNDS]
#
# With HALT_POLL_NS set (root, a guest with the haltpoll cpuidle driver), each
# round runs twice: with the machine's guest_halt_poll_ns and with HALT_POLL_NS;
# the machine's value is put back at the end.
set -eu

BUILD=${ORDEX_BUILD:-$(pwd)/build}
ROUNDS=${1:-1}
PARAM=/sys/module/haltpoll/parameters/guest_halt_poll_ns
command -v perf >/dev/null || { echo "perf is needed (apt-get install linux-perf)" >&2; exit 2; }
[ -x "$BUILD/bench_load" ] && [ -x "$BUILD/ordexd" ] || { echo "build bench_load and ordexd in $BUILD first" >&2; exit 2; }

WORK=$(mktemp -d)
ORIGINAL=
if [ -n "${HALT_POLL_NS:-}" ]; then
  [ -w "$PARAM" ] || { echo "HALT_POLL_NS needs root and $PARAM" >&2; exit 2; }
  ORIGINAL=$(cat "$PARAM")
fi
cleanup() {
  [ -n "$ORIGINAL" ] && echo "$ORIGINAL" > "$PARAM"
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# One traced loop; prints the bench's figures and the per-open breakdown.
run_once() {
  perf sched record -a -k CLOCK_MONOTONIC -o "$WORK/sched.data" -- sleep 3600 >"$WORK/perf.log" 2>&1 &
  PERF=$!
  sleep 0.5
  "$BUILD/bench_load" --idle 1 --sessions 1 --seconds 0.5 --transport tcp --ordexd "$BUILD/ordexd" >"$WORK/load.txt"
  # perf stops its command, not itself: end the sleep it waits for.
  pkill -INT -P "$PERF" sleep || true
  wait "$PERF" || true
  grep -E 'behind the login|per open' "$WORK/load.txt" | sed 's/^session open/  session open/'
  LOOP=$(grep 'session-open loop' "$WORK/load.txt")
  OPENS=$(echo "$LOOP" | sed 's/.*loop: \([0-9]*\) opens.*/\1/')
  FROM=$(echo "$LOOP" | sed 's/.*monotonic \([0-9.]*\) \.\..*/\1/')
  TO=$(echo "$LOOP" | sed 's/.*\.\. \([0-9.]*\) s.*/\1/')
  perf sched timehist -i "$WORK/sched.data" 2>/dev/null | awk -v From="$FROM" -v To="$TO" -v Opens="$OPENS" '
    # Rows: time [cpu] task wait "sch delay" run (ms), one per switch-out.
    $1 ~ /^[0-9.]+$/ && NF >= 6 {
      Cpu = $2; Name = $3; Run = $NF; Delay = $(NF - 1)
      Group = Name ~ /^ordexd\[/ ? "server" : Name ~ /^bench_load\[/ ? "client" : Name == "<idle>" ? "idle" : "other"
      FromIdle = (Last[Cpu] == "idle")
      Last[Cpu] = Group
      if ($1 - Run / 1000 < From || $1 > To) next
      N[Group]++; RunMs[Group] += Run; DelayMs[Group] += Delay
      if (Group != "idle" && FromIdle) { NIdle[Group]++; DelayIdle[Group] += Delay }
    }
    END {
      Wall = (To - From) * 1e6 / Opens
      printf "  %d opens, %.0f us each on average (wall)\n", Opens, Wall
      printf "  per open      runs   run us   sched delay us   woken on an idle CPU: runs, delay us each\n"
      split("client server other", Groups, " ")
      for (I = 1; I <= 3; I++) {
        G = Groups[I]
        printf "  %-10s %7.2f %8.1f %16.1f   %6.2f, %5.1f\n", G, N[G] / Opens, RunMs[G] * 1000 / Opens,
               DelayMs[G] * 1000 / Opens, NIdle[G] / Opens, NIdle[G] ? DelayIdle[G] * 1000 / NIdle[G] : 0
      }
      printf "  idle CPU time per open: %.1f us (two CPUs: up to %.0f)\n", RunMs["idle"] * 1000 / Opens, 2 * Wall
    }'
}

I=1
while [ "$I" -le "$ROUNDS" ]; do
  if [ -n "$ORIGINAL" ]; then
    echo "$ORIGINAL" > "$PARAM"
    echo "round $I, guest_halt_poll_ns $ORIGINAL (the machine's):"
    run_once
    echo "$HALT_POLL_NS" > "$PARAM"
    echo "round $I, guest_halt_poll_ns $HALT_POLL_NS:"
    run_once
  else
    echo "round $I:"
    run_once
  fi
  I=$((I + 1))
done
