-- Upgrades a document database (identity MainDBSrv) on MySQL / MariaDB from
-- schema version 2.3.18 to 2.3.19. File-name pages break ties by file id, so
-- the page index gains that column. The table oxFolderFiles keeps the number
-- and total size of the live files of each folder, maintained by triggers on
-- oxFiles and filled here from the rows there are. Creating a trigger needs
-- the TRIGGER privilege, and with binary logging on also SUPER (or the server
-- setting log_bin_trust_function_creators=1): when the triggers cannot be
-- made, the server keeps counting from oxFiles as before (see the operator
-- guide). Run it while no server writes files. Every statement can be run
-- again. The updater splits this text at each semicolon and runs the pieces
-- one by one: the triggers are single statements, no semicolon stands in a
-- comment or a literal, and nothing follows the last statement.
ALTER TABLE oxFiles DROP INDEX IF EXISTS ix_oxFiles_page, ADD INDEX ix_oxFiles_page (treeid, filename, fileid, del);
CREATE TABLE IF NOT EXISTS oxFolderFiles (
  treeid        VARCHAR(100) NOT NULL,
  kol_files     BIGINT NOT NULL DEFAULT 0,
  kol_sized     BIGINT NOT NULL DEFAULT 0,
  size_milli    BIGINT NOT NULL DEFAULT 0,
  kol_odd       BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (treeid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- Two rows, -1 and 1: the update trigger reads them to write the old folder's
-- share and the new folder's share in one statement (a derived table would
-- make a temporary table on every update).
CREATE TABLE IF NOT EXISTS oxFolderFilesSide (
  side          INT NOT NULL,
  PRIMARY KEY (side)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
INSERT IGNORE INTO oxFolderFilesSide (side) VALUES (-1), (1);
DROP TRIGGER IF EXISTS tr_oxFiles_figures_ins;
DROP TRIGGER IF EXISTS tr_oxFiles_figures_upd;
DROP TRIGGER IF EXISTS tr_oxFiles_figures_del;
CREATE TRIGGER tr_oxFiles_figures_ins AFTER INSERT ON oxFiles FOR EACH ROW
INSERT INTO oxFolderFiles (treeid, kol_files, kol_sized, size_milli, kol_odd)
SELECT NEW.treeid, (CASE WHEN NEW.del IS NULL OR NEW.del = 0 THEN 1 ELSE 0 END),
    (CASE WHEN (NEW.del IS NULL OR NEW.del = 0) AND NEW.size_file IS NOT NULL THEN 1 ELSE 0 END),
    (CASE WHEN (NEW.del IS NULL OR NEW.del = 0) AND ABS(NEW.size_file) < 1e9 AND ROUND(NEW.size_file * 1000) / 1000 = NEW.size_file THEN CAST(ROUND(NEW.size_file * 1000) AS SIGNED) ELSE 0 END),
    (CASE WHEN (NEW.del IS NULL OR NEW.del = 0) AND NEW.size_file IS NOT NULL AND NOT (ABS(NEW.size_file) < 1e9 AND ROUND(NEW.size_file * 1000) / 1000 = NEW.size_file) THEN 1 ELSE 0 END)
FROM DUAL WHERE NEW.treeid IS NOT NULL
ON DUPLICATE KEY UPDATE kol_files = kol_files + VALUES(kol_files), kol_sized = kol_sized + VALUES(kol_sized),
  size_milli = size_milli + VALUES(size_milli), kol_odd = kol_odd + VALUES(kol_odd);
CREATE TRIGGER tr_oxFiles_figures_upd AFTER UPDATE ON oxFiles FOR EACH ROW
INSERT INTO oxFolderFiles (treeid, kol_files, kol_sized, size_milli, kol_odd)
SELECT IF(k.side < 0, OLD.treeid, NEW.treeid),
    IF(k.side < 0, -(CASE WHEN OLD.del IS NULL OR OLD.del = 0 THEN 1 ELSE 0 END), CASE WHEN NEW.del IS NULL OR NEW.del = 0 THEN 1 ELSE 0 END),
    IF(k.side < 0, -(CASE WHEN (OLD.del IS NULL OR OLD.del = 0) AND OLD.size_file IS NOT NULL THEN 1 ELSE 0 END), CASE WHEN (NEW.del IS NULL OR NEW.del = 0) AND NEW.size_file IS NOT NULL THEN 1 ELSE 0 END),
    IF(k.side < 0, -(CASE WHEN (OLD.del IS NULL OR OLD.del = 0) AND ABS(OLD.size_file) < 1e9 AND ROUND(OLD.size_file * 1000) / 1000 = OLD.size_file THEN CAST(ROUND(OLD.size_file * 1000) AS SIGNED) ELSE 0 END),
       CASE WHEN (NEW.del IS NULL OR NEW.del = 0) AND ABS(NEW.size_file) < 1e9 AND ROUND(NEW.size_file * 1000) / 1000 = NEW.size_file THEN CAST(ROUND(NEW.size_file * 1000) AS SIGNED) ELSE 0 END),
    IF(k.side < 0, -(CASE WHEN (OLD.del IS NULL OR OLD.del = 0) AND OLD.size_file IS NOT NULL AND NOT (ABS(OLD.size_file) < 1e9 AND ROUND(OLD.size_file * 1000) / 1000 = OLD.size_file) THEN 1 ELSE 0 END),
       CASE WHEN (NEW.del IS NULL OR NEW.del = 0) AND NEW.size_file IS NOT NULL AND NOT (ABS(NEW.size_file) < 1e9 AND ROUND(NEW.size_file * 1000) / 1000 = NEW.size_file) THEN 1 ELSE 0 END)
FROM oxFolderFilesSide k
WHERE IF(k.side < 0, OLD.treeid, NEW.treeid) IS NOT NULL
  AND NOT (OLD.treeid <=> NEW.treeid AND OLD.del <=> NEW.del AND OLD.size_file <=> NEW.size_file)
ON DUPLICATE KEY UPDATE kol_files = kol_files + VALUES(kol_files), kol_sized = kol_sized + VALUES(kol_sized),
  size_milli = size_milli + VALUES(size_milli), kol_odd = kol_odd + VALUES(kol_odd);
CREATE TRIGGER tr_oxFiles_figures_del AFTER DELETE ON oxFiles FOR EACH ROW
INSERT INTO oxFolderFiles (treeid, kol_files, kol_sized, size_milli, kol_odd)
SELECT OLD.treeid, -(CASE WHEN OLD.del IS NULL OR OLD.del = 0 THEN 1 ELSE 0 END),
    -(CASE WHEN (OLD.del IS NULL OR OLD.del = 0) AND OLD.size_file IS NOT NULL THEN 1 ELSE 0 END),
    -(CASE WHEN (OLD.del IS NULL OR OLD.del = 0) AND ABS(OLD.size_file) < 1e9 AND ROUND(OLD.size_file * 1000) / 1000 = OLD.size_file THEN CAST(ROUND(OLD.size_file * 1000) AS SIGNED) ELSE 0 END),
    -(CASE WHEN (OLD.del IS NULL OR OLD.del = 0) AND OLD.size_file IS NOT NULL AND NOT (ABS(OLD.size_file) < 1e9 AND ROUND(OLD.size_file * 1000) / 1000 = OLD.size_file) THEN 1 ELSE 0 END)
FROM DUAL WHERE OLD.treeid IS NOT NULL
ON DUPLICATE KEY UPDATE kol_files = kol_files + VALUES(kol_files), kol_sized = kol_sized + VALUES(kol_sized),
  size_milli = size_milli + VALUES(size_milli), kol_odd = kol_odd + VALUES(kol_odd);
DELETE FROM oxFolderFiles;
INSERT INTO oxFolderFiles (treeid, kol_files, kol_sized, size_milli, kol_odd)
SELECT f.treeid, SUM(CASE WHEN f.del IS NULL OR f.del = 0 THEN 1 ELSE 0 END),
  SUM(CASE WHEN (f.del IS NULL OR f.del = 0) AND f.size_file IS NOT NULL THEN 1 ELSE 0 END),
  SUM(CASE WHEN (f.del IS NULL OR f.del = 0) AND ABS(f.size_file) < 1e9 AND ROUND(f.size_file * 1000) / 1000 = f.size_file THEN CAST(ROUND(f.size_file * 1000) AS SIGNED) ELSE 0 END),
  SUM(CASE WHEN (f.del IS NULL OR f.del = 0) AND f.size_file IS NOT NULL AND NOT (ABS(f.size_file) < 1e9 AND ROUND(f.size_file * 1000) / 1000 = f.size_file) THEN 1 ELSE 0 END)
FROM oxFiles f WHERE f.treeid IS NOT NULL GROUP BY f.treeid;
