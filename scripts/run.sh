#!/usr/bin/env bash
# Installs what is missing, builds what running needs, and runs a small local cluster in console
# mode with the sample configuration of config/ and the sample scripts of scripts/lua/: a
# redis-server on 127.0.0.1:6390 (the port the sample configurations use; its data lives in
# run/redis/), seeded with config/redis_seed.txt, then the programs of CLUSTER below in order.
# Each program's console output goes to run/<name>.out and its log files under run/logs/; failed
# starts are recorded in run/startup_error.log.
#
# Redis and each program run in a session of their own, so a terminal's Ctrl-C or hang-up reaches
# this script alone. On SIGINT, SIGTERM or SIGHUP, when one program ends by itself, and whenever
# the script ends otherwise (a failed step), it stops the programs, last started first, and then
# Redis. Should the script be killed outright (SIGKILL), the kernel sends each of them SIGTERM at
# once (their parent-death signal), so nothing keeps running, though Redis may then end first.
#
# Before it starts anything, it checks that nothing listens on the sample's ports (Redis's and
# those of CLUSTER), and it seeds only the Redis it started. A program (or Redis) that ends while
# the script waits for the cluster to link ends the script with its name, status and last lines.
#
# SKIP_SETUP=1 skips the install and the build: the programs must already be built in $BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
REDIS_PORT=6390
VORNCTL=$BUILD_DIR/tools/vornctl/vornctl
VORNPLAY=$BUILD_DIR/tools/vornplay/vornplay

# The programs, started in this order: name (of run/<name>.out), program, configuration file
# under config/, the port of 127.0.0.1 it listens on and what for. The master comes first: the
# others link to it.
CLUSTER=(
  "master master master.xml 9010 the master's inner listener"
  "cell_game cell cell_game.xml 9101 the game cell's inner listener"
  "cell_player cell cell_player.xml 9102 the player cell's inner listener"
  "router router router.xml 9000 the router's player listener"
)

step() { echo "==> $*"; }

names=()
pids=()
statuses=()  # by index into pids: the status of each that has ended and was reported

