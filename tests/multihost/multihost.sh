#!/usr/bin/env bash
# Runs mpicg with its processes spread over test hosts of its own, and checks
# the run as the single-machine tests do.
#
#   multihost.sh --flavour mpich|openmpi --launcher MPIEXEC --slots S1,S2[,...]
#                --size N --transfer-size M --check-report CHECK_REPORT
#                [--runs R]
#                [--solve MPICG_SOLVE --solve-size K --solve-seed S --bound-kb B] -- MPICG
#
# Each test host is a set of namespaces made here: its own network (one veth
# link to a bridge in a switch namespace, an address in 10.213.0.0/24, no
# route anywhere else), host name (node1, node2, ...), IPC and mount (a
# private /dev/shm and an /etc/hosts that names the test hosts). So the hosts
# share no memory and see each other only over TCP on that bridge,
# and nothing outside this machine is reached. The launcher runs on node1
# and starts the far side through its own remote-start mechanism, with
# fake_ssh.sh in place of ssh, from a hostfile with S1 slots on node1, S2 on
# node2, ...
#
# Checked: every rank runs on the host the hostfile gives it; the report of
# size N (through check_report: one "time for proc" line per process, the
# root's report in its order, exit status 0), R times (default 1: a job that
# hangs or fails in some runs only shows in many; each run has 30 s); and a
# run of size M, whose
# far hosts must receive at least the matrix rows their ranks hold, M * 4
# bytes each, on their links, which can only have come over TCP.
#
# With --solve: mpicg-solve across the same hosts at size K, every process
# under an address-space bound of B KB that the whole matrix (4 K^2 bytes)
# does not fit in: it must converge, report the processes, and each far
# host must receive far less than its block over its link (every process
# draws its own rows; only vectors cross).
#
# Open MPI gives each process a terminal for its output, which takes a write
# in chunks of 2 KiB, and forwards what it reads, so a line of the root can
# be cut where another process's line arrives (across hosts the time lines
# arrive late): N should keep the root's report under 2 KiB (N = 8 is about
# 1.3 KiB, N = 12 2.5 KiB). The run of size M is checked for its time lines as text,
# which such cuts do not break.
#
# Exit status 77 (a skip) when this machine does not let us make the hosts:
# not root, no ip/unshare/nsenter, or a namespace, veth or bridge refused.
# The namespaces, the bridge and every process on the test hosts are removed
# on any exit.
set -u

SKIP=77
flavour=
launcher=
slots_list=
size=
transfer_size=
check_report=
runs=1
solve=
solve_size=
solve_seed=
bound_kb=
while (($# > 0)) && [[ $1 != -- ]]; do
  case $1 in
    --solve) solve=$2 ;;
    --solve-size) solve_size=$2 ;;
    --solve-seed) solve_seed=$2 ;;
    --bound-kb) bound_kb=$2 ;;
    --flavour) flavour=$2 ;;
    --launcher) launcher=$2 ;;
    --slots) slots_list=$2 ;;
    --size) size=$2 ;;
    --transfer-size) transfer_size=$2 ;;
    --check-report) check_report=$2 ;;
    --runs) runs=$2 ;;
    *) echo "multihost: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
if [[ $# -ne 2 || -z $flavour || -z $launcher || -z $slots_list || -z $size || -z $transfer_size ||
      -z $check_report ]]; then
  echo "usage: multihost.sh --flavour mpich|openmpi --launcher MPIEXEC --slots S1,S2 --size N" \
       "--transfer-size M --check-report PATH [--runs R] -- MPICG" >&2
  exit 2
