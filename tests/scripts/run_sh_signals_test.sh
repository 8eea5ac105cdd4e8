#!/usr/bin/env bash
# scripts/run.sh stopped by a signal: SIGTERM and SIGHUP to the script reach the service, which
# stops in order, and the script ends with the service's status; no service is left running.
# The script runs from a copy of the checkout's scripts folder whose build step does nothing and
# whose "installed" service is a stand-in that records the signal it got and ends with status 7.
set -uo pipefail
run_sh="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/run-sh.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$work/top/scripts" "$work/top/build" "$work/out"
cp "$run_sh" "$work/top/scripts/run.sh"
printf '#!/usr/bin/env bash\nexit 0\n' > "$work/top/scripts/build.sh"
chmod +x "$work/top/scripts/build.sh"
cat > "$work/server" <<'SERVER'
#!/usr/bin/env bash
out="$TARVO_TEST_OUT"
stop() { echo "$1" > "$out/stopped"; exit 7; }
trap 'stop TERM' TERM
trap 'stop HUP' HUP
trap 'stop INT' INT
echo "$$" > "$out/pid.tmp" && mv "$out/pid.tmp" "$out/pid"
while :; do sleep 0.05; done
SERVER
chmod +x "$work/server"
# What `cmake --install build --prefix <product>` does here: the stand-in becomes bin/tarvo_server.
cat > "$work/top/build/cmake_install.cmake" <<CMAKE
file(INSTALL "$work/server" DESTINATION "\${CMAKE_INSTALL_PREFIX}/bin" RENAME tarvo_server
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(MAKE_DIRECTORY "\${CMAKE_INSTALL_PREFIX}/logs")
CMAKE

for sig in TERM HUP; do
  rm -f "$work/out/pid" "$work/out/stopped"
  TARVO_TEST_OUT="$work/out" TARVO_SIM_DIR="$work/sim" TARVO_PROGRAM_FILES="$work/pf" \
    setsid bash "$work/top/scripts/run.sh" >"$work/out/run.log" 2>&1 </dev/null &
  script_pid=$!
  for _ in $(seq 1 400); do [ -f "$work/out/pid" ] && break; sleep 0.05; done
  if [ ! -f "$work/out/pid" ]; then
    fail "$sig: the service never started"; cat "$work/out/run.log"
    kill -KILL -- "-$script_pid" 2>/dev/null; wait "$script_pid" 2>/dev/null
    continue
  fi
  server_pid="$(cat "$work/out/pid")"
  kill "-$sig" "$script_pid"
  wait "$script_pid"
  status=$?
  # The service may still be ending; it must end of the signal it was sent, not be left behind.
  for _ in $(seq 1 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$server_pid" 2>/dev/null; then
    fail "$sig: the service still runs after the script ended"
    kill -KILL "$server_pid" 2>/dev/null
  fi
  [ "$(cat "$work/out/stopped" 2>/dev/null)" = "$sig" ] || fail "$sig: the service did not get $sig"
  [ "$status" = 7 ] || fail "$sig: the script ended with $status, not the service's 7"
done
[ "$failures" = 0 ] && echo "run.sh: SIGTERM and SIGHUP reach the service"
exit "$failures"
