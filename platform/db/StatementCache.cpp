/*
 * Keeps prepared statements per connection and hands them out through leases that hold a weak
 * pointer to the cache and an iterator into one of its two lists. Acquire moves an entry from the
 * idle list to the leased list, or prepares a new one there. When the lease ends, GiveBack moves
 * it back or destroys it. The map keys are string_views of the entries' own SQL, and splicing
 * keeps both those strings and the iterators valid. FGeneration is bumped on each schema change,
 * so entries leased before it are dropped when they come back.
 */
#include "platform/db/StatementCache.h"

#include <cctype>

namespace ordex::db::detail {

// ---------------------------------------------------------------------------
// Lease

TStatementLease::TStatementLease(TStatementLease&& Other) noexcept
    : FCache(std::move(Other.FCache)), FEntry(Other.FEntry) {
  // Emptying Other keeps its destructor from giving back the entry this lease now owns.
  Other.FCache.reset();
}

TStatementLease& TStatementLease::operator=(TStatementLease&& Other) noexcept {
  if (this != &Other) {
    // The statement held so far goes back to its cache before this lease takes Other's.
    Release();
    FCache = std::move(Other.FCache);
    FEntry = Other.FEntry;
    Other.FCache.reset();
  }
  return *this;
}

bool TStatementLease::Fits(const TStatementCache& Cache, std::string_view SQL) const noexcept {
  const auto Owner = FCache.lock();
  return Owner.get() == &Cache && FEntry->Generation == Cache.Generation() && FEntry->SQL == SQL;
}

void TStatementLease::Execute(const std::vector<TValue>& Args) {
  const auto Cache = FCache.lock();
  if (!Cache) throw EDatabaseError("The statement's connection was closed");
  try {
    FEntry->Stmt->Execute(Args);
  } catch (...) {
    // The engine may have left the statement in any state: never reuse it.
    const bool Schema = FEntry->ChangesSchema;
    // ChangesSchema is read before this call because Discard erases the entry and leaves FEntry
    // dangling.
    Discard();
    if (Schema) Cache->SchemaChanged();
    throw;
  }
  // The entry itself is still leased; its ChangesSchema flag makes GiveBack destroy it later.
  if (FEntry->ChangesSchema) Cache->SchemaChanged();
}

void TStatementLease::Release() noexcept {
  // When the cache is gone, its lists and this entry went with it, so there is nothing to give
  // back.
  if (const auto Cache = FCache.lock()) Cache->GiveBack(FEntry);
  FCache.reset();
}

void TStatementLease::Discard() noexcept {
  if (const auto Cache = FCache.lock()) Cache->Destroy(FEntry);
  FCache.reset();
}

// ---------------------------------------------------------------------------
// Cache

TStatementLease TStatementCache::Acquire(const std::string& SQL) {
  if (const auto It = FIdleBySQL.find(SQL); It != FIdleBySQL.end()) {
    const TEntryIt Entry = It->second;
    // The key must leave the map before the entry is leased; GiveBack adds it again.
    FIdleBySQL.erase(It);
    FLeased.splice(FLeased.begin(), FIdle, Entry);
    return TStatementLease(weak_from_this(), Entry);
  }
  TCachedStatement Fresh;
  // If Prepare throws, nothing has been added to either list.
  Fresh.Stmt = FConn.Prepare(SQL);
  Fresh.SQL = SQL;
  Fresh.Generation = FGeneration;
  Fresh.ChangesSchema = ChangesSchema(SQL);
  FLeased.push_front(std::move(Fresh));
  return TStatementLease(weak_from_this(), FLeased.begin());
}

std::shared_ptr<TStatementCache> TStatementCache::Detach() {
  auto Fresh = std::make_shared<TStatementCache>(FConn);
  while (!FLeased.empty()) GiveBack(FLeased.begin());
  // Splicing keeps the entries (and the keys that view their texts) in place.
  Fresh->FIdle.splice(Fresh->FIdle.end(), FIdle);
  Fresh->FIdleBySQL = std::move(FIdleBySQL);
  Fresh->FTables = std::move(FTables);
  Fresh->FGeneration = FGeneration;
  // The maps are cleared explicitly because a moved-from map has no specified contents.
  FIdleBySQL.clear();
  FTables.clear();
  return Fresh;
}

void TStatementCache::GiveBack(TEntryIt Entry) noexcept {
  // Outdated, schema-changing, or a second idle copy of a text: not kept.
  if (Entry->Generation != FGeneration || Entry->ChangesSchema || FIdleBySQL.contains(Entry->SQL)) {
    Destroy(Entry);
    return;
  }
  // Frees a buffered result and ends the engine's read of it (locks included).
  Entry->Stmt->Reset();
  FIdle.splice(FIdle.begin(), FLeased, Entry);
  FIdleBySQL.emplace(Entry->SQL, Entry);
  while (FIdle.size() > kCapacity) {
    // The key views the entry's SQL, so it is erased before pop_back frees that string; the 65th
    // idle entry evicts the least recently used one.
    FIdleBySQL.erase(FIdle.back().SQL);
    FIdle.pop_back();
  }
}

void TStatementCache::Destroy(TEntryIt Entry) noexcept { FLeased.erase(Entry); }

void TStatementCache::SchemaChanged() noexcept {
  ++FGeneration;
  FIdleBySQL.clear();
  FIdle.clear();
  FTables.clear();
}

std::shared_ptr<const std::vector<TTableColumn>> TStatementCache::TableColumns(const std::string& Table) {
  if (const auto It = FTables.find(Table); It != FTables.end()) return It->second;
  auto Columns = std::make_shared<const std::vector<TTableColumn>>(FConn.TableColumns(Table));
  // A table that does not exist (yet) is asked again next time.
  if (!Columns->empty()) FTables.emplace(Table, Columns);
  return Columns;
}

bool ChangesSchema(std::string_view SQL) noexcept {
  std::size_t I = 0;
  for (;;) {
    while (I < SQL.size() && static_cast<unsigned char>(SQL[I]) <= 32) ++I;
    if (SQL.substr(I, 2) == "--") {
      // The newline itself is skipped by the blank loop. For "-- x\nCREATE TABLE t", Word becomes
      // "CREATE".
      const std::size_t End = SQL.find('\n', I);
      I = End == std::string_view::npos ? SQL.size() : End;
    } else if (SQL.substr(I, 2) == "/*") {
      const std::size_t End = SQL.find("*/", I + 2);
      // An unterminated comment ends the scan, which leaves Word empty.
      I = End == std::string_view::npos ? SQL.size() : End + 2;
    } else {
      break;
    }
  }
  std::size_t End = I;
  while (End < SQL.size() && std::isalpha(static_cast<unsigned char>(SQL[End]))) ++End;
  const std::string_view Word = SQL.substr(I, End - I);
  for (const char* Verb : {"CREATE", "ALTER", "DROP", "RENAME", "TRUNCATE"})
    if (SameName(Word, Verb)) return true;
  return false;
}

}  // namespace ordex::db::detail
