-- Upgrades a document database (identity MainDBSrv) on PostgreSQL from schema
-- version 2.3.18 to 2.3.19. File-name pages break ties by file id, so the page
-- index gains that column (as a key column, no longer included). The table
-- oxFolderFiles keeps the number and total size of the live files of each
-- folder, maintained by triggers on oxFiles and filled here from the rows
-- there are. Run it while no server writes files. Every statement can be run
-- again. The updater splits this text at each semicolon and runs the pieces
-- one by one: the trigger function's body writes its semicolons as \073
-- inside an escape string, no other semicolon stands in a comment or a
-- literal, and nothing follows the last statement.
CREATE INDEX IF NOT EXISTS ix_oxFiles_live ON qxordex.oxFiles (treeid) INCLUDE (size_file) WHERE (del IS NULL) OR (del = 0);
DROP INDEX IF EXISTS qxordex.ix_oxFiles_page;
CREATE INDEX ix_oxFiles_page ON qxordex.oxFiles (treeid, filename, fileid) WHERE (del IS NULL) OR (del = 0);
CREATE TABLE IF NOT EXISTS qxordex.oxFolderFiles (
  treeid        VARCHAR(100) NOT NULL,
  kol_files     BIGINT NOT NULL DEFAULT 0,
  kol_sized     BIGINT NOT NULL DEFAULT 0,
  size_milli    BIGINT NOT NULL DEFAULT 0,
  kol_odd       BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (treeid)
);
CREATE OR REPLACE FUNCTION qxordex.oxfiles_figures() RETURNS trigger LANGUAGE plpgsql AS E'
BEGIN
  IF TG_OP = ''INSERT'' THEN
    INSERT INTO qxordex.oxFolderFiles AS c (treeid, kol_files, kol_sized, size_milli, kol_odd)
    SELECT d.treeid, SUM(d.n), SUM(d.s), SUM(d.m), SUM(d.o) FROM (
      SELECT r.treeid, (CASE WHEN r.del IS NULL OR r.del = 0 THEN 1 ELSE 0 END) AS n,
        (CASE WHEN (r.del IS NULL OR r.del = 0) AND r.size_file IS NOT NULL THEN 1 ELSE 0 END) AS s,
        (CASE WHEN (r.del IS NULL OR r.del = 0) AND ABS(r.size_file) < 1e9 AND ROUND(r.size_file * 1000) / 1000 = r.size_file THEN CAST(ROUND(r.size_file * 1000) AS BIGINT) ELSE 0 END) AS m,
        (CASE WHEN (r.del IS NULL OR r.del = 0) AND r.size_file IS NOT NULL AND NOT (ABS(r.size_file) < 1e9 AND ROUND(r.size_file * 1000) / 1000 = r.size_file) THEN 1 ELSE 0 END) AS o
      FROM ox_new r
    ) d WHERE d.treeid IS NOT NULL GROUP BY d.treeid
    ON CONFLICT (treeid) DO UPDATE SET kol_files = c.kol_files + EXCLUDED.kol_files,
      kol_sized = c.kol_sized + EXCLUDED.kol_sized, size_milli = c.size_milli + EXCLUDED.size_milli,
      kol_odd = c.kol_odd + EXCLUDED.kol_odd\073
  ELSIF TG_OP = ''DELETE'' THEN
    INSERT INTO qxordex.oxFolderFiles AS c (treeid, kol_files, kol_sized, size_milli, kol_odd)
    SELECT d.treeid, SUM(d.n), SUM(d.s), SUM(d.m), SUM(d.o) FROM (
      SELECT r.treeid, -(CASE WHEN r.del IS NULL OR r.del = 0 THEN 1 ELSE 0 END) AS n,
        -(CASE WHEN (r.del IS NULL OR r.del = 0) AND r.size_file IS NOT NULL THEN 1 ELSE 0 END) AS s,
        -(CASE WHEN (r.del IS NULL OR r.del = 0) AND ABS(r.size_file) < 1e9 AND ROUND(r.size_file * 1000) / 1000 = r.size_file THEN CAST(ROUND(r.size_file * 1000) AS BIGINT) ELSE 0 END) AS m,
        -(CASE WHEN (r.del IS NULL OR r.del = 0) AND r.size_file IS NOT NULL AND NOT (ABS(r.size_file) < 1e9 AND ROUND(r.size_file * 1000) / 1000 = r.size_file) THEN 1 ELSE 0 END) AS o
      FROM ox_old r
    ) d WHERE d.treeid IS NOT NULL GROUP BY d.treeid
    ON CONFLICT (treeid) DO UPDATE SET kol_files = c.kol_files + EXCLUDED.kol_files,
      kol_sized = c.kol_sized + EXCLUDED.kol_sized, size_milli = c.size_milli + EXCLUDED.size_milli,
      kol_odd = c.kol_odd + EXCLUDED.kol_odd\073
  ELSE
    INSERT INTO qxordex.oxFolderFiles AS c (treeid, kol_files, kol_sized, size_milli, kol_odd)
    SELECT d.treeid, SUM(d.n), SUM(d.s), SUM(d.m), SUM(d.o) FROM (
      SELECT r.treeid, -(CASE WHEN r.del IS NULL OR r.del = 0 THEN 1 ELSE 0 END) AS n,
        -(CASE WHEN (r.del IS NULL OR r.del = 0) AND r.size_file IS NOT NULL THEN 1 ELSE 0 END) AS s,
        -(CASE WHEN (r.del IS NULL OR r.del = 0) AND ABS(r.size_file) < 1e9 AND ROUND(r.size_file * 1000) / 1000 = r.size_file THEN CAST(ROUND(r.size_file * 1000) AS BIGINT) ELSE 0 END) AS m,
        -(CASE WHEN (r.del IS NULL OR r.del = 0) AND r.size_file IS NOT NULL AND NOT (ABS(r.size_file) < 1e9 AND ROUND(r.size_file * 1000) / 1000 = r.size_file) THEN 1 ELSE 0 END) AS o
      FROM ox_old r
      UNION ALL
      SELECT r.treeid, (CASE WHEN r.del IS NULL OR r.del = 0 THEN 1 ELSE 0 END) AS n,
        (CASE WHEN (r.del IS NULL OR r.del = 0) AND r.size_file IS NOT NULL THEN 1 ELSE 0 END) AS s,
        (CASE WHEN (r.del IS NULL OR r.del = 0) AND ABS(r.size_file) < 1e9 AND ROUND(r.size_file * 1000) / 1000 = r.size_file THEN CAST(ROUND(r.size_file * 1000) AS BIGINT) ELSE 0 END) AS m,
        (CASE WHEN (r.del IS NULL OR r.del = 0) AND r.size_file IS NOT NULL AND NOT (ABS(r.size_file) < 1e9 AND ROUND(r.size_file * 1000) / 1000 = r.size_file) THEN 1 ELSE 0 END) AS o
      FROM ox_new r
    ) d WHERE d.treeid IS NOT NULL GROUP BY d.treeid
    HAVING SUM(d.n) <> 0 OR SUM(d.s) <> 0 OR SUM(d.m) <> 0 OR SUM(d.o) <> 0
    ON CONFLICT (treeid) DO UPDATE SET kol_files = c.kol_files + EXCLUDED.kol_files,
      kol_sized = c.kol_sized + EXCLUDED.kol_sized, size_milli = c.size_milli + EXCLUDED.size_milli,
      kol_odd = c.kol_odd + EXCLUDED.kol_odd\073
  END IF\073
  RETURN NULL\073
