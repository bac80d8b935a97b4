#!/usr/bin/env bash
# Runs a command as root inside fresh network, mount and pid namespaces, chrooted into a private
# root: /usr read-only from the host, /etc an overlay over the host's (writes stay inside), and
# tmpfs trees for /var (with /var/hzn and /var/ossec), /tmp, /run and /root. The project tree and
# the test data are bound at their own paths; --bind DIR binds more (such as a build tree outside
# the project tree), and the directory of a COMMAND given by its absolute path is bound too.
#   tests/sandbox/run.sh [--bind DIR]... COMMAND [ARG...]
# The work is done by sandbox.cc beside this script, which the test rules build in the build tree
# and run directly; run by hand, this script compiles it once for this project tree and keeps it
# under ~/.cache/hzn.
set -euo pipefail

if [ "$(id -u)" != 0 ]; then
  echo "sandbox: must run as root" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")/../.." && pwd)
source=$here/tests/sandbox/sandbox.cc
key=$( (cat "$source"; echo "$here") | sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/hzn
helper=$cache/sandbox-$key
if [ ! -x "$helper" ]; then
  mkdir -p "$cache"
  tmp=$(mktemp "$cache/sandbox-build.XXXXXX")
  trap 'rm -f "$tmp"' EXIT
  "${CXX:-g++}" -std=c++20 -O1 -Wall -Wextra -DHZN_SOURCE_DIR="\"$here\"" \
    -o "$tmp" "$source"
  mv -f "$tmp" "$helper"
  trap - EXIT
fi
exec "$helper" "$@"
