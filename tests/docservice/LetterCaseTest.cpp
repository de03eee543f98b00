// Identifiers and logins that differ only in letter case are different
// things on every engine: folder, file, version and role ids, the logins of
// rights rows and the login itself.
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "common/qxBase.h"
#include "docservice/uOrdexInfo.h"
#include "tests/docservice/DocFixture.h"

namespace ordex::test {
namespace {

// The fixture adds nothing of its own, and ORDEX_DOC_INSTANTIATE runs each test below once per
// store kind.
class LetterCaseTest : public DocFixture {};
ORDEX_DOC_INSTANTIATE(LetterCaseTest);

TEST_P(LetterCaseTest, IdsAndLoginsDifferingOnlyInLetterCaseAreDifferentThings) {
  const TRightFlags See{.rtree = 1, .rfile = 1};
  struct TCase {
    const char* What;
    std::function<void()> Check;
  };
  // The cases run in this order against one shared store, so each may depend on the earlier ones.
  // For example, "file ids" files into folders "a" and "A", and "version ids" hangs versions on f1
  // and F1. Reordering or dropping a case breaks the ones after it.
  const std::vector<TCase> Cases = {
      {"folder ids",
       [&] {
         AddFolder("a", "", "lower");
         AddFolder("A", "", "upper");
         EXPECT_EQ(Srv().GetParentTreeInfo("a").Name, "lower");
         EXPECT_EQ(Srv().GetParentTreeInfo("A").Name, "upper");
       }},
      {"file ids",
       [&] {
         AddFile("f1", "a", "low", "txt", "u2");
         AddFile("F1", "A", "up", "txt", "U2");
         EXPECT_EQ(Srv().GetTreeID("f1"), "a");
         EXPECT_EQ(Srv().GetTreeID("F1"), "A");
       }},
      {"version ids",
       [&] {
         // Two versions whose ids and file ids differ only in case. GetHistory("F1") must return
         // H1 alone, and h1 must still point at f1.
         Exec("INSERT INTO oxHistory (histid, fileid, md5_file) VALUES ('h1', 'f1', 'x')");
         Exec("INSERT INTO oxHistory (histid, fileid, md5_file) VALUES ('H1', 'F1', 'y')");
         SetSess("admin", "1");
         EXPECT_EQ(Column(Table(ReadStream(Srv().GetHistory("F1")), "iqHistory"), "histid"),
                   std::vector<std::string>{"H1"});
         EXPECT_EQ(Scalar("SELECT fileid FROM oxHistory WHERE histid='h1'"), "f1");
       }},
      {"role ids in rights rows",
       [&] {
         // The row grants rights to role "r" only, so a session with role "R" must see nothing.
         AddRight("a", std::nullopt, "r", See);
         SetSess("nobody", "R");
         EXPECT_FALSE(Srv().GetTreeRights("a").RTree);
         SetSess("nobody", "r");
         EXPECT_TRUE(Srv().GetTreeRights("a").RTree);
       }},
      {"logins in rights rows",
       [&] {
         // A login row with no role: login "U2" under role "none" must not match the row written
         // for "u2".
         AddRight("A", "u2", std::nullopt, See);
         SetSess("U2", "none");
         EXPECT_FALSE(Srv().GetTreeRights("A").RTree);
         SetSess("u2", "none");
         EXPECT_TRUE(Srv().GetTreeRights("A").RTree);
       }},
      {"logins at login",
       [&] {
         SeedUser("u2", "pw-of-u2", "r", "Lower role");
         SeedUser("U2", "pw-of-U2", "R", "Upper role");
         // Each password works only with the login of its own case, and the role id and name come
         // from that user's row.
         EXPECT_FALSE(LoginAs("U2", "pw-of-u2"));
         EXPECT_FALSE(LoginAs("u2", "pw-of-U2"));
         ASSERT_TRUE(LoginAs("U2", "pw-of-U2"));
         EXPECT_EQ(Srv().Sess.RoleID, "R");
         EXPECT_EQ(Srv().Sess.RoleName, "Upper role");
         ASSERT_TRUE(LoginAs("u2", "pw-of-u2"));
         EXPECT_EQ(Srv().Sess.RoleID, "r");
       }},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    // Catching here reports a thrown case under its name, and the loop goes on to the remaining
    // cases.
    try {
      C.Check();
    } catch (const std::exception& E) {
      ADD_FAILURE() << C.What << ": " << E.what();
    }
  }
}

}  // namespace
}  // namespace ordex::test
