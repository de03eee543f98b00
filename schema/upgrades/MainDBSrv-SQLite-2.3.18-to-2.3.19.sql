-- Upgrades a document database (identity MainDBSrv) on SQLite from schema
-- version 2.3.18 to 2.3.19: file-name pages break ties by file id, so the
-- page index gains that column. Every statement can be run again. The updater
-- splits this text at each semicolon: no semicolon may stand in a comment.
DROP INDEX IF EXISTS ix_oxFiles_page;
CREATE INDEX ix_oxFiles_page ON oxFiles (treeid, filename, fileid, del);
