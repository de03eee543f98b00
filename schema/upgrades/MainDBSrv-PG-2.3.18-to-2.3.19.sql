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
  IF TG_OP <> ''INSERT'' THEN
    IF OLD.treeid IS NOT NULL THEN
      INSERT INTO qxordex.oxFolderFiles AS c (treeid, kol_files, kol_sized, size_milli, kol_odd)
      VALUES (OLD.treeid, -(CASE WHEN OLD.del IS NULL OR OLD.del = 0 THEN 1 ELSE 0 END),
        -(CASE WHEN (OLD.del IS NULL OR OLD.del = 0) AND OLD.size_file IS NOT NULL THEN 1 ELSE 0 END),
        -(CASE WHEN (OLD.del IS NULL OR OLD.del = 0) AND ABS(OLD.size_file) < 1e9 AND ROUND(OLD.size_file * 1000) / 1000 = OLD.size_file THEN CAST(ROUND(OLD.size_file * 1000) AS BIGINT) ELSE 0 END),
        -(CASE WHEN (OLD.del IS NULL OR OLD.del = 0) AND OLD.size_file IS NOT NULL AND NOT (ABS(OLD.size_file) < 1e9 AND ROUND(OLD.size_file * 1000) / 1000 = OLD.size_file) THEN 1 ELSE 0 END))
      ON CONFLICT (treeid) DO UPDATE SET kol_files = c.kol_files + EXCLUDED.kol_files,
        kol_sized = c.kol_sized + EXCLUDED.kol_sized, size_milli = c.size_milli + EXCLUDED.size_milli,
        kol_odd = c.kol_odd + EXCLUDED.kol_odd\073
    END IF\073
  END IF\073
  IF TG_OP <> ''DELETE'' THEN
    IF NEW.treeid IS NOT NULL THEN
      INSERT INTO qxordex.oxFolderFiles AS c (treeid, kol_files, kol_sized, size_milli, kol_odd)
      VALUES (NEW.treeid, (CASE WHEN NEW.del IS NULL OR NEW.del = 0 THEN 1 ELSE 0 END),
        (CASE WHEN (NEW.del IS NULL OR NEW.del = 0) AND NEW.size_file IS NOT NULL THEN 1 ELSE 0 END),
        (CASE WHEN (NEW.del IS NULL OR NEW.del = 0) AND ABS(NEW.size_file) < 1e9 AND ROUND(NEW.size_file * 1000) / 1000 = NEW.size_file THEN CAST(ROUND(NEW.size_file * 1000) AS BIGINT) ELSE 0 END),
        (CASE WHEN (NEW.del IS NULL OR NEW.del = 0) AND NEW.size_file IS NOT NULL AND NOT (ABS(NEW.size_file) < 1e9 AND ROUND(NEW.size_file * 1000) / 1000 = NEW.size_file) THEN 1 ELSE 0 END))
      ON CONFLICT (treeid) DO UPDATE SET kol_files = c.kol_files + EXCLUDED.kol_files,
        kol_sized = c.kol_sized + EXCLUDED.kol_sized, size_milli = c.size_milli + EXCLUDED.size_milli,
        kol_odd = c.kol_odd + EXCLUDED.kol_odd\073
    END IF\073
  END IF\073
  RETURN NULL\073
END';
DROP TRIGGER IF EXISTS tr_oxfiles_figures_ins ON qxordex.oxFiles;
DROP TRIGGER IF EXISTS tr_oxfiles_figures_upd ON qxordex.oxFiles;
DROP TRIGGER IF EXISTS tr_oxfiles_figures_del ON qxordex.oxFiles;
CREATE TRIGGER tr_oxfiles_figures_ins AFTER INSERT ON qxordex.oxFiles
  FOR EACH ROW EXECUTE FUNCTION qxordex.oxfiles_figures();
CREATE TRIGGER tr_oxfiles_figures_upd AFTER UPDATE OF treeid, del, size_file ON qxordex.oxFiles
  FOR EACH ROW WHEN (OLD.treeid IS DISTINCT FROM NEW.treeid OR OLD.del IS DISTINCT FROM NEW.del
                     OR OLD.size_file IS DISTINCT FROM NEW.size_file)
  EXECUTE FUNCTION qxordex.oxfiles_figures();
CREATE TRIGGER tr_oxfiles_figures_del AFTER DELETE ON qxordex.oxFiles
  FOR EACH ROW EXECUTE FUNCTION qxordex.oxfiles_figures();
DELETE FROM qxordex.oxFolderFiles;
INSERT INTO qxordex.oxFolderFiles (treeid, kol_files, kol_sized, size_milli, kol_odd)
SELECT f.treeid, SUM(CASE WHEN f.del IS NULL OR f.del = 0 THEN 1 ELSE 0 END),
  SUM(CASE WHEN (f.del IS NULL OR f.del = 0) AND f.size_file IS NOT NULL THEN 1 ELSE 0 END),
  SUM(CASE WHEN (f.del IS NULL OR f.del = 0) AND ABS(f.size_file) < 1e9 AND ROUND(f.size_file * 1000) / 1000 = f.size_file THEN CAST(ROUND(f.size_file * 1000) AS BIGINT) ELSE 0 END),
  SUM(CASE WHEN (f.del IS NULL OR f.del = 0) AND f.size_file IS NOT NULL AND NOT (ABS(f.size_file) < 1e9 AND ROUND(f.size_file * 1000) / 1000 = f.size_file) THEN 1 ELSE 0 END)
FROM qxordex.oxFiles f WHERE f.treeid IS NOT NULL GROUP BY f.treeid;