END';
DROP TRIGGER IF EXISTS tr_oxfiles_figures_ins ON qxordex.oxFiles;
DROP TRIGGER IF EXISTS tr_oxfiles_figures_upd ON qxordex.oxFiles;
DROP TRIGGER IF EXISTS tr_oxfiles_figures_del ON qxordex.oxFiles;
CREATE TRIGGER tr_oxfiles_figures_ins AFTER INSERT ON qxordex.oxFiles
  REFERENCING NEW TABLE AS ox_new FOR EACH STATEMENT EXECUTE FUNCTION qxordex.oxfiles_figures();
CREATE TRIGGER tr_oxfiles_figures_upd AFTER UPDATE ON qxordex.oxFiles
  REFERENCING OLD TABLE AS ox_old NEW TABLE AS ox_new FOR EACH STATEMENT EXECUTE FUNCTION qxordex.oxfiles_figures();
CREATE TRIGGER tr_oxfiles_figures_del AFTER DELETE ON qxordex.oxFiles
  REFERENCING OLD TABLE AS ox_old FOR EACH STATEMENT EXECUTE FUNCTION qxordex.oxfiles_figures();
DELETE FROM qxordex.oxFolderFiles;
INSERT INTO qxordex.oxFolderFiles (treeid, kol_files, kol_sized, size_milli, kol_odd)
SELECT f.treeid, SUM(CASE WHEN f.del IS NULL OR f.del = 0 THEN 1 ELSE 0 END),
  SUM(CASE WHEN (f.del IS NULL OR f.del = 0) AND f.size_file IS NOT NULL THEN 1 ELSE 0 END),
  SUM(CASE WHEN (f.del IS NULL OR f.del = 0) AND ABS(f.size_file) < 1e9 AND ROUND(f.size_file * 1000) / 1000 = f.size_file THEN CAST(ROUND(f.size_file * 1000) AS BIGINT) ELSE 0 END),
  SUM(CASE WHEN (f.del IS NULL OR f.del = 0) AND f.size_file IS NOT NULL AND NOT (ABS(f.size_file) < 1e9 AND ROUND(f.size_file * 1000) / 1000 = f.size_file) THEN 1 ELSE 0 END)
FROM qxordex.oxFiles f WHERE f.treeid IS NOT NULL GROUP BY f.treeid;
