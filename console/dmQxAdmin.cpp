/*
 * Creates the roles and users queries on the first Init and binds both to the given connection on
 * every Init. The new-record handlers give each new row a fresh identifier and make a new user
 * active. SetPassword runs the password dialog and writes the digest into the current users row.
 */
#include "console/dmQxAdmin.h"

#include <QPointer>

#include "common/qxBase.h"
#include "common/qxError.h"
#include "console/fmQxSetPasswd.h"

namespace ordex::console {

namespace {

constexpr const char* kRolesSQL =
    "select roleid, rolename, commentrole, active, pubrole, order_roles \r\nfrom qxroles\r\norder by order_roles";
constexpr const char* kUsersSQL = "select * \r\nfrom qxusers\r\nORDER by order_ins desc";

}  // namespace

TdmQxAdmins::TdmQxAdmins() = default;
TdmQxAdmins::~TdmQxAdmins() = default;

void TdmQxAdmins::iqRolesNewRecord(db::TQuery& Q) { Q.FieldByName("roleid").SetAsString(NewID()); }

void TdmQxAdmins::iqUsersNewRecord(db::TQuery& Q) {
  Q.FieldByName("user_id").SetAsString(NewID());
  Q.FieldByName("active").SetAsLargeInt(1);
}

void TdmQxAdmins::Init(db::TConnection& Conn) {
  // Both queries are created together, so testing FRoles is enough; a later Init only moves them
  // to the new connection.
  if (!FRoles) {
    FRoles = std::make_unique<db::TQuery>(Conn, "iqRoles");
    FRoles->SetSQL(kRolesSQL);
    FRoles->OnNewRecord = iqRolesNewRecord;
    FUsers = std::make_unique<db::TQuery>(Conn, "iqUsers");
    FUsers->SetSQL(kUsersSQL);
    FUsers->OnNewRecord = iqUsersNewRecord;
  }
  FRoles->SetConnection(Conn);
  FUsers->SetConnection(Conn);
}

void TdmQxAdmins::OpenRoles() {
  if (FRoles && !FRoles->Active()) FRoles->Open();
}

void TdmQxAdmins::OpenUsers() {
  if (FUsers && !FUsers->Active()) FUsers->Open();
}

bool TdmQxAdmins::SetPassword(QWidget* Parent) {
  QPointer<TfmQxSetPasswds> Dialog = new TfmQxSetPasswds(Parent);
  std::string Passwd;
  const int Result = Dialog->Dialog(Passwd);
  // QPointer's data() is null if the dialog was already destroyed, and deleting null does nothing.
  delete Dialog.data();  // freed whatever the result
  // Nothing is written unless the dialog returned 1 and the users query is open and positioned on
  // a row (RecNo not negative).
  if (Result != 1 || !FUsers || !FUsers->Active() || FUsers->RecNo() < 0) return false;
  if (FUsers->State() != db::TDataSetState::Edit && FUsers->State() != db::TDataSetState::Insert) FUsers->Edit();
  FUsers->FieldByName("password").SetAsString(MD5Hex(Passwd));
  FUsers->Post();
  return true;
}

}  // namespace ordex::console
