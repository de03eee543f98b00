// File versions: opening and closing a change of a file, the version list, and
// the row hooks that stamp creation and update columns on rows the server
// itself writes. Sizes are stored in KiB with three decimals (half to even).
#include <cmath>
#include <cstdint>
#include <string>

#include "common/qxBase.h"
#include "common/qxError.h"
#include "common/qxLog.h"
#include "docservice/OrdexAccess.h"
#include "docservice/OrdexInternal.h"
#include "docservice/dmOrdexServerClass.h"

namespace ordex {

namespace {

// Sets the date column and the user column of the current row when the row has them.
void StampColumns(db::TQuery& DataSet, const char* DateColumn, const char* UserColumn, TDateTime Now,
                  const std::string& Login) {
  if (auto Date = DataSet.FindField(DateColumn)) Date->SetAsDateTime(Now);
  if (auto User = DataSet.FindField(UserColumn)) User->SetAsString(Login);
}

// A byte count of a version record as text: whole numbers without decimals.
std::string BytesText(double Bytes) {
  if (Bytes == std::floor(Bytes) && std::fabs(Bytes) < 9e15) return std::to_string(static_cast<std::int64_t>(Bytes));
  return std::to_string(Bytes);
}

}  // namespace

void TOrdexServerClass::NewRecord(db::TQuery& DataSet) {
  StampColumns(DataSet, "datecreate", "usercreate", GetNow(), Sess.Login);
}

void TOrdexServerClass::UpdateBefore(db::TQuery& DataSet) {
  StampColumns(DataSet, "dateupdate", "userupdate", GetNow(), Sess.Login);
}

void TOrdexServerClass::OpenHistory(const std::string& FileID) {
  iqHistory.Close();
  iqHistory.ParamByName("fileid").SetText(FileID);
  iqHistory.Open();
}

void TOrdexServerClass::OpenFileRow(const std::string& FileID) {
  iqFileRow.Close();
  iqFileRow.ParamByName("fileid").SetText(FileID);
  iqFileRow.Open();
}

std::string TOrdexServerClass::NewChange(const std::string& FileHistInfo) {
  const TOrdexHistoryInfo Info = DecodeOrdexHistoryInfo(FileHistInfo);
  access::RequireFileWrite(*this, Info.fileid);
  iqAddHistory.Close();
  iqAddHistory.ParamByName("histid").SetText(Info.histid);
  iqAddHistory.Open();
  if (!iqAddHistory.IsEmpty())
    throw Exception("NewChange. Ошибка добавления\rТакой ID уже есть: " + Info.histid);
  const detail::TEditScope Editing(iqAddHistory);
  iqAddHistory.Append();  // the new-row hook stamps the creation columns
  iqAddHistory.FieldByName("histid").SetAsString(Info.histid);
  iqAddHistory.FieldByName("fileid").SetAsString(Info.fileid);
  iqAddHistory.FieldByName("md5_file").SetAsString(Info.md5_file);
  iqAddHistory.FieldByName("size_file").SetAsFloat(BytesToKB(Info.size_file));
  {
    // An open change lives only in this run (OpenChanges): after a crash
    // nobody sees it, so its row need not wait for the disk. EndChange's
    // commit, which does, puts it there together with the closed version.
    const db::TUnsyncedCommits Unsynced(dmQxSrvConnects->cnQxConn);
    iqAddHistory.Post();  // written with its update columns NULL: an open change
  }
  qxroot().OpenChanges().Open(Info.histid, Sess.Login);
  qxroot().StoreChanged(Info.fileid);
  DropUploadTarget(Info.fileid);  // the next chunk goes into this new change
  return {};
}

std::string TOrdexServerClass::EndChange(const std::string& FileHistInfo) {
  const TOrdexHistoryInfo Info = DecodeOrdexHistoryInfo(FileHistInfo);
  access::RequireFileWrite(*this, Info.fileid);
  OpenFileRow(Info.fileid);
  // Editing an empty result would start a new, unrelated file row; refuse instead.
  if (iqFileRow.IsEmpty()) throw EArgumentError("EndChange. Файл не найден: fileid=\"" + Info.fileid + "\"");
  const bool Picture =
      IsPictureName(iqFileRow.FieldByName("filename").AsString(), iqFileRow.FieldByName("fileext").AsString());

  // The version to close: the one the record names, else the session's open change.
  TStoredVersion V;
  if (Info.histid.empty()) {
    V = SessionVersion(Info.fileid, true);
    if (V.HistID.empty()) V = SessionVersion(Info.fileid, false);
  } else {
    db::TQuery Q(dmQxSrvConnects->cnQxConn, "iqCloseVersion");
    Q.SetSQL("SELECT h.histid, h.fileid, h.datecreate FROM oxHistory h WHERE (h.histid=:histid)");
    Q.ParamByName("histid").SetText(Info.histid);
    Q.Open();
    if (!Q.IsEmpty() && Q.FieldByName("fileid").AsString() == Info.fileid) {
      V.HistID = Q.FieldByName("histid").AsString();
      const TDateTimeParts D = DecodeDateTime(Q.FieldByName("datecreate").IsNull()
                                                  ? 0.0
                                                  : Q.FieldByName("datecreate").AsDateTime());
      V.Year = std::to_string(D.Year);
      V.Month = std::to_string(D.Month);
      V.Day = std::to_string(D.Day);
    }
  }
  if (V.HistID.empty())
    throw EArgumentError("EndChange. Версия не найдена: histid=\"" + Info.histid + "\", fileid=\"" + Info.fileid +
                         "\"");

  // The upload's file is closed here; a chunk after this opens it again.
  DropUploadTarget(Info.fileid);
  // The content is on the disk before the change is recorded as closed, and
  // only a content of exactly the size being recorded is closed.
  const std::int64_t Stored = SyncContent(Info.fileid, V);
  if (static_cast<double>(Stored) != Info.size_file)
    throw EArgumentError("EndChange. Размер сохранённого содержимого (" + std::to_string(Stored) +
                         " байт) не совпадает с размером версии (" + BytesText(Info.size_file) +
                         " байт); изменение не закрыто");

  // Closing the version and bringing the file row up to date is one transaction.
  // The file row describes the newest closed version, which readers get.
  {
    db::TConnection& Conn = dmQxSrvConnects->cnQxConn;
    detail::TWriteScope Transaction(Conn);
    db::TParams P;
    P.Add("md5", db::TFieldType::Text).SetText(Info.md5_file);
    P.Add("size", db::TFieldType::Float).Value = db::TValue::Float(BytesToKB(Info.size_file));
    P.Add("now", db::TFieldType::DateTime).Value = db::TValue::DateTime(GetNow());
    P.Add("login", db::TFieldType::Text).SetText(Sess.Login);
    P.Add("histid", db::TFieldType::Text).SetText(V.HistID);
    Conn.ExecSQL("UPDATE oxHistory SET md5_file=:md5, size_file=:size, dateupdate=:now, userupdate=:login "
                 "WHERE histid=:histid",
                 &P);
    db::TQuery Newest(Conn, "iqNewestClosed");
    Newest.SetSQL("SELECT h.md5_file, h.size_file FROM oxHistory h WHERE (h.fileid=:fileid) AND "
                  "(h.dateupdate IS NOT NULL) ORDER BY h.ordnum DESC LIMIT 1");
    Newest.ParamByName("fileid").SetText(Info.fileid);
    Newest.Open();
    const detail::TEditScope Editing(iqFileRow);
    if (iqFileRow.State() != db::TDataSetState::Edit && iqFileRow.State() != db::TDataSetState::Insert)
      iqFileRow.Edit();
    iqFileRow.FieldByName("size_file").SetAsFloat(Newest.FieldByName("size_file").AsFloat());
    iqFileRow.FieldByName("md5_file").SetAsString(Newest.FieldByName("md5_file").AsString());
    iqFileRow.FieldByName("working_user").SetAsString("");
    iqFileRow.FieldByName("date_working").Clear();
    iqFileRow.Post();  // the write hook stamps the update columns and recounts count_history
    Transaction.Commit();
  }
  qxroot().OpenChanges().Close(V.HistID);
  qxroot().StoreChanged(Info.fileid);

  // A preview is an extra: a picture that cannot be previewed leaves the
  // stored, recorded version as it is. Other files (the content was just
  // flushed, so it is there) need no path lookups for it.
  try {
    if (Picture) CreatePreview(Info.fileid);
  } catch (const std::exception& E) {
    LogWarning("EndChange: превью файла " + Info.fileid + " не создано: " + E.what());
  }
  return {};
}

TStreamBytes TOrdexServerClass::GetHistory(const std::string& fileid) {
  access::RequireFileRead(*this, fileid);
  OpenHistory(fileid);
  return SaveAdapter(saHistory);
}

void TOrdexServerClass::FizDelFile(const std::string& FileID) {
  if (!IsAdmin()) throw Exception("Данную операцию имеет право делать только администратор! ");
  // Reads the versions newest first and then the file row; nothing is removed yet.
  OpenHistory(FileID);
  for (iqHistory.First(); !iqHistory.Eof(); iqHistory.Next()) {
  }
  OpenFileRow(FileID);
}

}  // namespace ordex
