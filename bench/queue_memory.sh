# ./run bench-memory: the service's peak memory with hostile values queued,
# sourced by ./run (which provides setup, configure, stack_start and
# stack_stop). Each scenario runs the release binary against a throwaway
# stack and the devstack's stand-ins, waits until its scans have dealt with
# every queued entry, stops it and prints its peak resident set size
# (/usr/bin/time -v). Exits 1 when a peak reaches the 64 MB target.

MEM_DIR="$ROOT/build/bench-memory"
MEM_TARGET_KB=$((64 * 1000))

# A lead of the seeded quiz whose respondent's name is $2 repeated $1 times.
mem_lead() {
  python3 - "$1" "$2" <<'PY'
import json, sys
content = json.dumps({"name": sys.argv[2] * int(sys.argv[1]), "email": "anna@demo.test"})
print(json.dumps({"Session": "demo-session", "QuizId": 1, "CreatedAt": "2026-01-01T10:00:00+03:00",
                  "content": content}), end="")
PY
}

# mem_run <dir name> <fill> <title>: runs one scenario; the function <fill>
# queues its values.
mem_run() {
  local dir="$MEM_DIR/$1" fill=$2 name=$3
  rm -rf "$dir" && mkdir -p "$dir"
  stack_start >/dev/null
  psql "$ZARVO_TEST_PG_URL" -q -v ON_ERROR_STOP=1 -f tests/support/schema.sql >/dev/null
  psql "$ZARVO_TEST_PG_URL" -q -v ON_ERROR_STOP=1 -f tools/devstack/seed.sql >/dev/null
  psql "$ZARVO_TEST_PG_URL" -q -v ON_ERROR_STOP=1 -c "INSERT INTO privileges
    (privilegeid, account_id, privilege_name, amount, created_at)
    SELECT 'quizCnt', id, 'quizCnt', 100000, now() FROM account WHERE user_id = 'demo-owner'" >/dev/null
  build/devstack serve "$dir/devstack.env" >"$dir/devstack.log" 2>&1 &
  local devstack=$!
  for _ in $(seq 100); do [ -f "$dir/devstack.env" ] && break; sleep 0.1; done
  local r=(redis-cli -h 127.0.0.1 -p "$REDIS_PORT")
  "$fill" "$dir" "${r[@]}"
  (
    set -a
    # shellcheck disable=SC1091
    . "$dir/devstack.env"
    set +a
    cd "$dir"
    exec env REDIS_HOST="$ZARVO_TEST_REDIS_ADDR" POSTGRES_URL="$ZARVO_TEST_PG_URL" MAIL_API_KEY=bench \
      METRICS_ADDR= DEAD_LETTER_TTL=1h /usr/bin/time -v "$ROOT/build/zarvo-worker"
  ) >"$dir/service.out" 2>"$dir/service.err" &
  local timed=$! start=$SECONDS left
  # The first scans come 30 s after start; then wait until no entry is queued or claimed.
  sleep 31
  while :; do
    left=$("${r[@]}" --scan --pattern 'answer:*' | wc -l)
    left=$((left + $("${r[@]}" --scan --pattern 'toRespondent:*' | wc -l)))
    left=$((left + $("${r[@]}" --scan --pattern 'zarvo-claim:*' | wc -l)))
    [ "$left" = 0 ] && break
    [ $((SECONDS - start)) -gt 900 ] && { echo "bench-memory: $name: $left entries left after 900 s" >&2; break; }
    sleep 1
  done
  kill -TERM "$(pgrep -P "$timed")" 2>/dev/null || true
  wait "$timed" || true
  kill "$devstack" 2>/dev/null || true
  wait "$devstack" 2>/dev/null || true
  local peak dead
  peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$dir/service.err")
  dead=$("${r[@]}" --scan --pattern 'dead:*' | wc -l)
  stack_stop
  rm -rf "$dir/outbox"  # megabytes a mail; the logs stay
  printf '%-44s peak RSS %s MB  (%s s, %s dead letters)\n' "$name" "$(awk -v k="${peak:-0}" 'BEGIN { printf "%.1f", k / 1000 }')" \
    $((SECONDS - start)) "$dead"
  [ "${peak:-$MEM_TARGET_KB}" -lt "$MEM_TARGET_KB" ] || MEM_OVER=1
}

# Two values of 100 MB (a lead and a respondent copy) beside an ordinary lead.
mem_fill_huge() {
  local dir=$1
  shift
  head -c 100000000 /dev/zero | tr '\0' x >"$dir/huge"
  "$@" -x SET answer:huge <"$dir/huge" >/dev/null
  "$@" -x SET toRespondent:huge <"$dir/huge" >/dev/null
  rm "$dir/huge"
  mem_lead 10 x >"$dir/lead"
  "$@" -x SET answer:ordinary <"$dir/lead" >/dev/null
}

# 30 leads and 30 respondent copies just under the 1 MiB limit, their names of
# apostrophes, each of which the mail shows as five characters.
mem_fill_flood() {
  local dir=$1 i
  shift
  mem_lead 1048000 "'" >"$dir/lead"
  for i in $(seq 30); do
    "$@" -x SET "answer:flood-$i" <"$dir/lead" >/dev/null
    "$@" -x SET "toRespondent:flood-$i" <"$dir/lead" >/dev/null
  done
}

bench_memory() {
  setup
  configure build -DCMAKE_BUILD_TYPE=Release
  cmake --build build --target zarvo-worker devstack
  MEM_OVER=0
  mem_run huge mem_fill_huge "two 100 MB values and an ordinary lead"
  mem_run flood mem_fill_flood "60 values of 1 MiB (escaped 5 times over)"
  [ "$MEM_OVER" = 0 ] || { echo "bench-memory: a peak reached $((MEM_TARGET_KB / 1000)) MB" >&2; exit 1; }
}
