// File lists: the composed list statement with its folder, rights, deletion,
// client filter, ordering and paging pieces, and the methods that run it.
#include <charconv>
#include <cstdio>
#include <algorithm>
#include <limits>
#include <optional>
#include <vector>
#include <string>

#include "common/qxBase.h"
#include "common/qxError.h"
#include "docservice/OrdexAccess.h"
#include "docservice/OrdexInternal.h"
#include "docservice/OrdexSqlGuard.h"
#include "docservice/dmOrdexServerClass.h"
#include "platform/db/DbDriver.h"

namespace ordex {

namespace {

// A number read from a result as decimal text. Floating-point values (the sum
// of the stored sizes) are written with 15 significant digits and without an
// exponent, so a sum of kibibytes reads "1.562" rather than "1.5619999999999998"
// and a large total "1048576" rather than "1.048576e+06".
std::string FloatText(double D) {
  char Buf[64];
  const int N = std::snprintf(Buf, sizeof Buf, "%.15g", D);
  std::string Text(Buf, N > 0 ? static_cast<std::size_t>(N) : 0);
  if (Text.find_first_of("eE") != std::string::npos) {
    // Beyond 15 digits (or very small): plain notation, shortest exact digits.
    char Fixed[400];
    const auto [End, Ec] = std::to_chars(Fixed, Fixed + sizeof Fixed, D, std::chars_format::fixed);
    if (Ec == std::errc()) Text.assign(Fixed, End);
  }
  return Text;
}

std::string NumberText(const db::TField& Field) {
  const db::TValue& V = Field.Value();
  if (V.IsNull() || V.Type() != db::TFieldType::Float) return V.AsString();
  return FloatText(V.AsFloat());
}

// A selection that is exactly "the live files of one folder" as far as the
// filter goes (the caller's rights decide the rest): no single file, no
// client condition, one folder, not the deleted ones.
bool WholeLiveFolder(const TOrdexFilter& F) {
  return F.FileID.empty() && Trim(F.filter).empty() && !F.IsShowAll && !F.IsRecursive && !F.IsShowDel;
}

// An ORDER BY list the server can turn around exactly: items "column",
// "column ASC" or "column DESC" (any letter case, "f." allowed before the
// column) of known oxFiles columns, separated by commas.
struct TOrderItem {
  std::string Column;  // as the client wrote it, "f." included
  bool Desc = false;
};
std::optional<std::vector<TOrderItem>> SimpleOrder(const std::string& Order, const std::vector<std::string>& Columns) {
  std::vector<TOrderItem> Items;
  for (const std::string& Part : SplitText(Order, ",")) {
    std::vector<std::string> Words;
    std::size_t I = 0;
    while (I < Part.size()) {
      while (I < Part.size() && static_cast<unsigned char>(Part[I]) <= 32) ++I;
      const std::size_t Start = I;
      while (I < Part.size() && static_cast<unsigned char>(Part[I]) > 32) ++I;
      if (I > Start) Words.push_back(Part.substr(Start, I - Start));
    }
    if (Words.empty() || Words.size() > 2) return std::nullopt;
    TOrderItem Item{Words[0], false};
    if (Words.size() == 2) {
      const std::string Dir = UpperCaseAscii(Words[1]);
      if (Dir != "ASC" && Dir != "DESC") return std::nullopt;
      Item.Desc = Dir == "DESC";
    }
    std::string Name = Item.Column;
    if (Name.size() > 2 && (Name[0] == 'f' || Name[0] == 'F') && Name[1] == '.') Name.erase(0, 2);
    bool Known = false;
    for (const std::string& C : Columns) Known = Known || db::SameName(C, Name);
    if (!Known) return std::nullopt;
    Items.push_back(std::move(Item));
  }
  if (Items.empty()) return std::nullopt;
  return Items;
}

// The order list of Items (each turned around when Reverse), ending with the
// file id unless a column already is the file id: ties then fall the same way
// in both directions, so a page read backwards mirrors the page read forwards.
std::string OrderText(const std::vector<TOrderItem>& Items, bool Reverse) {
  std::string Out;
  bool HasFileID = false;
  for (const TOrderItem& Item : Items) {
    if (!Out.empty()) Out += ", ";
    Out += Item.Column;
    if (Item.Desc != Reverse) Out += " DESC";
    const std::string_view Name = std::string_view(Item.Column).substr(Item.Column.find('.') + 1);
    HasFileID = HasFileID || db::SameName(std::string(Name), "fileid");
  }
  // The file id runs the way the last column does, so one index serves both.
  if (!HasFileID) Out += Items.back().Desc != Reverse ? ", f.fileid DESC" : ", f.fileid";
  return Out;
}

}  // namespace

const std::vector<std::string>& TOrdexServerClass::FileColumns() {
  if (FFileColumns.empty()) {
    db::TQuery Q(dmQxSrvConnects->cnQxConn, "iqFileColumns");
    Q.SetSQL("SELECT * FROM oxFiles f WHERE 1=0");
    Q.Prepare();
    for (const auto& Def : Q.FieldDefs()) FFileColumns.push_back(Def.Name);
  }
  return FFileColumns;
}

std::optional<TOrdexServerClass::TFolderFigures> TOrdexServerClass::FolderFigures(const std::string& TreeID) {
  db::TConnection& Conn = dmQxSrvConnects->cnQxConn;
  const std::string Kind = detail::SqlKind(Conn);
  if (!FHasFolderFigures) {
    // The figures stand for the composed count only while all three triggers
    // keep them: a store whose upgrade made the table but not the triggers
    // (no right to create triggers) is counted from oxFiles.
    bool Has = false;
    if ((Kind == "MySQL" || Kind == "PG") && !Conn.Engine().TableColumns("oxFolderFiles").empty()) {
      db::TQuery Q(Conn, "iqFiguresTriggers");
      Q.SetSQL(Kind == "MySQL"
                   ? "SELECT count(*) AS cnt FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA=DATABASE() "
                     "AND LOWER(TRIGGER_NAME) IN ('tr_oxfiles_figures_ins','tr_oxfiles_figures_upd','tr_oxfiles_figures_del')"
                   : "SELECT count(*) AS cnt FROM pg_trigger t JOIN pg_class c ON c.oid=t.tgrelid "
                     "JOIN pg_namespace n ON n.oid=c.relnamespace WHERE n.nspname='qxordex' AND c.relname='oxfiles' "
                     "AND t.tgenabled<>'D' "
                     "AND t.tgname IN ('tr_oxfiles_figures_ins','tr_oxfiles_figures_upd','tr_oxfiles_figures_del')");
      Q.Open();
      Has = Q.FieldByName("cnt").AsLargeInt() == 3;
    }
    FHasFolderFigures = Has;
  }
  if (!*FHasFolderFigures) return std::nullopt;
  db::TQuery Q(Conn, "iqFolderFigures");
  Q.SetSQL("SELECT kol_files, kol_sized, size_milli, kol_odd FROM oxFolderFiles WHERE treeid=:treeid");
  detail::OpenWith(Q, "treeid", Trim(TreeID));
  TFolderFigures F;  // no row: no live file was ever filed there
  if (!Q.IsEmpty()) {
    F.Files = Q.FieldByName("kol_files").AsLargeInt();
    F.Sized = Q.FieldByName("kol_sized").AsLargeInt();
    F.SizeMilli = Q.FieldByName("size_milli").AsLargeInt();
    F.Odd = Q.FieldByName("kol_odd").AsLargeInt();
  }
  return F;
}

std::string TOrdexServerClass::GetSQLFiles(const std::string& FieldInp, const TOrdexFilter& OrdexFilter, bool IsOrder,
                                           bool IsBlob) {
  return ComposeFiles(FieldInp, OrdexFilter, IsOrder, IsBlob, nullptr);
}

std::string TOrdexServerClass::ComposeFiles(const std::string& FieldInp, const TOrdexFilter& OrdexFilter, bool IsOrder,
                                            bool IsBlob, const TTreeRights* KnownRights) {
  FLastPageReversed = false;
  db::TConnection& Conn = dmQxSrvConnects->cnQxConn;
  std::string Head;  // the selected columns and tables
  std::string S;     // the conditions, order and page
  const auto Add = [](std::string& To, std::string_view Text) {
    To += Text;
    To += '\r';
  };
  const auto Piece = [&S, &Add](std::string_view Text) { Add(S, Text); };

  Add(Head, "SELECT " + FieldInp);
  Add(Head, " FROM oxFiles f ");
  if (IsBlob && OrdexFilter.IsPreview) {
    Add(Head, "");
    Add(Head, "");
    Add(Head, "LEFT JOIN qxpreview p ");
    Add(Head, "ON p.idobj=f.fileid ");
    Add(Head, "");
  }
  bool AllOfFolder = false;  // the live files of one folder, every one of them
  Piece("WHERE (1=1) ");
  // Ids and logins stand inside quotes: escaped, so a quote cannot end them.
  if (!OrdexFilter.FileID.empty()) Piece("and(f.fileid='" + detail::EscapeSqlText(Conn, OrdexFilter.FileID) + "') ");
  if (!OrdexFilter.IsShowAll) {
    if (OrdexFilter.IsRecursive) {
      Piece("and(f.treeid in (" + GetTreeListRecurse(OrdexFilter.TreeID) + ")) ");
    } else {
      const TTreeRights Rights = KnownRights != nullptr ? *KnownRights : GetTreeRights(OrdexFilter.TreeID);
      AllOfFolder = WholeLiveFolder(OrdexFilter) && Rights.RFile && !Rights.RMyFile;
      if (Rights.RFile || Rights.RMyFile) {
        Piece("and(f.treeid=:treeid) ");
        if (Rights.RMyFile) Piece("and(f.usercreate='" + detail::EscapeSqlText(Conn, Sess.Login) + "') ");
      } else {
        Piece("and(1=0) ");
      }
    }
  } else if (!IsAdmin()) {
    // Every folder, but still only the files the caller may read.
    Piece(access::EveryReadableFolder(*this));
  }
  Piece(OrdexFilter.IsShowDel ? "and(f.del=1) " : "and((f.del is null)or(f.del=0)) ");

  // The client's condition and ordering are SQL fragments: only expressions
  // over the file columns pass the guard.
  const bool HasFilter = !Trim(OrdexFilter.filter).empty();
  const std::string Order = Trim(OrdexFilter.order);
  const bool HasOrder = IsOrder && !Order.empty();
  if (HasFilter || HasOrder) {
    const TFileSqlGuard Guard(FileColumns());
    if (HasFilter) Guard.CheckFilter(OrdexFilter.filter);
    if (HasOrder) Guard.CheckOrder(Order);
  }
  // In parentheses of its own, the client's condition can only narrow what the
  // pieces above allow: "(1=0) or (1=1)" stays one operand of the AND.
  if (HasFilter) Piece("and(" + OrdexFilter.filter + ")");
  // A plain list of columns is ordered with the file id last, so that pages
  // never share or lose rows whose columns tie, and so that it can be read
  // backwards exactly; any other order text is used as it is.
  const auto Simple = HasOrder ? SimpleOrder(Order, FileColumns()) : std::nullopt;
  const std::string Forward = Simple ? OrderText(*Simple, false) : Order;
  const std::string Conditions = S;
  if (HasOrder) Piece("ORDER BY " + Forward);
  if (IsOrder) {
    const std::int64_t Page = OrdexFilter.CurrentPage;
    const std::int64_t Rows = OrdexFilter.KolRows;
    if (Page < 0 || Rows < 0)
      throw EArgumentError("Номер страницы и число строк на странице не могут быть отрицательными (CurrentPage=" +
                           std::to_string(Page) + ", KolRows=" + std::to_string(Rows) + ")");
    if (Rows != 0 && Page > std::numeric_limits<std::int64_t>::max() / Rows)
      throw EArgumentError("Слишком большой номер страницы (CurrentPage=" + std::to_string(Page) +
                           ", KolRows=" + std::to_string(Rows) + ")");
    // PostgreSQL has no "LIMIT offset,count"; it reads the same page as
    // "LIMIT count OFFSET offset".
    const std::string Kind = detail::SqlKind(Conn);
    const auto Limit = [&Kind](std::int64_t Offset, std::int64_t Count) {
      return Kind == "PG" ? "LIMIT " + std::to_string(Count) + " OFFSET " + std::to_string(Offset)
                          : "LIMIT " + std::to_string(Offset) + "," + std::to_string(Count);
    };
    // A page of ids (a subquery ordered by PageOrder), joined back to its rows
    // and ordered the forward way.
    const auto IdsFirst = [&](const std::string& PageOrder, const std::string& PageLimit) {
      return Head + "JOIN (SELECT f.fileid AS ox_pageid\r FROM oxFiles f \r" + Conditions + "ORDER BY " + PageOrder +
             "\r" + PageLimit + "\r) ox_page \r" + "ON ox_page.ox_pageid=f.fileid \rORDER BY " + Forward + "\r";
    };
    // Past the middle of a folder whose number of live files the database
    // keeps, the page is the same rows counted from the end: read backwards
    // with the small offset, and turned around by the outer order.
    if (Simple && AllOfFolder && Page > 0 && Rows > 0) {
      if (const auto Figures = FolderFigures(OrdexFilter.TreeID)) {
        const std::int64_t Total = Figures->Files;
        const std::int64_t Offset = Page * Rows;
        const std::int64_t Count = Offset >= Total ? 0 : std::min(Rows, Total - Offset);
        const std::int64_t Back = Offset >= Total ? 0 : Total - Offset - Count;
        if (Back < Offset) {
          FLastPageReversed = true;
          return IdsFirst(OrderText(*Simple, true), Limit(Back, Count));
        }
      }
    }
    Piece(Limit(Page * Rows, Rows));
    // A page deep in a large folder would read the whole row of every entry it
    // skips (InnoDB fetches each row before LIMIT skips it; PostgreSQL reads
    // each one from the table to test the deleted flag). The same ordered page
    // of file ids alone comes from an index, and only the page's rows are read.
    if ((Kind == "MySQL" || Kind == "PG") && HasOrder && Page > 0) return IdsFirst(Forward, Limit(Page * Rows, Rows));
  }
  return Head + S;
}

namespace {

void BindTreeID(db::TQuery& Q, const TOrdexFilter& Filter) {
  if (Filter.IsShowAll) return;
  Q.Params().Clear();
  Q.Params().Add("TREEID", db::TFieldType::Text, 75).SetText(Trim(Filter.TreeID));
}

}  // namespace

void TOrdexServerClass::SetFileParam(db::TQuery& Q) { BindTreeID(Q, OrdexFilterObj); }

TStreamBytes TOrdexServerClass::GetFiles(const std::string& OrdexFilter) {
  OrdexFilterObj = DecodeOrdexFilterJson(OrdexFilter);
  iqFiles.Close();
  const std::string Fields = OrdexFilterObj.IsPreview ? "f.*, p.blob_pic " : "f.*";
  iqFiles.SetSQL(GetSQLFiles(Fields, OrdexFilterObj, true, true));
  if (FLastPageReversed) FRefreshFilter = OrdexFilterObj;
  else FRefreshFilter.reset();
  SetFileParam(iqFiles);
  iqFiles.Open();
  return SaveAdapter(saFiles);
}

TStreamBytes TOrdexServerClass::GetFileList(const std::string& OrdexFilter) {
  OrdexFilterObj = DecodeOrdexFilterJson(OrdexFilter);
  iqFileList.Close();
  iqFileList.SetSQL(GetSQLFiles("f.* ", OrdexFilterObj, true, false));
  SetFileParam(iqFileList);
  iqFileList.Open();
  return SaveAdapter(saFileList);
}

std::string TOrdexServerClass::GetKolRows(const std::string& OrdexFilter, std::string& TotalSize) {
  iqKolFiles.Close();
  OrdexFilterObj = DecodeOrdexFilterJson(OrdexFilter);
  // All live files of one folder that the caller may read in full: the
  // database's own figures, when it keeps them and every size is in the sum.
  std::optional<TTreeRights> Rights;
  if (WholeLiveFolder(OrdexFilterObj)) {
    Rights = GetTreeRights(OrdexFilterObj.TreeID);
    if (Rights->RFile && !Rights->RMyFile)
      if (const auto Figures = FolderFigures(OrdexFilterObj.TreeID); Figures && Figures->Odd == 0) {
        // The composed sum is NULL ("0") when no file has a size.
        TotalSize = Figures->Sized == 0 ? "0" : FloatText(static_cast<double>(Figures->SizeMilli) / 1000.0);
        return std::to_string(Figures->Files);
      }
  }
  iqKolFiles.SetSQL(ComposeFiles("count(*) as cnt, sum(size_file) as totalsize\r", OrdexFilterObj, false, false,
                                 Rights ? &*Rights : nullptr));
  SetFileParam(iqKolFiles);
  iqKolFiles.Open();
  TotalSize = NumberText(iqKolFiles.FieldByName("totalsize"));
  if (Trim(TotalSize).empty()) TotalSize = "0";
  return NumberText(iqKolFiles.FieldByName("cnt"));
}

TStreamBytes TOrdexServerClass::RefreshFiles() {
  iqFiles.Close();
  if (FRefreshFilter) {
    // A page read backwards was placed by the folder's count at that time:
    // composed again, it is the same page of the rows there are now.
    const std::string Fields = FRefreshFilter->IsPreview ? "f.*, p.blob_pic " : "f.*";
    iqFiles.SetSQL(GetSQLFiles(Fields, *FRefreshFilter, true, true));
    BindTreeID(iqFiles, *FRefreshFilter);
  }
  iqFiles.Open();
  return SaveAdapter(saFiles);
}

TStreamBytes TOrdexServerClass::GetExludeFiles() {
  iqTabuFiles.Close();
  iqTabuFiles.Open();
  return SaveAdapter(saTabuFiles);
}

}  // namespace ordex
