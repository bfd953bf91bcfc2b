// Rules before the module: origin, content type, session cookie, a non-administrator's create,
// and permission descriptors that must not load (the shipped one is checked end to end).

#include "host/webapi/http_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <tuple>

#include "host/webapi/calendar_rules.h"
#include "host/webapi/permissions.h"
#include "host/webapi/refusals.h"
#include "tests/platform/temp_root.h"

namespace {

TEST(HttpRules, OriginMustBeTheSameHost) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"http://127.0.0.1:5000", "127.0.0.1:5000", true},
      {"http://NAS.example:5000", "nas.example:5000", true},
      {"http://nas.example", "nas.example:80", true},
      {"http://[::1]:5000", "[::1]:5000", true},
      {"http://[::1]", "[::1]:80", true},
      {"http://nas.example:5001", "nas.example:5000", false},
      {"https://nas.example:5000", "nas.example", false},
      {"http://evil.example:5000", "nas.example:5000", false},
      {"http://nas.example.evil.example:5000", "nas.example:5000", false},
      {"http://nas.example:5000@evil.example", "nas.example:5000", false},
      {"null", "nas.example:5000", false},
      {"nas.example:5000", "nas.example:5000", false},
      {"http://", "", false},
  };
  for (const auto& [origin, host, same] : cases) {
    EXPECT_EQ(host::OriginMatchesHost(origin, host), same) << origin << " / " << host;
  }
}

// The answer from the headers alone: no Origin is no cross-site request; origin judged first.
TEST(HttpRules, HeaderRefusal) {
  const char* same = "http://127.0.0.1:5000";
  const char* other = "http://evil.example";
  const std::tuple<const char*, const char*, const char*, int> cases[] = {
      {"POST", nullptr, "application/json", 0},
      {"POST", same, "application/json; charset=utf-8", 0},
      {"POST", nullptr, "Application/JSON", 0},
      {"POST", nullptr, " application/json ;charset=UTF-8", 0},
      {"GET", other, "", host::kCrossSite},
      {"POST", other, "text/plain", host::kCrossSite},
      {"POST", nullptr, "text/plain", host::kNotJsonContent},
      {"POST", nullptr, "application/jsonx", host::kNotJsonContent},
      {"POST", nullptr, "text/plain; application/json", host::kNotJsonContent},
      {"DELETE", nullptr, "", host::kNotJsonContent},
      {"PUT", nullptr, "text/plain", host::kNotJsonContent},
      {"PATCH", nullptr, "text/plain", host::kNotJsonContent},
      {"GET", nullptr, "", 0},
  };
  for (const auto& [method, origin, type, refusal] : cases) {
    const std::string sent = origin ? origin : "";
    EXPECT_EQ(host::HeaderRefusal(method, origin ? &sent : nullptr, "127.0.0.1:5000", type),
              refusal)
        << method << " " << sent << " " << type;
  }
}

TEST(HttpRules, SessionTokenComesOnlyFromOurCookie) {
  const std::pair<const char*, const char*> cases[] = {
      {"kivo_session=abc", "abc"},
      {"a=1; kivo_session=abc; b=2", "abc"},
      {"a=1;kivo_session=abc", "abc"},
      {"xkivo_session=abc", ""},
      {"kivo_sessionx=abc", ""},
      {"kivo_session=", ""},
      {"", ""},
  };
  for (const auto& [header, token] : cases) {
    EXPECT_EQ(host::SessionTokenFromCookie(header), token) << header;
  }
}

// Shares public and homes, with links in both; links out and dot-dot paths are refused.
class CreateRuleTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    for (const char* dir : {"v/public/team", "v/homes/bob/cal", "v/homes/bobby", "v/homes/carol"}) {
      ASSERT_TRUE(std::filesystem::create_directories(Path(dir))) << dir;
    }
    ASSERT_EQ(symlink("cal", Path("v/homes/bob/in").c_str()), 0);
    ASSERT_EQ(symlink(Path("v/public/team").c_str(), Path("v/public/link").c_str()), 0);
  }
};

