// The request rules the server applies before a request reaches the module:
// origins, content types, the session cookie and home-folder creates.

#include "host/http_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host/refusals.h"
#include "tests/platform/temp_root.h"

namespace {

TEST(OriginRule, SameHostOnly) {
  const struct {
    const char* origin;
    const char* host;
    bool same;
  } cases[] = {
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
  for (const auto& c : cases) {
    EXPECT_EQ(host::OriginMatchesHost(c.origin, c.host), c.same) << c.origin << " / " << c.host;
  }
}

TEST(ContentTypeRule, OnlyJson) {
  const struct {
    const char* type;
    bool json;
  } cases[] = {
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
  for (const auto& c : cases) EXPECT_EQ(host::IsJsonContentType(c.type), c.json) << c.type;
}

// What the server answers from the headers alone.
TEST(HeaderRefusal, OriginAndContentType) {
  const std::string same = "http://127.0.0.1:5000";
  const std::string other = "http://evil.example";
  const std::string host = "127.0.0.1:5000";
  const struct {
    const char* method;
    const std::string* origin;
    const char* content_type;
    int refusal;
  } cases[] = {
      {"POST", nullptr, "application/json", 0},  // no Origin: not a cross-site browser request
      {"POST", &same, "application/json", 0},
      {"DELETE", &same, "application/json", 0},
      {"POST", &other, "application/json", host::kCrossSite},
      {"GET", &other, "", host::kCrossSite},
      {"POST", nullptr, "text/plain", host::kNotJsonContent},  // a form a browser may send
      {"POST", nullptr, "", host::kNotJsonContent},
      {"DELETE", nullptr, "", host::kNotJsonContent},
      {"PUT", nullptr, "text/plain", host::kNotJsonContent},
      {"PATCH", nullptr, "text/plain", host::kNotJsonContent},
      {"GET", nullptr, "", 0},
      {"POST", &other, "text/plain", host::kCrossSite},  // the origin is judged first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::HeaderRefusal(c.method, c.origin, host, c.content_type), c.refusal)
        << c.method << " " << (c.origin ? *c.origin : "(no origin)") << " " << c.content_type;
  }
}

TEST(SessionCookie, TokenComesOnlyFromOurCookie) {
  const struct {
    const char* header;
    const char* token;
  } cases[] = {
      {"kivo_session=abc", "abc"},
      {"a=1; kivo_session=abc; b=2", "abc"},
      {"a=1;kivo_session=abc", "abc"},
      {"xkivo_session=abc", ""},
      {"kivo_sessionx=abc", ""},
      {"kivo_session=", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::SessionTokenFromCookie(c.header), c.token) << c.header;
  }
  const std::string cookie = host::SessionCookie("abc");
  EXPECT_EQ(host::SessionTokenFromCookie(cookie), "abc") << "what we set, we read back";
  for (const char* attribute : {"HttpOnly", "SameSite=Strict", "Path=/"}) {
    EXPECT_NE(cookie.find(attribute), std::string::npos) << attribute;
    EXPECT_NE(host::ExpiredSessionCookie().find(attribute), std::string::npos) << attribute;
  }
  EXPECT_NE(host::ExpiredSessionCookie().find("Max-Age=0"), std::string::npos);
}

// Folders of a temporary root: homes/bob, homes/carol, and links inside
// bob's home that lead out of it.
class HomeCreateTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    for (const char* dir :
         {"/homes", "/homes/bob", "/homes/bob/cal", "/homes/bobby", "/homes/carol", "/public"}) {
      ASSERT_EQ(mkdir((root_ + dir).c_str(), 0755), 0) << dir;
    }
    ASSERT_EQ(symlink((root_ + "/homes/carol").c_str(), (root_ + "/homes/bob/out").c_str()), 0);
    ASSERT_EQ(symlink("cal", (root_ + "/homes/bob/in").c_str()), 0);
  }

  Json::Value Params(const char* share, const std::string& fullpath) {
    Json::Value p;
    p["share"] = share;
    p["fullpath"] = fullpath;
    return p;
  }
};

TEST_F(HomeCreateTest, HomesCreatesStayInTheUsersHome) {
  const std::string home = root_ + "/homes/bob";
  const struct {
    const char* share;
    std::string fullpath;
    bool allowed;
  } cases[] = {
      {"homes", home, true},
      {"homes", home + "/cal", true},
      {"HOME", home + "/in", true},
      {"homes", home + "/out", false},           // link to another home
      {"Homes", home + "/../carol", false},      // dot-dot out of it
      {"homes", root_ + "/homes/bobby", false},  // a name that merely starts alike
      {"homes", root_ + "/homes", false},
      {"homes", home + "/missing", false},       // cannot be resolved
      {"public", root_ + "/homes/carol", true},  // made with the user's rights
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::HomeCreateAllowed(Params(c.share, c.fullpath), home), c.allowed)
        << c.share << " " << c.fullpath;
  }
  EXPECT_FALSE(host::HomeCreateAllowed(Params("homes", home), "")) << "a user without a home";
}

}  // namespace