fi
mpicg=$2
here=$(cd "$(dirname "$0")" && pwd)
IFS=, read -r -a slots <<<"$slots_list"
hosts=${#slots[@]}
procs=0
for s in "${slots[@]}"; do procs=$((procs + s)); done

skip() {
  echo "multihost: skipped: $*"
  exit $SKIP
}
fail() {
  echo "multihost: FAILED: $*" >&2
  exit 1
}

# ---------------------------------------------------------------- can we?
[[ $(id -u) -eq 0 ]] || skip "making network namespaces needs root"
for tool in ip unshare nsenter; do
  command -v $tool >/dev/null || skip "no $tool here (iproute2, util-linux)"
done
((hosts >= 2)) || { echo "multihost: at least two hosts" >&2; exit 2; }

# ---------------------------------------------------------------- clean-up
tag="mpicg$$"
work=$(mktemp -d /tmp/mpicg-multihost.XXXXXX)
namespaces=()
holders=()
cleanup() {
  # Every process left on a test host (its holder, a launcher's daemon, a
  # rank) is in that host's network namespace.
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  for ns in "${namespaces[@]}"; do ip netns delete "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# What an earlier run could not remove, killed before its clean-up: its
# namespaces carry the number of a process that is gone.
for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^mpicg[0-9]+-'); do
  owner=${ns#mpicg}
  owner=${owner%%-*}
  if [[ ! -d /proc/$owner ]]; then
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns delete "$ns" 2>/dev/null
  fi
done

# ---------------------------------------------------------------- the hosts
switch="$tag-switch"
ip netns add "$switch" 2>/dev/null || skip "ip netns add refused (no permission for network namespaces)"
namespaces+=("$switch")
ip -n "$switch" link add bridge0 type bridge 2>/dev/null || skip "the kernel refuses a bridge in a namespace"
ip -n "$switch" link set bridge0 up || fail "bridge up"

{
  echo "127.0.0.1 localhost"
  for ((h = 1; h <= hosts; ++h)); do echo "10.213.0.$((10 + h)) node$h"; done
} >"$work/hosts"
mkdir "$work/pids"

for ((h = 1; h <= hosts; ++h)); do
  ns="$tag-node$h"
  ip netns add "$ns" || skip "ip netns add refused"
  namespaces+=("$ns")
  ip link add name eth0 netns "$ns" type veth peer name port$h netns "$switch" 2>/dev/null ||
    skip "the kernel refuses veth pairs between namespaces"
  ip -n "$switch" link set port$h master bridge0 up || fail "port$h on the bridge"
  ip -n "$ns" link set lo up || fail "lo up on node$h"
  ip -n "$ns" addr add "10.213.0.$((10 + h))/24" dev eth0 || fail "address of node$h"
  ip -n "$ns" link set eth0 up || fail "eth0 up on node$h"

  # The host's first process holds its namespaces; everything on the host is
  # started inside them (by nsenter, from fake_ssh.sh or for the launcher).
  # The process ids stay shared: fake_ssh.sh, run on one host, finds the
  # other hosts through them.
  ip netns exec "$ns" unshare --uts --ipc --mount --propagation private -- \
    bash -c "hostname node$h && mount -t tmpfs -o size=64m tmpfs /dev/shm &&
             mount --bind '$work/hosts' /etc/hosts && exec sleep infinity" </dev/null >/dev/null 2>&1 &
  holders+=($!)
  disown $!
done

# A host is ready once its holder has its name and its own /dev/shm.
for ((h = 1; h <= hosts; ++h)); do
  holder=${holders[h - 1]}
  ready=0
  for attempt in $(seq 50); do
    if [[ $(nsenter --target "$holder" --uts hostname 2>/dev/null) == "node$h" ]] &&
      nsenter --target "$holder" --mount -- grep -q " /dev/shm tmpfs" /proc/self/mounts 2>/dev/null; then
      ready=1
      break
    fi
    kill -0 "$holder" 2>/dev/null || break
    sleep 0.1
  done
  ((ready)) || skip "unshare of the host name, IPC and mount namespaces refused"
  echo "$holder" >"$work/pids/node$h.pid"
done

on_host() { # on_host H command...: runs a command on node H
  local h=$1
  shift
  nsenter --target "$(<"$work/pids/node$h.pid")" --net --uts --ipc --mount -- "$@"
}
rx_bytes() { on_host "$1" cat /sys/class/net/eth0/statistics/rx_bytes; }

# The far side is started with `ssh`: this one-line program, so that the
# launcher needs nothing but a path.
printf '#!/bin/sh\nexec %q %q "$@"\n' "$here/fake_ssh.sh" "$work/pids" >"$work/ssh"
chmod +x "$work/ssh"

# ---------------------------------------------------------------- the launch
env_for=()
case $flavour in
  mpich)
    # MPICH here runs over UCX: TCP on the test link only. Lines "host:slots".
    for ((h = 1; h <= hosts; ++h)); do echo "node$h:${slots[h - 1]}"; done >"$work/hostfile"
    launch=("$launcher" -launcher ssh -launcher-exec "$work/ssh" -f "$work/hostfile" -n "$procs"
            -genv UCX_TLS tcp -genv UCX_NET_DEVICES eth0)
    ;;
  openmpi)
    # Lines "host slots=N"; TCP between all processes, on the test link only.
    for ((h = 1; h <= hosts; ++h)); do echo "node$h slots=${slots[h - 1]}"; done >"$work/hostfile"
    launch=("$launcher" --allow-run-as-root --hostfile "$work/hostfile" -n "$procs"
            --mca plm_rsh_agent "$work/ssh" --mca btl tcp,self --mca pml ob1
            --mca btl_tcp_if_include eth0 --mca oob_tcp_if_include eth0 --bind-to none)
    ;;
  *) echo "multihost: unknown flavour $flavour" >&2; exit 2 ;;
esac
echo "multihost: $hosts hosts, slots $slots_list, $flavour: ${launch[*]}"

# Where each rank runs: the hostfile's order, slot by slot.
expected_map=
rank=0
for ((h = 1; h <= hosts; ++h)); do
  for ((s = 0; s < ${slots[h - 1]}; ++s)); do
    expected_map+="$rank node$h"$'\n'
    rank=$((rank + 1))
  done
done
placement=$(on_host 1 timeout 30 "${launch[@]}" \
  bash -c 'echo "${PMI_RANK:-${OMPI_COMM_WORLD_RANK:-?}} $(hostname)"' | sort -n)
