-- Upgrades a document database (identity MainDBSrv) on SQLite from schema
-- version 2.3.17 to 2.3.18: two indexes serve folder counts and file-name
-- pages. Every statement can be run again. The updater splits this text at
-- each semicolon: no semicolon may stand in a comment.
CREATE INDEX IF NOT EXISTS ix_oxFiles_live ON oxFiles (treeid, del, size_file);
CREATE INDEX IF NOT EXISTS ix_oxFiles_page ON oxFiles (treeid, filename, del);
