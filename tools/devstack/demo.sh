# The narrated demo, sourced by ./run (which provides setup, configure,
# stack_start and stack_stop). It tells the story of one lead from what it
# observes: mails in the devstack's outbox, keys in Redis, rows in PostgreSQL,
# entries in the customer service's history, and the service's own exit.

DEMO_DIR="$ROOT/build/demo"
OUTBOX="$DEMO_DIR/outbox"
SERVICE_LOG="$DEMO_DIR/zarvo-worker.log"
DEVSTACK_LOG="$DEMO_DIR/devstack.log"
OWNER_USER=demo-owner
OWNER_MAIL=owner@demo.test
RESPONDENT_MAIL=anna@demo.test
QUEUE_KEY=answer:demo-1
SVC_PID=
DEVSTACK_PID=
SVC_START=$SECONDS
STEPS_SEEN=()
# The expiry pass's period, short so that the story takes under a minute
# (60 s in production). Everything else keeps its default: leads and copies
# are taken as they are written (the scans, every 30 s, are the safety net),
# purchases and rewriting tasks as they come.
EXPIRY_PERIOD=30

# --- output -----------------------------------------------------------------
if [ -t 1 ]; then
  B=$'\033[1m' G=$'\033[32m' R=$'\033[31m' D=$'\033[2m' N=$'\033[0m'
else
  B= G= R= D= N=
fi
t() { echo $((SECONDS - SVC_START)); }
title() { printf '\n%s%s%s\n' "$B" "$*" "$N"; }
say() { printf '      %s\n' "$*"; }
cmd() { printf '      %s$ %s%s\n' "$D" "$*" "$N"; }
seen() {  # one observation that proves a step
  printf '      %s✓%s t+%-4s %s\n' "$G" "$N" "$(t)s" "$*"
}
step_done() { STEPS_SEEN+=("$1"); }
fail() {
  printf '\n%sdemo: %s%s\n' "$R" "$*" "$N" >&2
  printf 'demo: the service log is %s, the stand-ins log %s\n' "$SERVICE_LOG" "$DEVSTACK_LOG" >&2
  exit 1
}

