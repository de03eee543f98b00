#!/usr/bin/env bash
# What the folder-figure triggers add to the file-row writes of an upload: a
# new file row and the update of its size when the change ends, run N times
# inside the database server (a procedure on MariaDB, a DO block on
# PostgreSQL, each statement committed on its own), with the triggers and
# without them, interleaved, in a scratch database made from schema/*.sql.
#
#   bench/folder-figures-writes.sh [N] [ROUNDS]     (default 5000 rows, 3 rounds)
#
# Environment: ORDEX_TEST_MYSQL=HOST:PORT:USER:PASSWORD (and ORDEX_TEST_MYSQL_CA),
# ORDEX_TEST_PGSQL=HOST:PORT:USER:PASSWORD; a kind whose variable is unset is left out.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
N=${1:-5000}
ROUNDS=${2:-3}
DB=ordex_figures_bench_$$

ms() { date +%s%N; }

if [ -n "${ORDEX_TEST_MYSQL:-}" ]; then
  IFS=: read -r host port user pass <<<"$ORDEX_TEST_MYSQL"
  my=(mariadb --no-defaults -h"$host" -P"$port" -u"$user" -p"$pass")
  [ -n "${ORDEX_TEST_MYSQL_CA:-}" ] && my+=(--ssl-ca="$ORDEX_TEST_MYSQL_CA")
  "${my[@]}" -e "CREATE DATABASE $DB CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"
  trap '"${my[@]}" -e "DROP DATABASE IF EXISTS $DB" || true' EXIT
  "${my[@]}" "$DB" <"$ROOT/schema/mysql.sql"
  # The triggers as the schema makes them, to put them back after each round without.
  awk '/^CREATE TRIGGER/ { p = 1 } p { print } p && /;$/ { p = 0 }' "$ROOT/schema/mysql.sql" >"/tmp/$DB.triggers"
  printf '%s\n' 'DELIMITER //' "CREATE PROCEDURE writes(n INT, tag VARCHAR(10))
    BEGIN DECLARE i INT DEFAULT 0;
      WHILE i < n DO
        INSERT INTO oxFiles (fileid, treeid, filename, size_file, del) VALUES (CONCAT(tag, i), 'folder', 'name', 0, 0);
        UPDATE oxFiles SET size_file = 1234.5, md5_file = 'm' WHERE fileid = CONCAT(tag, i);
        SET i = i + 1;
      END WHILE;
    END//" | "${my[@]}" "$DB"
  for round in $(seq 1 "$ROUNDS"); do
    for mode in with without; do
      if [ $mode = without ]; then
        for t in ins upd del; do "${my[@]}" "$DB" -e "DROP TRIGGER tr_oxFiles_figures_$t"; done
      fi
      start=$(ms)
      "${my[@]}" "$DB" -e "CALL writes($N, '$mode$round')"
      end=$(ms)
      echo "MariaDB round $round, triggers $mode: $(( (end - start) / N / 1000 )) us per file row (insert + size update)"
      if [ $mode = without ]; then "${my[@]}" "$DB" <"/tmp/$DB.triggers"; fi
    done
  done
  rm -f "/tmp/$DB.triggers"
fi

if [ -n "${ORDEX_TEST_PGSQL:-}" ]; then
  IFS=: read -r host port user pass <<<"$ORDEX_TEST_PGSQL"
  export PGPASSWORD=$pass
  pg=(psql -q -X -v ON_ERROR_STOP=1 -h "$host" -p "$port" -U "$user")
  "${pg[@]}" -d postgres -c "CREATE DATABASE $DB"
  trap '"${pg[@]}" -d postgres -c "DROP DATABASE IF EXISTS $DB" || true; ${my:+"${my[@]}" -e "DROP DATABASE IF EXISTS $DB"} || true' EXIT
  "${pg[@]}" -d "$DB" -f "$ROOT/schema/postgresql.sql"
  for round in $(seq 1 "$ROUNDS"); do
    for mode in with without; do
      state=ENABLE
      [ $mode = without ] && state=DISABLE
      "${pg[@]}" -d "$DB" -c "ALTER TABLE qxordex.oxFiles $state TRIGGER USER"
      start=$(ms)
      "${pg[@]}" -d "$DB" -c "CREATE PROCEDURE qxordex.writes(n int, tag text) LANGUAGE plpgsql AS \$\$
        BEGIN FOR i IN 1..n LOOP
          INSERT INTO qxordex.oxFiles (fileid, treeid, filename, size_file, del) VALUES (tag || i, 'folder', 'name', 0, 0);
          UPDATE qxordex.oxFiles SET size_file = 1234.5, md5_file = 'm' WHERE fileid = tag || i;
          COMMIT;
        END LOOP; END \$\$" -c "CALL qxordex.writes($N, '$mode$round')" -c "DROP PROCEDURE qxordex.writes"
      end=$(ms)
      echo "PostgreSQL round $round, triggers $mode: $(( (end - start) / N / 1000 )) us per file row (insert + size update)"
    done
  done
fi