# Stops the programs, last started first, then Redis (pids[0]) once they have all ended, and ends
# the script with `status`, or with 1 when that is 0 and one of them did not end with 0.
stop_all() {  # status
  local rc=$1 status i
  # Nothing may cut the stop short: neither a further signal nor a closed terminal or pipe.
  trap '' INT TERM HUP PIPE
  trap - EXIT
  set +e
  [ ${#pids[@]} = 0 ] || step "stopping the programs, last started first, then Redis"
  for ((i = ${#pids[@]} - 1; i >= 1; i--)); do
    [ -n "${statuses[$i]:-}" ] || kill -TERM "${pids[$i]}" 2>/dev/null
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    status=${statuses[$i]:-}
    if [ -z "$status" ]; then
      [ "$i" != 0 ] || kill -TERM "${pids[0]}" 2>/dev/null
      wait "${pids[$i]}"
      status=$?
    fi
    echo "    ${names[$i]} ended with status $status"
    [ "$status" = 0 ] || [ "$rc" != 0 ] || rc=1
  done
  exit "$rc"
}
trap 'stop_all 0' INT TERM HUP
trap 'stop_all $?' EXIT

# Runs a command in the background in a session of its own (setsid runs it in place: a
# background job of a script leads no process group) with SIGTERM as its parent-death signal,
# its output to a file; records it in names and pids.
spawn() {  # name output-file command...
  local name=$1 out=$2
  shift 2
  setsid setpriv --pdeathsig TERM -- "$@" > "$out" 2>&1 < /dev/null &
  names+=("$name")
  pids+=("$!")
}

# Reaps the program (or Redis) of index `i`, which has ended, and tells its status and the last
# lines of its output.
report_ended() {  # i
  local i=$1 status=0
  wait "${pids[$i]}" || status=$?
  statuses[$i]=$status
  echo "${names[$i]} has ended with status $status; last lines of run/${names[$i]}.out:"
  tail -n 5 "run/${names[$i]}.out" || true
}

# True while every program started and Redis run; otherwise reports the first that has ended.
all_running() {
  local i
  for i in "${!pids[@]}"; do
    kill -0 "${pids[$i]}" 2>/dev/null && continue
    report_ended "$i"
    return 1
  done
}

# True when something accepts a connection on 127.0.0.1:`port` (or does not refuse it within 2 s).
# A connection attempt rather than a bind: a port that the last run left in TIME_WAIT is free for
# the programs and Redis, which bind with SO_REUSEADDR.
listening() {  # port
  local rc=0
  timeout 2 bash -c "exec 3<> /dev/tcp/127.0.0.1/$1" 2> /dev/null || rc=$?
  [ "$rc" != 1 ]
}

if [ "${SKIP_SETUP:-0}" != 1 ]; then
  step "installing the missing Debian packages of building and running (scripts/install_deps.sh run)"
  bash scripts/install_deps.sh run
  step "building router, cell, master, vornctl and vornplay into $BUILD_DIR/ (scripts/build.sh run;" \
    "4 to 10 minutes the first time, then only what changed)"
  bash scripts/build.sh run
fi

step "checking that nothing listens on the sample's ports of 127.0.0.1 yet"
taken=0
for entry in "redis redis-server *.xml $REDIS_PORT Redis" "${CLUSTER[@]}"; do
  read -r _ _ conf port what <<< "$entry"
  if listening "$port"; then
    echo "127.0.0.1:$port is already in use: the sample configuration (config/$conf) has $what there." \
      "Stop what listens there, then run the script again."
    taken=1
  fi
done
[ "$taken" = 0 ] || { echo "nothing was started"; exit 1; }

step "preparing run/: config/vorn.env beside each program, start errors to run/startup_error.log"
mkdir -p run/logs run/redis
for prog in master cell router; do
  { cat config/vorn.env; echo "START_ERROR_DIR=$ROOT/run"; } > "$BUILD_DIR/server/$prog/vorn.env"
done

step "starting redis-server on 127.0.0.1:$REDIS_PORT (data in run/redis/, output in run/redis.out)"
spawn redis run/redis.out redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --dir "$ROOT/run/redis" \
  --appendonly no --daemonize no
# Up when the Redis answering there is this one (its process id).
for try in $(seq 50); do
  answering=$(redis-cli -h 127.0.0.1 -p "$REDIS_PORT" info server 2> /dev/null |
    sed -n 's/^process_id:\([0-9]*\).*/\1/p' || true)
  [ "$answering" != "${pids[0]}" ] || break
  if [ -n "$answering" ]; then
    echo "127.0.0.1:$REDIS_PORT is served by another Redis (process $answering), not the one this" \
      "script started; nothing was written to it"
    exit 1
  fi
  all_running || exit 1
  if [ "$try" = 50 ]; then
    echo "redis-server did not come up on 127.0.0.1:$REDIS_PORT; last lines of run/redis.out:"
    tail -n 5 run/redis.out || true
    exit 1
  fi
  sleep 0.1
done

# The Redis commands of the seed file (redis-cli syntax, one command a line; '#' lines skipped).
step "seeding Redis from config/redis_seed.txt"
grep -v '^[[:space:]]*\(#\|$\)' config/redis_seed.txt | redis-cli -h 127.0.0.1 -p "$REDIS_PORT" > /dev/null

for entry in "${CLUSTER[@]}"; do
  read -r name prog conf _ <<< "$entry"
  step "starting $name: $BUILD_DIR/server/$prog/$prog --console --with-config config/$conf (output in run/$name.out)"
  spawn "$name" "run/$name.out" "$BUILD_DIR/server/$prog/$prog" --console --with-config "config/$conf"
  sleep 0.3
done

# Waits up to 15 s until the master has a hello from every other program, and the router a
# welcome from the master and from every cell (it dials the cells once the master has told it of
# them): then players' commands reach the cells.
cells=$(printf '%s\n' "${CLUSTER[@]}" | grep -c '^[^ ]* cell ')
step "waiting for the programs to link to the master, and the router to the cells"
for try in $(seq 150); do
  hellos=$(grep -c -- '--- receive hello! from app' run/master.out || true)
  welcomes=$(grep -c -- '--- receive welcome' run/router.out || true)
  [ "$hellos" -ge $((${#CLUSTER[@]} - 1)) ] && [ "$welcomes" -ge $((cells + 1)) ] && { echo "    linked"; break; }
  all_running || exit 1
  if [ "$try" = 150 ]; then
    echo "    not all linked after 15 s ($hellos hellos at the master, $welcomes welcomes at the router);" \
      "see run/logs/ and run/*.out"
  fi
  sleep 0.1
done

step "running: master on 127.0.0.1:9010, game cell on 127.0.0.1:9101, player cell on 127.0.0.1:9102," \
  "router (players) on 127.0.0.1:9000, Redis on 127.0.0.1:$REDIS_PORT"
step "Ctrl-C here (or kill -TERM $$) stops the programs, then Redis. Play commands with vornplay:"
echo "    $VORNPLAY --connect 127.0.0.1:9000 --role player-1 '{\"Cmd\":\"Role.info\"}' '{\"Cmd\":\"Game.ping\"}' '{\"Cmd\":\"Bag.use\"}'"
echo "    $VORNPLAY --connect 127.0.0.1:9000 --websocket --role player-2 '{\"Cmd\":\"Game.ping\"}'"
step "ask every cell for its status, and send the game cell a straight message, with vornctl:"
echo "    $VORNCTL --with-config config/master.xml --connect 127.0.0.1:9010 --server-id 1 --module 0 status"
echo "    $VORNCTL --with-config config/cell_game.xml --connect 127.0.0.1:9101 --server-id 1 --module game --straight hello"
step "and find the straight message in the game cell's log:"
echo "    grep -rh 'straight message' run/logs/group1/logs_cellapp_game_1/"

while :; do
  all_running || stop_all 0
  sleep 1 &
  wait $! || true
done
