// The users and roles of the document database, as two editable lists on the
// console's connection: rows are edited, inserted and appended (never
// deleted) and each posted row is written at once. New rows get a fresh
// identifier; a new user is active. SetPassword stores a password's digest.
#pragma once

#include <memory>

#include "platform/db/Db.h"

class QWidget;

namespace ordex::console {

class TdmQxAdmins {
 public:
  TdmQxAdmins();
  ~TdmQxAdmins();
  TdmQxAdmins(const TdmQxAdmins&) = delete;
  TdmQxAdmins& operator=(const TdmQxAdmins&) = delete;

  // Binds both queries to Conn (which outlives this module).
  void Init(db::TConnection& Conn);
  // Open the query unless it is open already.
  void OpenRoles();
  void OpenUsers();
  // Asks for a new password (Parent: the dialog's owner) and stores its MD5
  // digest in the current user row. True when a digest was stored.
  bool SetPassword(QWidget* Parent);

  db::TQuery* iqRoles() const noexcept { return FRoles.get(); }
  db::TQuery* iqUsers() const noexcept { return FUsers.get(); }

  static void iqRolesNewRecord(db::TQuery& Q);
  static void iqUsersNewRecord(db::TQuery& Q);

 private:
  std::unique_ptr<db::TQuery> FRoles;
  std::unique_ptr<db::TQuery> FUsers;
};

}  // namespace ordex::console
