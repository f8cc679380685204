#!/usr/bin/env bash
# Stands in for ssh between the test hosts of multihost.sh.
#
#   fake_ssh.sh HOSTS_DIR [ssh options] HOST COMMAND...
#
# HOSTS_DIR/HOST.pid holds the process that owns HOST's namespaces (network,
# host name, IPC, mount). Like ssh, the command words are joined
# by spaces and run by a shell on HOST, in the home directory, with a fresh
# login environment: what the launcher needs on the far side it must send
# itself. The launchers call this as they would call ssh: MPICH's hydra as
# `-x HOST command`, Open MPI as `HOST command`.
set -u

hosts_dir=$1
shift
while (($# > 0)); do
  case $1 in
    -[1246AaCfGgKkMNnqsTtVvXxYy]) shift ;;
    -[BbcDEeFIiJLlmOoPpQRSWw]) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
if (($# < 2)); then
  echo "fake_ssh: usage: fake_ssh.sh HOSTS_DIR [options] HOST COMMAND..." >&2
  exit 255
fi
host=$1
shift
if [[ ! -r $hosts_dir/$host.pid ]]; then
  echo "fake_ssh: $host: no such test host" >&2
  exit 255
fi
pid=$(<"$hosts_dir/$host.pid")

exec nsenter --target "$pid" --net --uts --ipc --mount -- \
  env -i HOME="${HOME:-/root}" USER="${USER:-root}" LOGNAME="${LOGNAME:-root}" SHELL=/bin/bash \
  PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin \
  bash -c 'cd "$HOME" 2>/dev/null; eval "$1"' fake_ssh "$*"
