// Rights checks of the document service. Every remote method that changes the
// tree, files, versions, rights, users or roles, or reads stored contents and
// versions, calls one of these first: a refusal throws EAccessError with a
// clear message before anything has been changed. Administrators pass every
// check without a database read.
#pragma once

#include <string>

#include "common/qxError.h"
#include "platform/db/DataStream.h"
#include "platform/db/Db.h"

namespace ordex {

class TOrdexServerClass;

ORDEX_DECLARE_ERROR(EAccessError, Exception)  // an operation the caller's rights do not allow

namespace access {

// Administrators only.
void RequireAdmin(const TOrdexServerClass& Srv);
// WTree on the folder; at the top of the tree (empty or "0") administrators only.
void RequireTreeWrite(TOrdexServerClass& Srv, const std::string& TreeID);
// WFile on the folder of the file (a file that does not exist has no folder: refused).
void RequireFileWrite(TOrdexServerClass& Srv, const std::string& FileID);
// RFile on the folder of the file, or RMyFile when the caller created the file.
void RequireFileRead(TOrdexServerClass& Srv, const std::string& FileID);
// RequireFileRead, or WFile: a writer learns the stored size to resume an upload.
void RequireFileSizeRead(TOrdexServerClass& Srv, const std::string& FileID);

// True when the caller may read or write the file (RFile, RMyFile on an own
// file, or WFile on its folder); false for a file that does not exist.
bool MayReadOrWriteFile(TOrdexServerClass& Srv, const std::string& FileID);
// True when the caller may know of the folder: administrators, a caller with
// any right on it, or with RTree on its parent (GetTree lists the parent's
// children). False for a folder that does not exist, so that the answers about
// a folder the caller may not see are those about no folder at all.
bool MaySeeFolder(TOrdexServerClass& Srv, const std::string& TreeID);

// The file-list condition (one statement piece) of a list over every folder
// for a non-administrator: the files of the folders with RFile, and the own
// files of the folders with RMyFile. Empty for administrators.
std::string EveryReadableFolder(TOrdexServerClass& Srv);

// Checks every row of a loaded change set of Adapter (old and new values, and
// the rows they stand for now) before anything is applied; the first row the
// caller may not write refuses the whole set. Columns the database assigns
// (oxHistory.ordnum, qxusers.order_ins) are taken out of every row first, for
// every caller.
void CheckChangeSet(TOrdexServerClass& Srv, db::TSchemaAdapter& Adapter, db::TDataStream& Changes);

// The dataset stream as a non-administrator may see it: the credential
// columns (password digests and hashes) empty on every row. Administrators get
// the stream unchanged.
std::string HideCredentials(const TOrdexServerClass& Srv, std::string Stream);

// The rights rows of folder TreeID (a GetTreeRight stream) as the caller may
// see them: every row for administrators and for holders of AdmTree on the
// folder; for anyone else only the rows about the caller (the caller's login,
// role, or the catch-all role), with credentials hidden.
std::string VisibleRightsRows(TOrdexServerClass& Srv, const std::string& TreeID, std::string Stream);

}  // namespace access
}  // namespace ordex
