-- The document database on PostgreSQL.
-- Same tables, columns and keys as on MySQL. The tables live in the schema
-- qxordex, which every connection of the server puts first on its search path:
-- the statements that name "qxordex.qxroles" and those that name "qxroles" reach
-- the same table. Names are unquoted, so PostgreSQL stores them in lower case
-- and statements may spell them in any case.
-- Types: VARCHAR(n) text of n characters, INTEGER 32-bit, BIGINT 64-bit (also
-- for MySQL's INT UNSIGNED), SMALLINT for MySQL's TINYINT UNSIGNED, DOUBLE
-- PRECISION, TIMESTAMP(3) without zone (local date-times with milliseconds),
-- BOOLEAN, NUMERIC(p,s), BYTEA. ordnum, order_ins and the surrogate keys are
-- identity columns: assigned by the database when an insert leaves them out.
-- Statements end with a semicolon at the end of a line.

CREATE SCHEMA IF NOT EXISTS qxordex;

CREATE TABLE qxordex.oxTree (
  treeid        VARCHAR(100) NOT NULL,
  treename      VARCHAR(333) NULL,
  parent_treeid VARCHAR(100) NULL,
  ccount        INTEGER NULL DEFAULT 0,
  kolrights     INTEGER NULL DEFAULT 0,
  del           INTEGER NULL DEFAULT 0,
  datecreate    TIMESTAMP(3) NULL,
  usercreate    VARCHAR(100) NULL,
  dateupdate    TIMESTAMP(3) NULL,
  userupdate    VARCHAR(100) NULL,
  PRIMARY KEY (treeid)
);
CREATE INDEX ix_oxTree_parent ON qxordex.oxTree (parent_treeid);

CREATE TABLE qxordex.oxFiles (
  fileid        VARCHAR(100) NOT NULL,
  treeid        VARCHAR(100) NULL,
  filename      VARCHAR(333) NULL,
  fileext       VARCHAR(100) NULL,
  size_file     DOUBLE PRECISION NULL,
  md5_file      VARCHAR(100) NULL,
  count_history INTEGER NULL DEFAULT 0,
  del           INTEGER NULL DEFAULT 0,
  working_user  VARCHAR(100) NULL,
  date_working  TIMESTAMP(3) NULL,
  datecreate    TIMESTAMP(3) NULL,
  usercreate    VARCHAR(100) NULL,
  dateupdate    TIMESTAMP(3) NULL,
  userupdate    VARCHAR(100) NULL,
  PRIMARY KEY (fileid)
);
CREATE INDEX ix_oxFiles_tree ON qxordex.oxFiles (treeid, filename);
-- File lists of a folder's live files, read by index-only scans: counts and
-- total sizes, and pages of file ids in file-name order (a deep page then reads
-- only its own rows). Each index holds only the rows that the lists' condition
-- on the deleted flag selects, written exactly as the lists write it, so the
-- planner can prove that the index fits. Index-only scans skip the table only
-- for pages that the visibility map marks all-visible, which (auto)vacuum keeps.
CREATE INDEX ix_oxFiles_live ON qxordex.oxFiles (treeid) INCLUDE (size_file) WHERE (del IS NULL) OR (del = 0);
CREATE INDEX ix_oxFiles_page ON qxordex.oxFiles (treeid, filename, fileid) WHERE (del IS NULL) OR (del = 0);

-- Live files of each folder (del NULL or 0): their number, how many have a
-- size, and the sum of those sizes in thousandths of a kibibyte (exact, so a
-- sum kept up to date row by row stays equal to one computed afresh). A size
-- that is not a whole number of thousandths (or 1e9 KiB or more) is not added
-- but counted in kol_odd: the server then sums the folder from oxFiles.
-- Kept by the triggers below in the transaction of every write of oxFiles.
CREATE TABLE qxordex.oxFolderFiles (
  treeid        VARCHAR(100) NOT NULL,
  kol_files     BIGINT NOT NULL DEFAULT 0,
  kol_sized     BIGINT NOT NULL DEFAULT 0,
  size_milli    BIGINT NOT NULL DEFAULT 0,
  kol_odd       BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (treeid)
);
-- The triggers run once per statement over its transition tables (the rows it
-- inserted, updated or deleted), one change per folder: a bulk insert of many
-- files into one folder updates the folder's row once, not once per file
-- (every update of a row makes a new row version that later updates of the
-- same transaction walk past). The body is an escape string whose semicolons
-- are written \073, so that an upgrade script split at every semicolon can
-- create it too.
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
CREATE TRIGGER tr_oxfiles_figures_ins AFTER INSERT ON qxordex.oxFiles
  REFERENCING NEW TABLE AS ox_new FOR EACH STATEMENT EXECUTE FUNCTION qxordex.oxfiles_figures();
CREATE TRIGGER tr_oxfiles_figures_upd AFTER UPDATE ON qxordex.oxFiles
  REFERENCING OLD TABLE AS ox_old NEW TABLE AS ox_new FOR EACH STATEMENT EXECUTE FUNCTION qxordex.oxfiles_figures();
CREATE TRIGGER tr_oxfiles_figures_del AFTER DELETE ON qxordex.oxFiles
  REFERENCING OLD TABLE AS ox_old FOR EACH STATEMENT EXECUTE FUNCTION qxordex.oxfiles_figures();

-- ordnum is assigned by the database on insert; the highest is the newest version.
CREATE TABLE qxordex.oxHistory (
  histid        VARCHAR(100) NOT NULL,
  fileid        VARCHAR(100) NULL,
  ordnum        BIGINT NOT NULL GENERATED BY DEFAULT AS IDENTITY,
  md5_file      VARCHAR(100) NULL,
  size_file     DOUBLE PRECISION NULL,
  datecreate    TIMESTAMP(3) NULL,
  usercreate    VARCHAR(100) NULL,
  dateupdate    TIMESTAMP(3) NULL,
  userupdate    VARCHAR(100) NULL,
  PRIMARY KEY (histid),
  CONSTRAINT ux_oxHistory_ordnum UNIQUE (ordnum)
);
CREATE INDEX ix_oxHistory_file ON qxordex.oxHistory (fileid, ordnum);

CREATE TABLE qxordex.oxTreeRight (
  rightid       BIGINT NOT NULL GENERATED BY DEFAULT AS IDENTITY,
  treeid        VARCHAR(100) NULL,
  username      VARCHAR(100) NULL,
  roleid        VARCHAR(200) NULL,
  rtree         INTEGER NULL DEFAULT 0,
  wtree         INTEGER NULL DEFAULT 0,
  admtree       INTEGER NULL DEFAULT 0,
  rfile         INTEGER NULL DEFAULT 0,
  wfile         INTEGER NULL DEFAULT 0,
  rmyfile       INTEGER NULL DEFAULT 0,
  PRIMARY KEY (rightid)
);
CREATE INDEX ix_oxTreeRight_tree ON qxordex.oxTreeRight (treeid);

CREATE TABLE qxordex.oxTabuFiles (
  tabuid        BIGINT NOT NULL GENERATED BY DEFAULT AS IDENTITY,
  filename      VARCHAR(333) NULL,
  fileext       VARCHAR(100) NULL,
  "comment"     VARCHAR(1000) NULL,
  PRIMARY KEY (tabuid)
);

CREATE TABLE qxordex.qxroles (
  roleid        VARCHAR(200) NOT NULL,
  rolename      VARCHAR(333) NOT NULL,
  commentrole   VARCHAR(1400) NULL,
  active        INTEGER NULL DEFAULT 1,
  pubrole       INTEGER NULL DEFAULT 0,
  order_roles   INTEGER NULL,
  PRIMARY KEY (roleid)
);

-- order_ins is assigned by the database on insert; it orders the user list.
CREATE TABLE qxordex.qxusers (
  user_id            VARCHAR(100) NOT NULL,
  order_ins          BIGINT NOT NULL GENERATED BY DEFAULT AS IDENTITY,
  login              VARCHAR(100) NULL,
  "password"         VARCHAR(170) NULL,
  roleid             VARCHAR(200) NULL,
  "name"             VARCHAR(200) NULL,
  phone              VARCHAR(200) NULL,
  company            VARCHAR(200) NULL,
  fax                VARCHAR(200) NULL,
  remember_hash      VARCHAR(200) NULL,
  "hash"             VARCHAR(200) NULL,
  email              VARCHAR(340) NULL,
  city               VARCHAR(333) NULL,
  passwd_decode      VARCHAR(170) NULL,
  who_create         VARCHAR(100) NULL,
  firstname          VARCHAR(66) NULL,
  middlename         VARCHAR(66) NULL,
  lastname           VARCHAR(66) NULL,
  title              VARCHAR(66) NULL,
  jobtitle           VARCHAR(66) NULL,
  create_app_id      VARCHAR(42) NULL,
  create_method      VARCHAR(42) NULL,
  timezone           VARCHAR(85) NULL,
  locale             VARCHAR(10) NULL,
  sex                CHAR(1) NULL,
  about              TEXT NULL,
  create_datetime    TIMESTAMP(3) NULL,
  last_datetime      TIMESTAMP(3) NULL,
  firmid             INTEGER NULL,
  partner_transid    INTEGER NULL,
  company_contact_id INTEGER NULL,
  create_contact_id  INTEGER NULL,
  dolgnid            INTEGER NULL,
  israss             INTEGER NULL,
  active             INTEGER NULL DEFAULT 1,
  prover             INTEGER NULL,
  projid             INTEGER NULL,
  siteid             INTEGER NULL,
  countryid          INTEGER NULL,
  cityid             INTEGER NULL,
  sexid              INTEGER NULL,
  all_obl            INTEGER NULL,
  is_company         BOOLEAN NULL,
  is_user            BOOLEAN NULL,
  birth_day          SMALLINT NULL CHECK (birth_day BETWEEN 0 AND 255),
  birth_month        SMALLINT NULL CHECK (birth_month BETWEEN 0 AND 255),
  birth_year         SMALLINT NULL,
  photo              BIGINT NULL CHECK (photo BETWEEN 0 AND 4294967295),
  deposit            NUMERIC(15,2) NULL,
  PRIMARY KEY (user_id),
  CONSTRAINT ux_qxusers_order UNIQUE (order_ins)
);
CREATE INDEX ix_qxusers_login ON qxordex.qxusers (login);

CREATE TABLE qxordex.qxpreview (
  previewid     VARCHAR(100) NOT NULL,
  idobj         VARCHAR(100) NULL,
  tablename     VARCHAR(200) NULL,
  name_preview  VARCHAR(333) NULL,
  with_pic      INTEGER NULL,
  height_pic    INTEGER NULL,
  blob_pic      BYTEA NULL,
  PRIMARY KEY (previewid)
);
CREATE INDEX ix_qxpreview_obj ON qxordex.qxpreview (idobj);

-- Named constants; the row "ordexapp-ver" holds the schema version.
CREATE TABLE qxordex.qxconst (
  constid       VARCHAR(100) NOT NULL,
  var_name      VARCHAR(100) NULL,
  username      VARCHAR(100) NULL,
  "comment"     VARCHAR(1000) NULL,
  "value"       TEXT NULL,
  pub           INTEGER NULL DEFAULT 0,
  del           INTEGER NULL DEFAULT 0,
  PRIMARY KEY (constid)
);
CREATE INDEX ix_qxconst_var ON qxordex.qxconst (var_name);
