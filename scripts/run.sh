#!/usr/bin/env bash
# Installs what is missing, builds, and runs a small local cluster in console mode with the
# sample configuration of config/: a redis-server on 127.0.0.1:6390 (the port the sample
# configurations use; its data lives in run/redis/), one master, one router, a game cell and a
# player cell. Each program's console output goes to run/<name>.out and its log files under
# run/logs/; failed starts are recorded in run/startup_error.log. Ctrl-C (or SIGTERM) stops every
# program cleanly, Redis last; if one of them ends by itself, the others are stopped too.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
REDIS_PORT=6390

bash scripts/install_deps.sh
bash scripts/build.sh

mkdir -p run/logs run/redis
for prog in master cell router; do
  { cat config/vorn.env; echo "START_ERROR_DIR=$ROOT/run"; } > "$BUILD_DIR/server/$prog/vorn.env"
done

names=()
pids=()

launch() {  # name program config
  "$BUILD_DIR/server/$2/$2" --console --with-config "config/$3" > "run/$1.out" 2>&1 &
  names+=("$1")
  pids+=("$!")
  echo "started $1 (pid $!): $BUILD_DIR/server/$2/$2 --console --with-config config/$3"
}

launch_redis() {
  redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --dir "$ROOT/run/redis" --appendonly no \
    --daemonize no > run/redis.out 2>&1 &
  names+=("redis")
  pids+=("$!")
  echo "started redis (pid $!): redis-server on 127.0.0.1:$REDIS_PORT, data in run/redis/"
  for _ in $(seq 50); do
    redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping > /dev/null 2>&1 && return 0
    kill -0 "$!" 2>/dev/null || break
    sleep 0.1
  done
  echo "redis-server did not come up on 127.0.0.1:$REDIS_PORT; last lines of run/redis.out:"
  tail -n 5 run/redis.out || true
  return 1
}

# The router's battle rules (database 0): the battle types and whether cross-server battle
# cells serve them. A router with Redis does not start without them.
seed_redis() {
  redis-cli -h 127.0.0.1 -p "$REDIS_PORT" -n 0 SADD battle_set-List pve arena > /dev/null &&
    redis-cli -h 127.0.0.1 -p "$REDIS_PORT" -n 0 SET battle_set:pve '{"IsCross":0}' > /dev/null &&
    redis-cli -h 127.0.0.1 -p "$REDIS_PORT" -n 0 SET battle_set:arena '{"IsCross":1}' > /dev/null
}

stopping=0
stop_all() {
  [ "$stopping" = 1 ] && return
  stopping=1
  trap '' INT TERM
  echo "stopping..."
  # Router first, master next to last, Redis last.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[$i]}" 2>/dev/null || true
  done
  local rc=0 status
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    status=0
    wait "${pids[$i]}" || status=$?
    echo "${names[$i]} ended with status $status"
    [ "$status" = 0 ] || rc=1
  done
  exit "$rc"
}
trap stop_all INT TERM

launch_redis || stop_all
seed_redis || stop_all
launch master master master.xml
sleep 0.5
launch cell_game cell cell_game.xml
launch cell_player cell cell_player.xml
sleep 0.5
launch router router router.xml
echo "running; logs under run/ (Ctrl-C stops the cluster)"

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
