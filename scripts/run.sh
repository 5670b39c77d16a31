#!/usr/bin/env bash
# Installs what is missing, builds, and runs a small local cluster in console mode with the
# sample configuration of config/ and the sample scripts of scripts/lua/: a redis-server on
# 127.0.0.1:6390 (the port the sample configurations use; its data lives in run/redis/), seeded
# with config/redis_seed.txt, then the programs of CLUSTER below in order. Each program's console
# output goes to run/<name>.out and its log files under run/logs/; failed starts are recorded in
# run/startup_error.log. Ctrl-C (or SIGTERM) stops every program cleanly, Redis last; if one of
# them ends by itself, the others are stopped too.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
REDIS_PORT=6390
VORNCTL=$BUILD_DIR/tools/vornctl/vornctl
VORNPLAY=$BUILD_DIR/tools/vornplay/vornplay

# The programs, started in this order: name (of run/<name>.out), program, configuration file
# under config/. The master comes first: the others link to it.
CLUSTER=(
  "master master master.xml"
  "cell_game cell cell_game.xml"
  "cell_player cell cell_player.xml"
  "router router router.xml"
)

step() { echo "==> $*"; }

step "installing missing Debian packages (scripts/install_deps.sh)"
bash scripts/install_deps.sh
step "building into $BUILD_DIR/ (scripts/build.sh)"
bash scripts/build.sh

step "preparing run/: config/vorn.env beside each program, start errors to run/startup_error.log"
mkdir -p run/logs run/redis
for prog in master cell router; do
  { cat config/vorn.env; echo "START_ERROR_DIR=$ROOT/run"; } > "$BUILD_DIR/server/$prog/vorn.env"
done

names=()
pids=()

start_redis() {
  step "starting redis-server on 127.0.0.1:$REDIS_PORT (data in run/redis/, output in run/redis.out)"
  redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --dir "$ROOT/run/redis" --appendonly no \
    --daemonize no > run/redis.out 2>&1 &
  names+=("redis")
  pids+=("$!")
  for _ in $(seq 50); do
    redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping > /dev/null 2>&1 && return 0
    kill -0 "$!" 2>/dev/null || break
    sleep 0.1
  done
  echo "redis-server did not come up on 127.0.0.1:$REDIS_PORT; last lines of run/redis.out:"
  tail -n 5 run/redis.out || true
  return 1
}

# Runs the Redis commands of a file (redis-cli syntax, one command a line; '#' lines skipped).
seed_redis() {  # file
  step "seeding Redis from $1"
  grep -v '^[[:space:]]*\(#\|$\)' "$1" | redis-cli -h 127.0.0.1 -p "$REDIS_PORT" > /dev/null
}

launch() {  # name program config
  step "starting $1: $BUILD_DIR/server/$2/$2 --console --with-config config/$3 (output in run/$1.out)"
  "$BUILD_DIR/server/$2/$2" --console --with-config "config/$3" > "run/$1.out" 2>&1 &
  names+=("$1")
  pids+=("$!")
}

# Waits up to 15 s until the master's output shows a hello from every other program of CLUSTER.
wait_linked() {
  local expected=$((${#CLUSTER[@]} - 1)) seen=0
  step "waiting for $expected programs to link to the master"
  for _ in $(seq 150); do
    seen=$(grep -c -- '--- receive hello! from app' run/master.out || true)
    [ "$seen" -ge "$expected" ] && { echo "    $seen linked"; return 0; }
    sleep 0.1
  done
  echo "    only $seen of $expected linked after 15 s; see run/logs/ and run/*.out"
}

stopping=0
stop_all() {
  [ "$stopping" = 1 ] && return
  stopping=1
  trap '' INT TERM
  step "stopping the programs, last started first, then Redis"
  local rc=0 status i
  # pids[0] is Redis: it gets its SIGTERM once every program has ended.
  for ((i = ${#pids[@]} - 1; i >= 1; i--)); do
    kill -TERM "${pids[$i]}" 2>/dev/null || true
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    if [ "$i" = 0 ]; then kill -TERM "${pids[0]}" 2>/dev/null || true; fi
    status=0
    wait "${pids[$i]}" || status=$?
    echo "    ${names[$i]} ended with status $status"
    [ "$status" = 0 ] || rc=1
  done
  exit "$rc"
}
trap stop_all INT TERM

start_redis || stop_all
seed_redis config/redis_seed.txt || stop_all
for entry in "${CLUSTER[@]}"; do
  # shellcheck disable=SC2086
  launch $entry
  sleep 0.3
done
wait_linked

step "running: master on 127.0.0.1:9010, game cell on 127.0.0.1:9101, player cell on 127.0.0.1:9102," \
  "router (players) on 127.0.0.1:9000, Redis on 127.0.0.1:$REDIS_PORT"
step "Ctrl-C here (or kill -TERM $$) stops the programs, then Redis. Play a command with vornplay:"
echo "    $VORNPLAY --connect 127.0.0.1:9000 --role player-1 '{\"Cmd\":\"Role.info\"}'"
echo "    $VORNPLAY --connect 127.0.0.1:9000 --websocket --role player-1 '{\"Cmd\":\"Game.ping\"}'"
step "talk to the programs' consoles with vornctl, e.g.:"
echo "    $VORNCTL --with-config config/master.xml --connect 127.0.0.1:9010 --server-id 1 --module 0 status"
echo "    $VORNCTL --with-config config/cell_game.xml --connect 127.0.0.1:9101 --server-id 1 --module game --straight hello"

while :; do
  for i in "${!pids[@]}"; do
    if ! kill -0 "${pids[$i]}" 2>/dev/null; then
      echo "${names[$i]} has ended; last lines of run/${names[$i]}.out:"
      tail -n 5 "run/${names[$i]}.out" || true
      stop_all
    fi
  done
  sleep 1 &
  wait $! || true
done
