-- Upgrades a document database (identity MainDBSrv) on MySQL / MariaDB from
-- schema version 2.3.17 to 2.3.18. Texts stay utf8mb4 but compare exactly
-- (utf8mb4_bin), so identifiers, logins and role ids that differ only in
-- letter case are different things, as on SQLite. The display names treename
-- and filename keep a case-insensitive, language-aware order
-- (utf8mb4_unicode_ci). Two indexes serve folder counts and file-name pages.
-- Going from a case-insensitive collation to an exact
-- one cannot make two keys collide, and every statement can be run again.
-- The updater splits this text at each semicolon and runs the pieces one by
-- one: no semicolon may stand in a comment or a literal, and nothing follows
-- the last statement.
ALTER DATABASE CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
ALTER TABLE oxTree CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
ALTER TABLE oxTree MODIFY treename VARCHAR(333) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NULL;
ALTER TABLE oxFiles CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
ALTER TABLE oxFiles MODIFY filename VARCHAR(333) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NULL;
ALTER TABLE oxHistory CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
ALTER TABLE oxTreeRight CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
ALTER TABLE oxTabuFiles CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
ALTER TABLE oxTabuFiles MODIFY filename VARCHAR(333) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NULL;
ALTER TABLE qxroles CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
ALTER TABLE qxusers CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
ALTER TABLE qxpreview CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
ALTER TABLE qxconst CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
CREATE INDEX IF NOT EXISTS ix_oxFiles_live ON oxFiles (treeid, del, size_file);
CREATE INDEX IF NOT EXISTS ix_oxFiles_page ON oxFiles (treeid, filename, del);
