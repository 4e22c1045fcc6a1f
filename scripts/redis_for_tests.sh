# Sourced by test.sh: starts a throwaway redis-server on a free loopback port,
# with a random password and no persistence, exports its location as
# QM_TEST_REDIS_URL (and the server binary as QM_REDIS_SERVER, for the tests
# that start servers of their own) and stops it when the shell exits.

qm_redis_dir=$(mktemp -d)
qm_redis_pid=
qm_redis_stop() {
  if [ -n "$qm_redis_pid" ]; then
    kill "$qm_redis_pid" 2>/dev/null || true
    wait "$qm_redis_pid" 2>/dev/null || true
  fi
  rm -rf "$qm_redis_dir"
}
trap qm_redis_stop EXIT

qm_redis_password=$(python3 -c 'import secrets; print(secrets.token_hex(16))')
for attempt in 1 2 3 4 5; do
  qm_redis_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  redis-server - >"$qm_redis_dir/log" 2>&1 <<CONF &
bind 127.0.0.1
port $qm_redis_port
dir $qm_redis_dir
save ""
appendonly no
requirepass $qm_redis_password
CONF
  qm_redis_pid=$!
  for _ in $(seq 50); do
    if REDISCLI_AUTH="$qm_redis_password" redis-cli -h 127.0.0.1 -p "$qm_redis_port" ping 2>/dev/null \
        | grep -q PONG; then
      break 2
    fi
    kill -0 "$qm_redis_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$qm_redis_pid" 2>/dev/null || true
  wait "$qm_redis_pid" 2>/dev/null || true
  qm_redis_pid=
done
if [ -z "$qm_redis_pid" ]; then
  echo "could not start redis-server; its log:" >&2
  cat "$qm_redis_dir/log" >&2
  exit 1
fi
export QM_TEST_REDIS_URL="redis://default:$qm_redis_password@127.0.0.1:$qm_redis_port/0"
QM_REDIS_SERVER=$(command -v redis-server)
export QM_REDIS_SERVER
echo "redis-server for the tests on 127.0.0.1:$qm_redis_port"