# --- what the demo looks at ---------------------------------------------------
sql() { psql "$ZARVO_TEST_PG_URL" -qtAX -v ON_ERROR_STOP=1 -c "$1"; }
rcli() { redis-cli -h 127.0.0.1 -p "$REDIS_PORT" "$@"; }
key_exists() { [ "$(rcli EXISTS "$1")" = 1 ]; }
key_gone() { [ "$(rcli EXISTS "$1")" = 0 ]; }
# The service listens for the queue keys' notifications (one pattern
# subscription per kind of key).
listening() { [ "$(rcli PUBSUB NUMPAT)" -ge 1 ]; }
# The number of the first outbox mail to $1 whose subject contains $2.
find_mail() {
  local f
  for f in $(ls "$OUTBOX"/*.json 2>/dev/null | sort -V); do
    grep -qF "\"to\": \"$1\"" "$f" && grep -qF "$2" "$f" && { basename "$f" .json; return 0; }
  done
  return 1
}
has_mail() { find_mail "$1" "$2" >/dev/null; }
mail_subject() { sed -n 's/^ *"subject": "\(.*\)",\{0,1\}$/\1/p' "$OUTBOX/$1.json" | sed 's/\\"/"/g'; }
quiz_count() { sql "SELECT amount FROM privileges p JOIN account a ON a.id = p.account_id
                    WHERE a.user_id = '$OWNER_USER' AND p.privilegeid = 'quizCnt'"; }
count_is() { [ "$(quiz_count)" = "$1" ]; }
# The purchase of 3 was granted: the count is 3, or 2 when the lead it moved
# back was delivered at once.
granted() { case "$(quiz_count)" in 3 | 2) true ;; *) false ;; esac; }
# Every question of the seeded quiz has a copy for audience $1.
rewritten_all() {
  [ "$(sql "SELECT count(*) FROM question WHERE quiz_id = 1 AND auditory = $1")" = \
    "$(sql "SELECT count(*) FROM question WHERE quiz_id = 1 AND auditory = 0")" ]
}
# The parked lead went back to the queue: its parked key is gone, and it is
# queued or already delivered (uses the demo's $account).
lead_back() {
  key_gone "$account:$QUEUE_KEY" && { key_exists "$QUEUE_KEY" || has_mail "$OWNER_MAIL" "Новая заявка"; }
}
history_has() { [ -f "$DEMO_DIR/history.jsonl" ] && grep -qF "$1" "$DEMO_DIR/history.jsonl"; }
service_alive() { [ -n "$SVC_PID" ] && kill -0 "$SVC_PID" 2>/dev/null; }

# wait_until <seconds> <what> <command...>: runs the command every half second
# until it succeeds, showing how long it has waited; fails after <seconds> or
# when the service has ended meanwhile.
wait_until() {
  local limit=$1 what=$2
  shift 2
  local start=$SECONDS last=-1 waited
  while ! "$@"; do
    waited=$((SECONDS - start))
    if ! service_alive; then
      [ -t 1 ] && printf '\r\033[K'
      fail "the service ended while waiting for $what"
    fi
    if [ "$waited" -ge "$limit" ]; then
      [ -t 1 ] && printf '\r\033[K'
      fail "$what was not seen within $limit s"
    fi
    if [ -t 1 ]; then
      printf '\r\033[K      %s… waiting for %s: %d s (service at t+%d s)%s' "$D" "$what" "$waited" "$(t)" "$N"
    elif [ "$waited" -ge 2 ] && [ $((waited / 15)) -ne "$last" ]; then
      last=$((waited / 15))
      say "… waiting for $what (service at t+$(t) s)"
    fi
    sleep 0.5
  done
  [ -t 1 ] && printf '\r\033[K'
  return 0
}

# Ends a child of this shell: SIGTERM, up to 15 s to go, then SIGKILL.
stop_child() {
  local pid=$1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

demo_cleanup() {
  local rc=$?
  # A second Ctrl-C must not cut the cleanup short and leave the stack running.
  trap - EXIT
  trap '' INT TERM
  stop_child "$SVC_PID"
  stop_child "$DEVSTACK_PID"
  stack_stop
  exit "$rc"
}

demo() {
  setup
  configure build -DCMAKE_BUILD_TYPE=Release
  cmake --build build --target zarvo-worker devstack
  title "Setting the stage"
  stack_start
  # Replaces stack_start's own trap: whatever ends the demo stops everything it started.
  trap demo_cleanup EXIT
  trap 'printf "\ndemo: interrupted; stopping the service, the stand-ins and the stack\n"; exit 130' INT TERM
  psql "$ZARVO_TEST_PG_URL" -q -v ON_ERROR_STOP=1 -f tests/support/schema.sql >/dev/null
  psql "$ZARVO_TEST_PG_URL" -q -v ON_ERROR_STOP=1 -f tools/devstack/seed.sql >/dev/null
  local account
  account=$(sql "SELECT id FROM account WHERE user_id = '$OWNER_USER'")
  say "database: the owner $OWNER_USER (account $account) with a mail lead target $OWNER_MAIL,"
  say "  no paid leads, and a badge privilege that ran out ten days ago;"
  say "  the quiz \"$(sql "SELECT name FROM quiz WHERE id = 1")\" with $(sql "SELECT count(*) FROM question WHERE quiz_id = 1") questions on pages 1-4,"
  say "  and a finished session: a choice, a picture, a text and a file answer."

  rm -rf "$DEMO_DIR" && mkdir -p "$DEMO_DIR"
  build/devstack serve "$DEMO_DIR/devstack.env" >"$DEVSTACK_LOG" 2>&1 &
  DEVSTACK_PID=$!
  for _ in $(seq 100); do [ -f "$DEMO_DIR/devstack.env" ] && break; sleep 0.1; done
  [ -f "$DEMO_DIR/devstack.env" ] || fail "the devstack did not start: $(cat "$DEVSTACK_LOG")"
  set -a
  # shellcheck disable=SC1091
  . "$DEMO_DIR/devstack.env"
  set +a
  say "devstack: stand-ins of the mail API, the customer service (gRPC), GigaChat (HTTPS) and a"
  say "  Kafka broker, on loopback; their addresses are the service's settings in ${DEMO_DIR#$ROOT/}/devstack.env"

  title "Starting build/zarvo-worker"
  say "Its periods are the production defaults but for privilege expiry: every ${EXPIRY_PERIOD} s here"
  say "(EXPIRY_PERIOD), 60 s in production. A lead or copy is taken as soon as it is written (Redis's"
  say "keyspace notifications; the scans every 30 s are the safety net), tariff purchases and rewriting"
  say "tasks as they come. The whole story takes under a minute."
  (
    cd "$DEMO_DIR"
    exec env REDIS_HOST="$ZARVO_TEST_REDIS_ADDR" POSTGRES_URL="$ZARVO_TEST_PG_URL" MAIL_API_KEY=demo-key \
      METRICS_ADDR=127.0.0.1:0 \
      EXPIRY_PERIOD=${EXPIRY_PERIOD}s \
      COMMIT="$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo none)" VERSION=demo \
      "$ROOT/build/zarvo-worker"
  ) >"$SERVICE_LOG" 2>&1 &
  SVC_PID=$!
  SVC_START=$SECONDS
  wait_until 30 "the service to report ready" grep -q InfoSvcReady "$SERVICE_LOG"
  seen "the log says InfoSvcReady (pid $SVC_PID, log $SERVICE_LOG)"
  wait_until 10 "the service to listen for queued keys" listening
  seen "redis: the service listens for keyspace notifications of the queue keys"

  # The contact form of that session, as the quiz front end queues it: a lead
  # for the owner and a copy for the respondent.
  local lead
  lead=$(printf '{"Session":"demo-session","QuizId":1,"CreatedAt":"%s","content":"{\\"name\\":\\"Анна Смирнова\\",\\"email\\":\\"%s\\",\\"phone\\":\\"+7 912 345-67-89\\",\\"customs\\":{\\"Удобное время звонка\\":\\"после 18:00\\"}}"}' \
    "$(date +%Y-%m-%dT%H:%M:%S%:z)" "$RESPONDENT_MAIL")
  rcli SET "$QUEUE_KEY" "$lead" >/dev/null
  rcli SET toRespondent:demo-1 "$lead" >/dev/null
  say "redis: the respondent's contact form is queued as $QUEUE_KEY (lead) and toRespondent:demo-1 (copy)"

  title "1. A lead arrives while the owner has no paid leads"
  wait_until 45 "the lead (taken as it is written; the first scan at t+30 s at the latest)" has_mail "$OWNER_MAIL" "не удалось отправить заявку"
  local n
  n=$(find_mail "$OWNER_MAIL" "не удалось отправить заявку")
  seen "reminder mail $n to $OWNER_MAIL: $(mail_subject "$n")"
  wait_until 10 "the lead to be parked" key_exists "$account:$QUEUE_KEY"
  key_gone "$QUEUE_KEY" || fail "the lead is parked but $QUEUE_KEY is still queued"
  seen "redis: the lead is parked under $account:$QUEUE_KEY"
  step_done "reminder and parked lead"

  title "2. The respondent gets a copy of the answers"
  wait_until 15 "the respondent's copy" has_mail "$RESPONDENT_MAIL" ""
  n=$(find_mail "$RESPONDENT_MAIL" "")
  seen "copy mail $n to $RESPONDENT_MAIL: $(mail_subject "$n")"
  step_done "respondent copy"

  title "3. The owner buys 3 leads"
  cmd "build/devstack publish tariff $OWNER_USER quizCnt 3"
  DEVSTACK_ENV="$DEMO_DIR/devstack.env" build/devstack publish tariff "$OWNER_USER" quizCnt 3 | sed 's/^/      /'
  wait_until 30 "the tariff consumer (it takes purchases as they come)" granted
  seen "database: privilege quizCnt granted to $OWNER_USER (amount 3; now $(quiz_count))"
  # Back in the queue: Redis tells the service at once, which may have taken it already.
  wait_until 10 "the parked lead to move back" lead_back
  seen "redis: nothing left under $account:$QUEUE_KEY; the lead went back to the queue as $QUEUE_KEY"
  step_done "purchase applied"

  title "4. The lead, back in the queue, is delivered at once and spends one"
  wait_until 30 "the lead mail (taken on Redis's notification; the next lead scan at the latest)" \
    has_mail "$OWNER_MAIL" "Новая заявка"
  n=$(find_mail "$OWNER_MAIL" "Новая заявка")
  seen "lead mail $n to $OWNER_MAIL: $(mail_subject "$n")"
  wait_until 10 "the count to be spent" count_is 2
  seen "database: quizCnt amount 2"
  key_gone "$QUEUE_KEY" || fail "$QUEUE_KEY is still queued after delivery"
  seen "redis: nothing left under $QUEUE_KEY or $account:$QUEUE_KEY"
  step_done "lead delivered"

  title "5. The run-out badge privilege expires"
  wait_until $((EXPIRY_PERIOD + 30)) "the expiry worker (every ${EXPIRY_PERIOD} s)" history_has "zarvoHideBadge privilege has expired"
  seen "customer service history: $(grep -F zarvoHideBadge "$DEMO_DIR/history.jsonl" | head -n 1)"
  [ "$(sql "SELECT count(*) FROM privileges WHERE privilegeid = 'zarvoHideBadge'")" = 0 ] \
    || fail "the expired privilege is still in the database"
  seen "database: the zarvoHideBadge row is gone"
  step_done "privilege expired"

  title "6. The owner asks GigaChat to rewrite the quiz for women aged 25-34"
  local task='{"id":1,"quiz_id":1,"sex":0,"age":"25-34","account_id":"demo-owner"}'
  cmd "build/devstack publish gigachat '$task'"
  DEVSTACK_ENV="$DEMO_DIR/devstack.env" build/devstack publish gigachat "$task" | sed 's/^/      /'
  say "The rewriting consumer takes the task as it comes, within a second or so; the GigaChat stand-in"
  say "(HTTPS, with a CA it made) puts the audience in front of each title and description."
  wait_until 40 "the rewriting task (taken as it comes)" rewritten_all 1
  seen "database: $(sql "SELECT count(*) FROM question WHERE quiz_id = 1 AND auditory = 1") new questions for audience 1, one per question of the quiz"
  local id
  for id in 1 2; do
    say "  before: $(sql "SELECT title || ' / ' || description FROM question WHERE id = $id")"
    say "  after:  $(sql "SELECT q.title || ' / ' || q.description FROM question q, question o
                          WHERE o.id = $id AND q.quiz_id = 1 AND q.auditory = 1 AND q.page = o.page")"
  done
  step_done "questions rewritten"

  title "7. What the service's own /metrics says"
  local addr
  addr=$(sed -n 's/.*Metrics server listening.*"addr": *"\([^"]*\)".*/\1/p;s/.*Metrics server listening.*addr=\([^ ]*\).*/\1/p' "$SERVICE_LOG" | head -n 1)
  [ -n "$addr" ] || fail "the service did not log its metrics address"
  cmd "curl -s http://$addr/metrics | grep -E 'entries|purchases|rewritten'"
  local scrape
  scrape=$(curl -s "http://$addr/metrics") || fail "no answer from http://$addr/metrics"
  grep -E '^zarvo_(queue_entries_total\{queue="answer",outcome="(delivered|parked)"\}|purchases_total\{outcome="applied"\}|questions_rewritten_total|reminders_sent_total)' \
    <<<"$scrape" | sed 's/^/      /'
  grep -q '^zarvo_purchases_total{outcome="applied"} 1$' <<<"$scrape" || fail "/metrics does not count the purchase"
  grep -q '^zarvo_queue_entries_total{queue="answer",outcome="delivered"} 1$' <<<"$scrape" \
    || fail "/metrics does not count the delivered lead"
  seen "/metrics counts the lead delivered, the purchase applied and the questions rewritten"
  step_done "metrics"

  title "8. Stopping the service with SIGTERM"
  cmd "kill -TERM $SVC_PID"
  kill -TERM "$SVC_PID"
  local status=0
  wait "$SVC_PID" || status=$?
  SVC_PID=
  grep -q "Application has stopped" "$SERVICE_LOG" || fail "no \"Application has stopped\" in the log (exit status $status)"
  [ "$status" = 0 ] || fail "the service exited with status $status"
  seen "exit status $status; the log ends with \"Application has stopped\""
  step_done "clean stop"

  title "All ${#STEPS_SEEN[@]} steps seen."
  say "Where to look:"
  say "  mails (open the .html in a browser):  $(ls "$OUTBOX"/*.html | sort -V | sed "s|$ROOT/||" | tr '\n' ' ')"
  say "  the service's log:                    ${SERVICE_LOG#$ROOT/}"
  say "  the stand-ins' log:                   ${DEVSTACK_LOG#$ROOT/}"
  say "  history sent to the customer service: build/demo/history.jsonl"
  say "The throwaway PostgreSQL, Redis and stand-ins stop now; ./run demo starts afresh."
}
