#!/usr/bin/env bash
# The memory mirror survives kill -9 at any moment: the phone's segments (new ones, newer
# versions, deletions) wait in the embedded cloud; the companion is killed with SIGKILL several
# times while it mirrors them, at moments picked by how far it got, and started again each time.
# In the end the Memory zone must be empty and the store must hold exactly what the phone meant:
# nothing lost, nothing duplicated, no stale version.
#
#   kill-convergence.sh BIN_DIR [SEGMENTS]
set -euo pipefail

bin=${1:?usage: kill-convergence.sh BIN_DIR [SEGMENTS]}
segments=${2:-12000}
kills=6

work=$(mktemp -d)
program=
cleanup() {
  if [ -n "$program" ] && kill -0 "$program" 2>/dev/null; then
    kill -9 "$program" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home
export XDG_CONFIG_HOME=$HOME/.config
export QT_QPA_PLATFORM=offscreen
unset XDG_RUNTIME_DIR
mkdir -p "$HOME"
store="$HOME/Library/Application Support/Lumafold/memory.sqlite"

fail() {
  echo "kill-convergence: $*" >&2
  if [ -s "$work/program.log" ]; then
    echo "kill-convergence: the program's last words:" >&2
    tail -20 "$work/program.log" >&2
  fi
  exit 1
}

# Waits until a condition holds, for at most the given seconds.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}

stored_rows() {
  [ -f "$store" ] && /usr/bin/sqlite3 -readonly "$store" 'SELECT COUNT(*) FROM segments;' 2>/dev/null || echo 0
}

zone_records() {
  "$bin/lumafold-cloud" dump --zone Memory | wc -l
}

start_program() {
  "$bin/lumafold-mac" >>"$work/program.log" 2>&1 &
  program=$!
}

# What the phone sends: every segment once, a newer version of every tenth, and a deletion of
# every two-hundred-and-fiftieth. The expected store follows from it.
base=1792900000
{
  for ((i = 0; i < segments; i++)); do
    printf '{"segmentID":"s%d","start":%d,"end":%d,"text":"segment %d","updatedAt":%d}\n' \
      "$i" $((base + i * 60)) $((base + i * 60 + 30)) "$i" $((base + 100))
  done
  for ((i = 0; i < segments; i += 10)); do
    printf '{"segmentID":"s%d","start":%d,"end":%d,"text":"segment %d, edited","updatedAt":%d}\n' \
      "$i" $((base + i * 60)) $((base + i * 60 + 40)) "$i" $((base + 200))
  done
} >"$work/segments.jsonl"
"$bin/lumafold-cloud" memory import "$work/segments.jsonl" >/dev/null
for ((i = 0; i < segments; i += 250)); do
  echo "s$i"
done >"$work/deleted.txt"
while read -r id; do
  "$bin/lumafold-cloud" memory delete "$id" >/dev/null
done <"$work/deleted.txt"

# Killed whenever the store has grown by another step; the last runs to the end.
step=$((segments / (kills + 1)))
for ((kill = 1; kill <= kills; kill++)); do
  start_program
  target=$((kill * step))
  reached() { [ "$(stored_rows)" -ge "$target" ] || ! kill -0 "$program" 2>/dev/null; }
  wait_for 120 reached || fail "the store did not reach $target rows (it has $(stored_rows))"
  kill -0 "$program" 2>/dev/null || fail "the program ended by itself; see $work/program.log"
  kill -9 "$program"
  wait "$program" 2>/dev/null || true
  program=
done

start_program
empty() { [ "$(zone_records)" -eq 0 ]; }
wait_for 180 empty || fail "the Memory zone still holds $(zone_records) records"
kill -TERM "$program"
wait "$program" || fail "the program did not end cleanly on SIGTERM"
program=

# The store holds exactly the newest version of every segment that was not deleted.
expected=$work/expected.txt
actual=$work/actual.txt
for ((i = 0; i < segments; i++)); do
  if ((i % 250 == 0)); then
    continue
  fi
  if ((i % 10 == 0)); then
    printf 's%d|%d|segment %d, edited\n' "$i" $((base + i * 60 + 40)) "$i"
  else
    printf 's%d|%d|segment %d\n' "$i" $((base + i * 60 + 30)) "$i"
  fi
done | sort >"$expected"
/usr/bin/sqlite3 -readonly "$store" "SELECT id, CAST(end AS INTEGER), text FROM segments;" | sort >"$actual"
if ! diff -q "$expected" "$actual" >/dev/null; then
  diff "$expected" "$actual" | head -20 >&2
  fail "the store differs from what the phone sent ($(wc -l <"$actual") rows, $(wc -l <"$expected") expected)"
fi
echo "kill-convergence: $kills kills, $(wc -l <"$actual") segments stored, the zone is empty"
