// One-shot HTTP calls (credentials, no session id) against the document
// service on every engine: sessions and database connections stay bounded,
// and a client that reuses its session id is not affected.
#include <gtest/gtest.h>

#include "client/lib/OrdexClient.h"
#include "common/qxBase.h"
#include "platform/db/Db.h"
#include "serverhost/dmOrdexServerContainer.h"
#include "serverhost/frmQxServer.h"
#include "tests/serverhost/HostTestSupport.h"
#include "tests/support/WaitFor.h"

namespace ordex {
namespace {

using nlohmann::json;

class OneShotSessions : public ::testing::TestWithParam<std::string> {
 protected:
  OneShotSessions() : Db(GetParam()) {}

  // Connections the database server has open on the test database (MySQL);
  // the live sessions' count on SQLite, where connections are not visible.
  std::size_t DatabaseConnections(db::TConnection& Monitor) {
    if (GetParam() != "MySQL") return Frame->dmQxServers().QxDSServer.Sessions().size();
    db::TQuery Q(Monitor, "iqConnections");
    Q.SetSQL("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE DB = :db");
    Q.ParamByName("db").SetText(Db.Info().Dbname);
    Q.Open();
    return static_cast<std::size_t>(Q.FieldByName("n").AsLargeInt()) - 1;  // not the monitor itself
  }

  test::TFakeApp App;
  test::TSeededDatabase Db;
  TConsoleQueue Queue;
  std::unique_ptr<TfrmQxServers> Frame;
};

TEST_P(OneShotSessions, StayBoundedWhileReusedSessionsGoOn) {
  const std::uint16_t HttpPort = test::FreePort();
  const TConnInfo& I = Db.Info();
  App.WriteConnectSettings({{"TypeDB", I.TypeDB}, {"Server", I.Server}, {"Port", I.Port}, {"Database", I.Dbname},
                            {"Login", I.Username}, {"Password", I.Password}, {"DirFiles", I.DirFiles},
                            {"OrdexPort", "0"}, {"OrdexHTTP", std::to_string(HttpPort)}, {"IsIni", "1"}});
  rpc::TRpcServerSettings S;
  S.Address = "127.0.0.1";
  S.Workers = 2;
  S.IoThreads = 1;
  const std::size_t Limit = S.MaxOneShotSessions;  // the default
  Frame = std::make_unique<TfrmQxServers>(Queue);
  auto Container = std::make_unique<TdmOrdexServerContainers>(S);
  Container->ServeOrdexServerClass();
  Frame->SetServerContainer(std::move(Container));
  Frame->InitFrame();
  auto& Server = Frame->dmQxServers().QxDSServer;

  db::TConnection Monitor;
  Db.Open(Monitor);
  client::TOrdexClient Keeper;
  Keeper.Connect("127.0.0.1", HttpPort, client::TTransport::Http);
  Keeper.Login("ivan", MD5Hex("pw"));
  const auto Version = Keeper.Call("TOrdexServerClass", "getVersion").Values["ReturnValue"];
  Keeper.Call("TOrdexServerClass", "getVersion");

  // The console's own connection and the keeper's session.
  const std::size_t Before = DatabaseConnections(Monitor);
  std::size_t MostSessions = 0, MostConnections = 0;
  for (int N = 0; N < 300; ++N) {
    const auto A = test::HttpCall(HttpPort, "/ordex/v1/TOrdexServerClass/getVersion", R"({"args":[]})", "ivan",
                                  MD5Hex("pw"));
    ASSERT_EQ(A.Status, 200u) << A.Body;
    if (N % 25 == 0) {
      MostSessions = std::max(MostSessions, Server.Sessions().size());
      MostConnections = std::max(MostConnections, DatabaseConnections(Monitor));
    }
    Queue.Drain();
  }
  // The keeper, the one-shot limit and the call just answered.
  EXPECT_LE(MostSessions, Limit + 2);
  EXPECT_LE(MostConnections, Before + Limit + 1);
  EXPECT_TRUE(test::WaitFor([&] { return DatabaseConnections(Monitor) <= Before + Limit; }))
      << DatabaseConnections(Monitor) << " connections, " << Before << " before";
  EXPECT_EQ(Keeper.Call("TOrdexServerClass", "getVersion").Values["ReturnValue"], Version);
  Queue.Drain();
  EXPECT_LE(Frame->dmQxServers().SessionCount(), Limit + 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, OneShotSessions, ::testing::ValuesIn(test::TestKinds()));

}  // namespace
}  // namespace ordex
