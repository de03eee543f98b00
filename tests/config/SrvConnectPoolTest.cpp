// Connection modules share the root object's pool: a login's connection serves
// the next module, a module hands its connection back between calls and takes
// one again when a statement needs it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/qxBase.h"
#include "config/dmQxSrvConnect.h"
#include "config/qxroot.h"
#include "schema/OrdexSchema.h"
#include "tests/support/TestDatabases.h"

namespace ordex {
namespace {

class SrvConnectPoolTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    Database = std::make_unique<test::TTestDatabase>(GetParam(), /*WithSchema=*/true);
    db::TConnection Setup;
    Database->Open(Setup);
    schema::CreateAdministrator(Setup, "admin", "pw");
    SetQxroot(&Root);
    Root.SetIsRun(true);
    Root.ReplConnections(Database->Info());
  }
  void TearDown() override { SetQxroot(nullptr); }
  bool Login(TdmQxSrvConnects& M) {
    TQxSessionInfo Info;
    return M.Auth("admin", MD5Hex("pw"), Info);
  }
  Tqxroot Root;
  std::unique_ptr<test::TTestDatabase> Database;
};

TEST_P(SrvConnectPoolTest, ModulesTakeAndGiveBackTheirConnection) {
  db::TConnectionPool& Pool = *Root.ConnectionPool();
  {
    TdmQxSrvConnects LoginModule;
    LoginModule.ConnectDB();
    EXPECT_TRUE(Login(LoginModule));
  }
  EXPECT_EQ(Pool.IdleCount(), 1u);

  TdmQxSrvConnects Session;
  Session.ConnectDB();
  EXPECT_EQ(Pool.IdleCount(), 0u) << "the login's connection serves the session";
  EXPECT_TRUE(Login(Session));
  Session.EndUse();
  EXPECT_FALSE(Session.cnQxConn.Connected());
  EXPECT_EQ(Pool.IdleCount(), 1u);
  EXPECT_TRUE(Login(Session)) << "the next call takes a connection again";
  EXPECT_EQ(Pool.IdleCount(), 0u);

  Root.ConnectionPool()->SetSettings({.MaxIdle = 0});  // no sharing: the module keeps its own
  TdmQxSrvConnects Own;
  Own.ConnectDB();
  Own.EndUse();
  EXPECT_TRUE(Own.cnQxConn.Connected());
  EXPECT_TRUE(Login(Own));

  Root.SetIsRun(false);
  TdmQxSrvConnects Stopped;
  Stopped.ConnectDB();  // leaves it closed and without parameters
  Stopped.EndUse();
  EXPECT_FALSE(Stopped.cnQxConn.Connected());
  EXPECT_EQ(Pool.IdleCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, SrvConnectPoolTest, ::testing::ValuesIn(test::TestKinds()));

}  // namespace
}  // namespace ordex
