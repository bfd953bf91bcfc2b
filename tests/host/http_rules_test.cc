// Rules before the module: origin, content type, session cookie, and the module's table that
// says who may call what (the shipped one is checked end to end).

#include "host/webapi/http_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "host/hosting/module_table.h"
#include "host/webapi/refusals.h"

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

void Entry(KIVO::APIRequest*, KIVO::APIResponse*) {}

// Who may call a row is the row's audience; a row that names none is closed to all.
TEST(ModuleTableRules, EveryRowSaysWhoMayCallIt) {
  const APITableEntry table[] = {
      {"A", 1, "open", Entry, kAPIUsers, 0},
      {"A", 1, "admin", Entry, kAPIAdministrators, kAPISettingsChange},
      {"A", 1, "closed", Entry, kAPINobody, 0},
      {"A.B", 2, "open", Entry, kAPIUsers, kAPIListsCalendars},
      {nullptr, 0, nullptr, nullptr, kAPINobody, 0},
  };
  host::ModuleTable module;
  std::string error;
  ASSERT_TRUE(module.Adopt(table, "test", &error)) << error;
  // Method, whether an administrator and whether anybody else may call it.
  const std::tuple<const char*, bool, bool> cases[] = {
      {"open", true, true}, {"admin", true, false}, {"closed", false, false}};
  for (const auto& [method, admin, user] : cases) {
    const host::ModuleRow* row = nullptr;
    ASSERT_EQ(module.Find("A", 1, method, &row), host::Match::kFound) << method;
    EXPECT_EQ(host::MayCall(*row, true), admin) << method;
    EXPECT_EQ(host::MayCall(*row, false), user) << method;
  }
  const host::ModuleRow* row = nullptr;
  ASSERT_EQ(module.Find("A.B", 2, "open", &row), host::Match::kFound);
  EXPECT_TRUE(row->Has(kAPIListsCalendars));
  EXPECT_FALSE(row->Has(kAPISettingsChange));
  // Names that share a prefix, another version: never the neighbour's row.
  EXPECT_EQ(module.Find("A.B", 1, "open", &row), host::Match::kUnknownMethod);
  EXPECT_EQ(module.Find("A.", 1, "open", &row), host::Match::kUnknownApi);
  EXPECT_EQ(module.Find("A", 1, "ope", &row), host::Match::kUnknownMethod);
}

// A table with a row the host cannot judge loads nothing, not even the rows before it.
TEST(ModuleTableRules, MalformedTablesLoadNothing) {
  const APITableEntry good = {"A", 1, "m", Entry, kAPIUsers, 0};
  const APITableEntry end = {nullptr, 0, nullptr, nullptr, kAPINobody, 0};
  const APITableEntry bad[] = {
      {"A", 1, "n", Entry, 3, 0},  // an audience nobody knows
      {"A", 1, "n", Entry, -1, 0},
      {"A", 1, nullptr, Entry, kAPIUsers, 0},  // no method
      {"A", 1, "n", nullptr, kAPIUsers, 0},    // no entry function
  };
  for (const APITableEntry& row : bad) {
    const APITableEntry table[] = {good, row, end};
    host::ModuleTable module;
    std::string error;
    EXPECT_FALSE(module.Adopt(table, "test", &error)) << row.audience;
    EXPECT_NE(error.find("malformed"), std::string::npos) << error;
    EXPECT_TRUE(module.rows().empty());
  }
}

}  // namespace
