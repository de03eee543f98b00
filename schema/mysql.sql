-- The document database on MySQL / MariaDB.
-- Identifiers are texts of up to 100 characters (folder ids up to 75 are used);
-- sizes are kibibytes as DOUBLE; date-times keep milliseconds.
-- Texts are utf8mb4 and compare exactly (utf8mb4_bin): identifiers, logins and
-- role ids that differ in letter case are different, as on SQLite. Only the
-- display names treename and filename sort and compare as users expect
-- (utf8mb4_unicode_ci: letter case and accents ignored, language-aware order).
-- Statements end with a semicolon at the end of a line.

CREATE TABLE oxTree (
  treeid        VARCHAR(100) NOT NULL,
  treename      VARCHAR(333) COLLATE utf8mb4_unicode_ci NULL,
  parent_treeid VARCHAR(100) NULL,
  ccount        INT NULL DEFAULT 0,
  kolrights     INT NULL DEFAULT 0,
  del           INT NULL DEFAULT 0,
  datecreate    DATETIME(3) NULL,
  usercreate    VARCHAR(100) NULL,
  dateupdate    DATETIME(3) NULL,
  userupdate    VARCHAR(100) NULL,
  PRIMARY KEY (treeid),
  KEY ix_oxTree_parent (parent_treeid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE oxFiles (
  fileid        VARCHAR(100) NOT NULL,
  treeid        VARCHAR(100) NULL,
  filename      VARCHAR(333) COLLATE utf8mb4_unicode_ci NULL,
  fileext       VARCHAR(100) NULL,
  size_file     DOUBLE NULL,
  md5_file      VARCHAR(100) NULL,
  count_history INT NULL DEFAULT 0,
  del           INT NULL DEFAULT 0,
  working_user  VARCHAR(100) NULL,
  date_working  DATETIME(3) NULL,
  datecreate    DATETIME(3) NULL,
  usercreate    VARCHAR(100) NULL,
  dateupdate    DATETIME(3) NULL,
  userupdate    VARCHAR(100) NULL,
  PRIMARY KEY (fileid),
  KEY ix_oxFiles_tree (treeid, filename)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- File lists of a folder: counts and total sizes of its live (or deleted) files
-- read from this index alone, and pages in file-name order (ties in file id
-- order, in both directions) whose deleted flag is checked in the index before
-- a row is read.
CREATE INDEX ix_oxFiles_live ON oxFiles (treeid, del, size_file);
CREATE INDEX ix_oxFiles_page ON oxFiles (treeid, filename, fileid, del);

-- Live files of each folder (del NULL or 0): their number, how many have a
-- size, and the sum of those sizes in thousandths of a kibibyte (exact, so a
-- sum kept up to date row by row stays equal to one computed afresh). A size
-- that is not a whole number of thousandths (or 1e9 KiB or more) is not added
-- but counted in kol_odd: the server then sums the folder from oxFiles.
-- Kept by the triggers below in the transaction of every write of oxFiles.
CREATE TABLE oxFolderFiles (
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
CREATE TABLE oxFolderFilesSide (
  side          INT NOT NULL,
  PRIMARY KEY (side)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
INSERT INTO oxFolderFilesSide (side) VALUES (-1), (1);

-- Each trigger is one statement (no BEGIN ... END), so that an upgrade script
-- split at every semicolon can create it too.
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

-- ordnum is assigned by the database on insert; the highest is the newest version.
CREATE TABLE oxHistory (
  histid        VARCHAR(100) NOT NULL,
  fileid        VARCHAR(100) NULL,
  ordnum        BIGINT NOT NULL AUTO_INCREMENT,
  md5_file      VARCHAR(100) NULL,
  size_file     DOUBLE NULL,
  datecreate    DATETIME(3) NULL,
  usercreate    VARCHAR(100) NULL,
  dateupdate    DATETIME(3) NULL,
  userupdate    VARCHAR(100) NULL,
  PRIMARY KEY (histid),
  UNIQUE KEY ux_oxHistory_ordnum (ordnum),
  KEY ix_oxHistory_file (fileid, ordnum)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE oxTreeRight (
  rightid       BIGINT NOT NULL AUTO_INCREMENT,
  treeid        VARCHAR(100) NULL,
  username      VARCHAR(100) NULL,
  roleid        VARCHAR(200) NULL,
  rtree         INT NULL DEFAULT 0,
  wtree         INT NULL DEFAULT 0,
  admtree       INT NULL DEFAULT 0,
  rfile         INT NULL DEFAULT 0,
  wfile         INT NULL DEFAULT 0,
  rmyfile       INT NULL DEFAULT 0,
  PRIMARY KEY (rightid),
  KEY ix_oxTreeRight_tree (treeid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE oxTabuFiles (
  tabuid        BIGINT NOT NULL AUTO_INCREMENT,
  filename      VARCHAR(333) COLLATE utf8mb4_unicode_ci NULL,
  fileext       VARCHAR(100) NULL,
  `comment`     VARCHAR(1000) NULL,
  PRIMARY KEY (tabuid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE qxroles (
  roleid        VARCHAR(200) NOT NULL,
  rolename      VARCHAR(333) NOT NULL,
  commentrole   VARCHAR(1400) NULL,
  active        INT NULL DEFAULT 1,
  pubrole       INT NULL DEFAULT 0,
  order_roles   INT NULL,
  PRIMARY KEY (roleid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- order_ins is assigned by the database on insert; it orders the user list.
CREATE TABLE qxusers (
  user_id            VARCHAR(100) NOT NULL,
  order_ins          BIGINT NOT NULL AUTO_INCREMENT,
  login              VARCHAR(100) NULL,
  `password`         VARCHAR(170) NULL,
  roleid             VARCHAR(200) NULL,
  `name`             VARCHAR(200) NULL,
  phone              VARCHAR(200) NULL,
  company            VARCHAR(200) NULL,
  fax                VARCHAR(200) NULL,
  remember_hash      VARCHAR(200) NULL,
  `hash`             VARCHAR(200) NULL,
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
  about              LONGTEXT NULL,
  create_datetime    DATETIME(3) NULL,
  last_datetime      DATETIME(3) NULL,
  firmid             INT NULL,
  partner_transid    INT NULL,
  company_contact_id INT NULL,
  create_contact_id  INT NULL,
  dolgnid            INT NULL,
  israss             INT NULL,
  active             INT NULL DEFAULT 1,
  prover             INT NULL,
  projid             INT NULL,
  siteid             INT NULL,
  countryid          INT NULL,
  cityid             INT NULL,
  sexid              INT NULL,
  all_obl            INT NULL,
  is_company         TINYINT(1) NULL,
  is_user            TINYINT(1) NULL,
  birth_day          TINYINT UNSIGNED NULL,
  birth_month        TINYINT UNSIGNED NULL,
  birth_year         SMALLINT NULL,
  photo              INT UNSIGNED NULL,
  deposit            DECIMAL(15,2) NULL,
  PRIMARY KEY (user_id),
  UNIQUE KEY ux_qxusers_order (order_ins),
  KEY ix_qxusers_login (login)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE qxpreview (
  previewid     VARCHAR(100) NOT NULL,
  idobj         VARCHAR(100) NULL,
  tablename     VARCHAR(200) NULL,
  name_preview  VARCHAR(333) NULL,
  with_pic      INT NULL,
  height_pic    INT NULL,
  blob_pic      LONGBLOB NULL,
  PRIMARY KEY (previewid),
  KEY ix_qxpreview_obj (idobj)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- Named constants; the row "ordexapp-ver" holds the schema version.
CREATE TABLE qxconst (
  constid       VARCHAR(100) NOT NULL,
  var_name      VARCHAR(100) NULL,
  username      VARCHAR(100) NULL,
  `comment`     VARCHAR(1000) NULL,
  `value`       TEXT NULL,
  pub           INT NULL DEFAULT 0,
  del           INT NULL DEFAULT 0,
  PRIMARY KEY (constid),
  KEY ix_qxconst_var (var_name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
