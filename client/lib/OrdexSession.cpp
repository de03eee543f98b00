/*
 * Implements a logged-in session on top of TOrdexClient. Open connects, logs in and calls Hello in
 * one step, keeps the parsed ConnectInfo as the session record, and stores the client only once
 * the greeting is accepted. Send records each call id in FPending, and Receive pairs answers with
 * those ids in the order the calls were sent. Call, Logout and the destructor first drain any
 * answers still due, so a plain call never reads a pipelined reply. The helpers pull "ReturnValue"
 * out as text or as an indexed blob, and Dataset and Post build on them.
 */
#include "client/lib/OrdexSession.h"

#include "common/qxBase.h"

namespace ordex::client {

using nlohmann::json;

std::string ProtocolName(TTransport Transport) {
  switch (Transport) {
    case TTransport::Tcp: return "tcp/ip";
    case TTransport::Http: return "http";
    case TTransport::Https: return "https";
  }
  // Reached only for a value outside the three enumerators; it falls back to the TCP name.
  return "tcp/ip";
}

std::string SessionInfoJson(const std::string& Login, const std::string& PasswordMd5, TTransport Transport) {
  // The server fills UserID, RoleID and RoleName from the user's row.
  nlohmann::ordered_json J;
  J["Login"] = Login;
  J["UserID"] = "";
  J["PasswdMd5"] = PasswordMd5;
  J["RoleID"] = "";
  J["RoleName"] = "";
  J["Protocol"] = ProtocolName(Transport);
  return J.dump();
}

std::string NewClientID() { return NewID(); }

TOrdexSession::TOrdexSession(TConnectParams Params) : FParams(std::move(Params)) { Open(); }

TOrdexSession::~TOrdexSession() { Logout(); }

void TOrdexSession::Open() {
  auto Client = std::make_unique<TOrdexClient>();
  Client->SetOptions(FParams.Options);
  Client->Connect(FParams.Host, FParams.Port, FParams.Transport);
  // Over TCP the greeting follows the login frame without waiting for its
  // answer; over HTTP the credentials travel with it. Either way a refused
  // login is an ELoginError.
  const TCallResult R =
      Client->LoginAndCall(FParams.User, FParams.PasswordMd5, FParams.App, kServerClass, "Hello",
                           json::array({SessionInfoJson(FParams.User, FParams.PasswordMd5, FParams.Transport)}));
  const auto Ok = R.Values.find("ReturnValue");
  // Anything but a JSON true counts as refusal: a missing key, false, or the string "true".
  if (Ok == R.Values.end() || !Ok->is_boolean() || !Ok->get<bool>()) {
    // FClient has not been assigned yet, so a refused greeting leaves the session without a
    // client.
    Client->Logout();
    throw ELoginError("Hello: the server did not accept the login " + FParams.User, "ELoginError");
  }
  FSessionInfo = json::object();
  const auto Info = R.Values.find("ConnectInfo");
  if (Info != R.Values.end() && Info->is_string()) {
    // With exceptions disabled, malformed text parses to a discarded value, which is not an
    // object, so FSessionInfo stays empty.
    json Parsed = json::parse(Info->get<std::string>(), nullptr, false);
    if (Parsed.is_object()) FSessionInfo = std::move(Parsed);
  }
  FClient = std::move(Client);
}

void TOrdexSession::Reconnect() {
  if (FClient) FClient->Close();
  FClient.reset();
  // The ids of the old connection's calls can never be answered on the new one.
  FPending.clear();
  Open();
}

void TOrdexSession::Logout() {
  // Answers still due are read and dropped before the client logs out.
  Drain();
  if (FClient) FClient->Logout();
  FClient.reset();
}

bool TOrdexSession::IsAdmin() const {
  const auto It = FSessionInfo.find("RoleID");
  if (It == FSessionInfo.end() || !It->is_string()) return false;
  const std::string Role = It->get<std::string>();
  // Only string roles count: "1" gives true, but a numeric 1 gives false.
  return Role == "-1" || Role == "1";
}

TCallResult TOrdexSession::Call(const std::string& Method, const json& Args, std::vector<std::string> Blobs) {
  Drain();  // answers of an abandoned pipeline must not be taken for this call's
  if (!FClient) throw EConnectionError("Not connected");
  return FClient->Call(kServerClass, Method, Args, std::move(Blobs));
}

void TOrdexSession::Send(const std::string& Method, const json& Args, std::span<const std::string_view> Blobs) {
  if (!FClient) throw EConnectionError("Not connected");
  FPending.push_back(FClient->Send(kServerClass, Method, Args, Blobs));
}

TCallResult TOrdexSession::Receive() {
  if (!FClient) throw EConnectionError("Not connected");
  if (FPending.empty()) throw EConnectionError("No answer is due");
  TReply R;
  try {
    R = FClient->Receive();
  } catch (const EConnectionError&) {
    FPending.clear();
    throw;
  }
  // Answers come back in the order the calls were sent, so the front id must match. After a
  // mismatch no later answer can be paired, so every pending id is dropped and the connection is
  // closed.
  if (R.Id != FPending.front()) {
    FPending.clear();
    FClient->Close();
    throw EConnectionError(R.Error.empty() ? "Answer to another call" : R.Error);
  }
  FPending.pop_front();
  // The id has already been popped, so a remote failure leaves the pipeline in step for the next
  // Receive.
  if (!R.Ok) throw ERemoteError(R.Error, R.Type, R.HttpStatus);
  return std::move(R.Result);
}

void TOrdexSession::Drain() noexcept {
  while (!FPending.empty()) {
    try {
      // On every path Receive either pops the front id or clears FPending, so this loop ends.
      Receive();
    } catch (const ERemoteError&) {
      // A later call of the abandoned pipeline failed as well: dropped with it.
    } catch (const std::exception&) {
      // Drain is noexcept. Any other fault drops what is due and closes the connection, and the
      // next Call then fails on the closed client.
      FPending.clear();
      if (FClient) FClient->Close();
    }
  }
}

std::string TOrdexSession::ReturnText(const TCallResult& R) {
  const auto It = R.Values.find("ReturnValue");
  if (It == R.Values.end() || It->is_null()) return {};
  return It->is_string() ? It->get<std::string>() : It->dump();
}

std::string TOrdexSession::ReturnStream(TCallResult&& R, const std::string& Method) {
  const auto It = R.Values.find("ReturnValue");
  if (It == R.Values.end() || It->is_null()) return {};
  // For example, {"$blob": 2} with three blobs returns the third one; a non-object value yields
  // end() and is rejected below.
  const auto Blob = It->is_object() ? It->find("$blob") : It->end();
  // The sign is tested before the unsigned read, so a negative index cannot wrap to a huge value.
  if (Blob == It->end() || !Blob->is_number_integer() || Blob->get<std::int64_t>() < 0 ||
      Blob->get<std::uint64_t>() >= R.Blobs.size())
    throw EConnectionError("Bad answer: " + Method + " returned no stream");
  return std::move(R.Blobs[Blob->get<std::size_t>()]);
}

std::string TOrdexSession::CallText(const std::string& Method, const json& Args, std::vector<std::string> Blobs) {
  return ReturnText(Call(Method, Args, std::move(Blobs)));
}

std::string TOrdexSession::CallStream(const std::string& Method, const json& Args) {
  return ReturnStream(Call(Method, Args), Method);
}

TRemoteDataset TOrdexSession::Dataset(const std::string& Method, const json& Args, const std::string& TableName) {
  return TRemoteDataset::FromStream(CallStream(Method, Args), TableName);
}

void TOrdexSession::Post(const std::string& Method, const std::vector<TRemoteDataset*>& DataSets) {
  std::vector<const TRemoteDataset*> Changed;
  for (const TRemoteDataset* D : DataSets)
    if (D && D->HasChanges()) Changed.push_back(D);
  if (Changed.empty()) return;
  try {
    // The change set travels as blob 0, and the single argument refers to it.
    Call(Method, json::array({json{{"$blob", 0}}}), {BuildChangeSet(Changed)});
  } catch (const ELoginError&) {
    throw;
  } catch (const ERemoteError& E) {
    // Only a message recognised as an apply report becomes EPostError. Either throw skips the
    // merge, so the datasets keep their changes.
    if (IsApplyErrorReport(E.what())) throw EPostError(E, ParseApplyErrors(E.what()));
    throw;
  }
  // Every non-null dataset is merged, including those that had no changes.
  for (TRemoteDataset* D : DataSets)
    if (D) D->MergeChangeLog();
}

}  // namespace ordex::client