if [[ "$placement"$'\n' != "$expected_map" ]]; then
  fail "ranks on the wrong hosts; expected:"$'\n'"$expected_map"'got:'$'\n'"$placement"
fi
echo "multihost: placement as the hostfile gives it: $(echo $placement)"

# ---------------------------------------------------------------- the report
failed_runs=0
slow_runs=0 # over 2 s: MPI_Finalize waited
started=$SECONDS
for ((run = 1; run <= runs; ++run)); do
  run_start=${EPOCHREALTIME/./}
  if ! "$check_report" --procs "$procs" --size "$size" --size-line 1 -- \
    nsenter --target "$(<"$work/pids/node1.pid")" --net --uts --ipc --mount -- \
    timeout 30 "${launch[@]}" "$mpicg" "$size" >"$work/report.out" 2>&1; then
    failed_runs=$((failed_runs + 1))
    echo "multihost: run $run of the report failed:" >&2
    cat "$work/report.out" >&2
  fi
  ((${EPOCHREALTIME/./} - run_start > 2000000)) && slow_runs=$((slow_runs + 1))
done
echo "multihost: the report complete with status 0 in $((runs - failed_runs)) of $runs runs," \
     "$slow_runs of them over 2 s ($((SECONDS - started)) s in all)"
((failed_runs == 0)) || fail "the report of the run across hosts"

# ---------------------------------------------------------------- the rows over TCP
# Rows the root sends to the ranks of each far host: the row partition.
size=$transfer_size
base=$((size / procs))
extra=$((size - base * procs))
declare -a rows_on
rank=0
for ((h = 1; h <= hosts; ++h)); do
  rows_on[h]=0
  for ((s = 0; s < ${slots[h - 1]}; ++s)); do
    rows_on[h]=$((rows_on[h] + base + (rank < extra ? 1 : 0)))
    rank=$((rank + 1))
  done
done

declare -a rx_before
for ((h = 2; h <= hosts; ++h)); do rx_before[h]=$(rx_bytes $h); done

on_host 1 timeout 30 "${launch[@]}" "$mpicg" "$size" >"$work/transfer.out"
status=$?
((status == 0)) || fail "the run of size $size ended with status $status"
for ((rank = 0; rank < procs; ++rank)); do
  count=$(grep -o "time for proc $rank : [0-9]*\.[0-9]\{6\}" "$work/transfer.out" | wc -l)
  ((count == 1)) || fail "the run of size $size printed $count time lines for process $rank"
done
grep -q "^grad conj result : in [0-9]* step and " "$work/transfer.out" || fail "no result line at size $size"

for ((h = 2; h <= hosts; ++h)); do
  received=$(($(rx_bytes $h) - rx_before[h]))
  least=$((rows_on[h] * size * 4))
  ((received >= least)) || fail "node$h received $received bytes, less than its ${rows_on[h]} rows ($least bytes)"
  echo "multihost: node$h received $received bytes over TCP for its ${rows_on[h]} rows ($least bytes)"
done

# ---------------------------------------------------------------- mpicg-solve
if [[ -n $solve ]]; then
  matrix_kb=$((solve_size * solve_size * 4 / 1024))
  ((matrix_kb > bound_kb)) || fail "the whole matrix ($matrix_kb KB) must not fit the bound ($bound_kb KB)"
  for ((h = 2; h <= hosts; ++h)); do rx_before[h]=$(rx_bytes $h); done
  on_host 1 timeout 60 "${launch[@]}" prlimit --as=$((bound_kb * 1024)) \
    "$solve" --size "$solve_size" --seed "$solve_seed" --json "$work/solve.json" >"$work/solve.out" 2>&1
  status=$?
  ((status == 0)) || fail "mpicg-solve --size $solve_size under $bound_kb KB a process: status $status: $(cat "$work/solve.out")"
  python3 - "$work/solve.json" "$procs" "$solve_size" <<'PY' || fail "mpicg-solve's report across hosts"
import json, sys
r = json.load(open(sys.argv[1]))
procs, n = int(sys.argv[2]), int(sys.argv[3])
ok = r["processes"] == procs and r["n"] == n and r["converged"] and r["true_residual"] < 0.1
print("multihost: mpicg-solve n = %d on %d processes: %d iterations, |b - A x| = %.3g, peak RSS %.0f MB (block %.0f MB)"
      % (n, r["processes"], r["iterations"], r["true_residual"], r["memory"]["peak_rss_bytes"] / 1e6,
         r["memory"]["block_bytes"] / 1e6))
sys.exit(0 if ok else 1)
PY
  base=$((solve_size / procs))
  for ((h = 2; h <= hosts; ++h)); do
    received=$(($(rx_bytes $h) - rx_before[h]))
    block=$((base * solve_size * 4))
    ((received < block / 100)) || fail "node$h received $received bytes during mpicg-solve, not far below a block ($block bytes)"
    echo "multihost: node$h received $received bytes during mpicg-solve (a block is $block bytes)"
  done
fi
echo "multihost: passed"
