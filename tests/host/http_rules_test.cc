// The request rules the server applies before a request reaches the module:
// origins, content types, the session cookie, and what a non-administrator's
// create may touch.

#include "host/http_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <tuple>

#include "host/calendar_rules.h"
#include "host/refusals.h"
#include "tests/platform/temp_root.h"

namespace {

TEST(HttpRules, OriginMustBeTheSameHost) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"http://127.0.0.1:5000", "127.0.0.1:5000", true},
      {"http://NAS.example:5000", "nas.example:5000", true},
      {"http://nas.example", "nas.example:80", true},
      {"https://nas.example", "nas.example", true},
      {"http://nas.example:5000/", "nas.example:5000", true},
      {"http://[::1]:5000", "[::1]:5000", true},
      {"http://[::1]", "[::1]:80", true},
      {"http://nas.example:5001", "nas.example:5000", false},
      {"https://nas.example:5000", "nas.example", false},
      {"http://evil.example:5000", "nas.example:5000", false},
      {"http://nas.example.evil.example:5000", "nas.example:5000", false},
      {"http://nas.example:5000@evil.example", "nas.example:5000", false},
      {"null", "nas.example:5000", false},
      {"file://", "nas.example:5000", false},
      {"nas.example:5000", "nas.example:5000", false},
      {"http://", "", false},
      {"", "nas.example:5000", false},
  };
  for (const auto& [origin, host, same] : cases) {
    EXPECT_EQ(host::OriginMatchesHost(origin, host), same) << origin << " / " << host;
  }
}

TEST(HttpRules, ContentTypeMustBeJson) {
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {" application/json ;charset=UTF-8", true},
      {"", false},
      {"text/plain", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      {"application/json-patch+json", false},
      {"application/jsonx", false},
      {"text/plain; application/json", false},
  };
  for (const auto& [type, json] : cases) EXPECT_EQ(host::IsJsonContentType(type), json) << type;
}

// What the server answers from the headers alone. No Origin: not a cross-site
// browser request; the origin is judged before the content type.
TEST(HttpRules, HeaderRefusal) {
  const char* same = "http://127.0.0.1:5000";
  const char* other = "http://evil.example";
  const std::tuple<const char*, const char*, const char*, int> cases[] = {
      {"POST", nullptr, "application/json", 0},
      {"POST", same, "application/json", 0},
      {"DELETE", same, "application/json", 0},
      {"POST", other, "application/json", host::kCrossSite},
      {"GET", other, "", host::kCrossSite},
      {"POST", nullptr, "text/plain", host::kNotJsonContent},
      {"POST", nullptr, "", host::kNotJsonContent},
      {"DELETE", nullptr, "", host::kNotJsonContent},
      {"PUT", nullptr, "text/plain", host::kNotJsonContent},
      {"PATCH", nullptr, "text/plain", host::kNotJsonContent},
      {"GET", nullptr, "", 0},
      {"POST", other, "text/plain", host::kCrossSite},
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
  EXPECT_EQ(host::SessionTokenFromCookie(host::SessionCookie("abc")), "abc") << "set, read back";
}

// Shares public and homes; bob's home holds a link out to carol's home and
// one to his own folder; public holds a link to its team folder.
class CreateRuleTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    for (const char* dir :
         {"v/public/team", "v/homes/bob/cal", "v/homes/bobby", "v/homes/carol", "outside"}) {
      ASSERT_TRUE(std::filesystem::create_directories(Path(dir))) << dir;
    }
    ASSERT_EQ(symlink(Path("v/homes/carol").c_str(), Path("v/homes/bob/out").c_str()), 0);
    ASSERT_EQ(symlink("cal", Path("v/homes/bob/in").c_str()), 0);
    ASSERT_EQ(symlink(Path("v/public/team").c_str(), Path("v/public/link").c_str()), 0);
  }
};

TEST_F(CreateRuleTest, HomesCreatesStayInTheUsersHome) {
  const std::string home = Path("v/homes/bob");
  const std::tuple<const char*, std::string, bool> cases[] = {
      {"homes", home, true},
      {"homes", home + "/cal", true},
      {"HOME", home + "/in", true},
      {"homes", home + "/out", false},          // link to another home
      {"Homes", home + "/../carol", false},     // dot-dot out of it
      {"homes", Path("v/homes/bobby"), false},  // a name that merely starts alike
      {"homes", Path("v/homes"), false},
      {"homes", home + "/missing", false},      // cannot be resolved
      {"public", Path("v/homes/carol"), true},  // made with the user's rights
  };
  Json::Value params;
  for (const auto& [share, fullpath, allowed] : cases) {
    params["share"] = share;
    params["fullpath"] = fullpath;
    EXPECT_EQ(host::HomeCreateAllowed(params, home), allowed) << share << " " << fullpath;
  }
  params["share"] = "homes";
  params["fullpath"] = home;
  EXPECT_FALSE(host::HomeCreateAllowed(params, "")) << "a user without a home";
}

TEST_F(CreateRuleTest, EntryMustNameTheFolderMade) {
  Write("etc/kivo/shares.json",
        R"({"public": ")" + Path("v/public") + R"(", "homes": ")" + Path("v/homes") + "\"}");
  Write("etc/passwd", "bob:x:1025:100::" + Path("v/homes/bob") + ":/bin/sh\n");
  // share, destination, fullpath, allowed.
  const std::tuple<const char*, const char*, const char*, bool> cases[] = {
      {"public", "public", "v/public", true},
      {"public", "public/team", "v/public/team", true},
      {"public", "public/team", "v/public/link", true},  // same folder by a link
      {"public", "xy/team", "v/public/team", true},      // its first step is not read
      {"public", "x/team", "v/public/team", false},      // as long as the share's name
      {"public", "public/", "v/public", true},           // doubled slash
      {"home", "home/cal", "v/homes/bob/cal", true},     // the home alias
      {"homes", "bob/cal", "v/homes/bob/cal", true},     // "homes/" prefixed
      {"homes", "homes/bob", "v/homes/bob", true},
      {"public", "public/../../../outside", "v/public", false},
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
  // Malformed requests are left to the module.
  p["calendarname"] = 7;
  EXPECT_TRUE(host::CreateEntryMatchesFolder(p, "bob"));
  EXPECT_TRUE(host::CreateEntryMatchesFolder(Json::Value(Json::objectValue), "bob"));
}

}  // namespace
