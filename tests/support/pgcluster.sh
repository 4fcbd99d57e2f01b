#!/bin/sh
# One throw-away PostgreSQL 15 cluster for a test run: `start FILE` makes it
# and writes its socket folder to FILE; `stop FILE` ends it and removes it.
# PostgreSQL refuses to run as root, so the cluster runs as postgres from a
# folder that user can reach. Without root or PostgreSQL nothing is started
# and the tests that need a cluster skip.
set -u
bin=/usr/lib/postgresql/15/bin
file=$2
case $1 in
start)
    rm -f "$file"
    if [ "$(id -u)" != 0 ] || [ ! -x $bin/initdb ] || ! id postgres >/dev/null 2>&1; then
        echo "no PostgreSQL cluster: needs root and PostgreSQL 15"
        exit 0
    fi
    d=$(mktemp -d /tmp/tqpg.XXXXXX) || exit 1
    chmod 755 "$d"
    chown postgres "$d"
    cd "$d" || exit 1
    runuser -u postgres -- $bin/initdb -D "$d/data" -A trust -E UTF8 --locale=C >"$d/initdb.log" 2>&1 ||
        { cat "$d/initdb.log"; exit 1; }
    # One role must give a password, so refused logins can be shown.
    { echo "local all tqpass scram-sha-256"; cat "$d/data/pg_hba.conf"; } >"$d/hba" &&
        mv "$d/hba" "$d/data/pg_hba.conf" && chown postgres "$d/data/pg_hba.conf"
    runuser -u postgres -- $bin/pg_ctl -D "$d/data" -l "$d/log" -w \
        -o "-k $d -c listen_addresses='' -c deadlock_timeout=50ms -c max_connections=200" start ||
        { cat "$d/log"; exit 1; }
    runuser -u postgres -- psql -X -q -h "$d" -U postgres -d postgres \
        -c "CREATE ROLE tqpass LOGIN SUPERUSER PASSWORD 'tq-test-secret'" || exit 1
    echo "$d" >"$file"
    echo "PostgreSQL cluster on $d"
    ;;
stop)
    [ -f "$file" ] || exit 0
    d=$(cat "$file")
    runuser -u postgres -- $bin/pg_ctl -D "$d/data" -m fast -w stop
    rm -rf "$d" "$file"
    ;;
*)
    echo "usage: pgcluster.sh start|stop FILE"
    exit 1
    ;;
esac