// The home is bob's folder in the homes share; his account's home field plays no part.
TEST_F(CreateRuleTest, HomesCreatesStayInTheUsersHome) {
  Write("etc/kivo/shares.json", R"({"homes": ")" + Path("v/homes") + "\"}");
  Write("etc/passwd", "bob:x:1025:100::/nonexistent:/bin/sh\n");
  const std::string home = Path("v/homes/bob");
  const std::tuple<const char*, std::string, bool> cases[] = {
      {"HOME", home + "/in", true},
      {"homes", Path("v/homes/bobby"), false},  // a name that merely starts alike
      {"homes", home + "/missing", false},      // cannot be resolved
      {"public", Path("v/homes/carol"), true},  // made with the user's rights
      {"homes", home, true},
  };
  Json::Value params;
  for (const auto& [share, fullpath, allowed] : cases) {
    params["share"] = share;
    params["fullpath"] = fullpath;
    EXPECT_EQ(host::HomeCreateAllowed(params, "bob"), allowed) << share << " " << fullpath;
  }
  // The last case again, for names whose folder is none of their own.
  for (const char* user : {"", "dave", "..", "bob/..", "."}) {
    EXPECT_FALSE(host::HomeCreateAllowed(params, user)) << user;
  }
  Write("etc/kivo/shares.json", "{}");
  EXPECT_FALSE(host::HomeCreateAllowed(params, "bob")) << "no homes share";
}

TEST_F(CreateRuleTest, EntryMustNameTheFolderMade) {
  Write("etc/kivo/shares.json",
        R"({"public": ")" + Path("v/public") + R"(", "homes": ")" + Path("v/homes") + "\"}");
  Write("etc/passwd", "bob:x:1025:100::" + Path("v/homes/bob") + ":/bin/sh\n");
  // share, destination, fullpath, allowed.
  const std::tuple<const char*, const char*, const char*, bool> cases[] = {
      {"public", "public/team", "v/public/team", true},
      {"public", "public/team", "v/public/link", true},  // same folder by a link
      {"public", "xy/team", "v/public/team", true},      // its first step is not read
      {"public", "x/team", "v/public/team", false},      // as long as the share's name
      {"public", "public/", "v/public", true},           // doubled slash
      {"home", "home/cal", "v/homes/bob/cal", true},     // the home alias
      {"homes", "bob/cal", "v/homes/bob/cal", true},     // "homes/" prefixed
      {"homes", "homes/bob", "v/homes/bob", true},
      {"homes", "homes/carol", "v/homes/bob", false},  // another user's folder
      {"home", "home/cal", "v/homes/carol", false},
      {"public", "public/team", "v/public", false},
      {"public", "public", "v/public/team", false},
      {"nosuch", "nosuch", "v/public", false},          // unknown share
      {"public", "public/missing", "v/public", false},  // names nothing real
  };
  Json::Value p;
  p["calendarname"] = "Cal";
  for (const auto& [share, destination, fullpath, allowed] : cases) {
    p["share"] = share;
    p["destination"] = destination;
    p["fullpath"] = Path(fullpath);
    EXPECT_EQ(host::CreateEntryMatchesFolder(p, "bob"), allowed)
        << share << " " << destination << " at " << fullpath;
  }
  p["calendarname"] = 7;
  EXPECT_TRUE(host::CreateEntryMatchesFolder(p, "bob")) << "malformed: left to the module";
}

// Version keys are decimal; a failed load grants nothing, not even what came before the fault.
TEST(PermissionDescriptor, MalformedDescriptorsGrantNothing) {
  const char* const texts[] = {"",
                               R"(["A"])",
                               R"({"A": ["1"]})",
                               R"({"A": {"one": {"m": "user"}}})",
                               R"({"A": {"1.0": {"m": "user"}}})",
                               R"({"A": {"1": "user"}})",
                               R"({"A": {"1": {"m": "root"}}})",
                               R"({"A": {"1": {"m": "Admin"}}})",
                               R"({"A": {"1": {"m": 1}}})",
                               R"({"A": {"1": {"a": "user", "b": "everyone"}}})"};
  host::Permissions permissions;
  std::string error;
  for (const char* text : texts) {
    ASSERT_TRUE(permissions.Parse(R"({"A": {"2": {"m": "user"}, "01": {"n": "admin"}}})", &error))
        << error;
    EXPECT_EQ(permissions.Lookup("A", 2, "m"), host::Audience::kUser);
    EXPECT_EQ(permissions.Lookup("A", 1, "n"), host::Audience::kAdmin);
    EXPECT_EQ(permissions.Lookup("A", 1, "m"), host::Audience::kNobody);
    error.clear();
    EXPECT_FALSE(permissions.Parse(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(permissions.Lookup("A", 1, "a"), host::Audience::kNobody) << text;
    EXPECT_EQ(permissions.Lookup("A", 2, "m"), host::Audience::kNobody) << text;
  }
  EXPECT_FALSE(permissions.Load("/nonexistent/KIVO.Core.FileServ.WebDAV.lib", &error));
  EXPECT_NE(error.find("/nonexistent/KIVO.Core.FileServ.WebDAV.lib"), std::string::npos) << error;
}

}  // namespace
