#!/bin/sh
# Stand-in for the product's package-database repair script: notes that it ran, and whether the
# package query it was called for was still around (a zombie counts: it was not reaped).
pid=$(cat /tmp/rpm-standin.pid 2>/dev/null)
if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
  echo "query alive" > /var/hzn/tmp/dbmend.ran
else
  echo "ran" > /var/hzn/tmp/dbmend.ran
fi
