# Sourced by bench/run.sh and bench/ref_nginx.sh: CPU time of server processes.
# cpu_ticks PID...  -> utime+stime of each process (all its threads), summed, in clock ticks.
cpu_ticks() {
  local sum=0 p f
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    # The command name may hold spaces: fields count from after its closing parenthesis.
    f=$(sed 's/.*) //' "/proc/$p/stat")
    set -- $f
    sum=$((sum + ${12} + ${13}))
  done
  echo "$sum"
}

# measured_wrk CMD...: runs the wrk command CMD, prints its output, then
# the server's CPU per request over the run. The server's pids come from the function server_pids.
measured_wrk() {
  local before after out reqs hz
  hz=$(getconf CLK_TCK)
  before=$(cpu_ticks $(server_pids))
  out=$("$@")
  after=$(cpu_ticks $(server_pids))
  echo "$out"
  reqs=$(echo "$out" | sed -n 's/^ *\([0-9][0-9]*\) requests in .*/\1/p')
  if [ -n "$reqs" ] && [ "$reqs" -gt 0 ]; then
    awk -v t=$((after - before)) -v hz="$hz" -v n="$reqs" \
      'BEGIN { printf "server CPU: %.2f s, %.2f us per request\n", t / hz, t / hz * 1e6 / n }'
  fi
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
}
