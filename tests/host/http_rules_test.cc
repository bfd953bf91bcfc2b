// Rules before the module: origin, content type, session cookie, and the module's table with its
// descriptor that says who may call what (the shipped pair: module_table_test.cc).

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

const APITableEntry kRows[] = {
    {"A", 1, "open", Entry},   {"A", 1, "admin", Entry},       {"A", 1, "closed", Entry},
    {"A.B", 2, "open", Entry}, {nullptr, 0, nullptr, nullptr},
};

// Who may call a row is its module's descriptor's to say; a row it does not name is closed to all,
// and a method it names that the table lacks changes nothing else.
TEST(ModuleTableRules, TheDescriptorSaysWhoMayCallEachRow) {
  host::ModuleTable module;
  std::string error;
  ASSERT_TRUE(module.Adopt(kRows, "test", &error)) << error;
  ASSERT_TRUE(module.Describe(R"({
    "A": {"1": {"open": "user", "admin": {"who": "admin"}, "gone": "user"}, "3": {"open": "user"}},
    "A.B": {"2": {"open": {"who": "user", "lists_calendars": true}}},
    "Z": {"1": {"open": "user"}}
  })",
                              "test"));
  // Method, whether an administrator and whether anybody else may call it.
  const std::tuple<const char*, bool, bool> cases[] = {
      {"open", true, true}, {"admin", true, false}, {"closed", false, false}};
  for (const auto& [method, admin, user] : cases) {
    const host::ModuleRow* row = nullptr;
    ASSERT_EQ(module.Find("A", 1, method, &row), host::Match::kFound) << method;
    EXPECT_EQ(host::MayCall(*row, true), admin) << method;
    EXPECT_EQ(host::MayCall(*row, false), user) << method;
    EXPECT_FALSE(row->Has(host::kAPIListsCalendars)) << method;
  }
  const host::ModuleRow* row = nullptr;
  ASSERT_EQ(module.Find("A.B", 2, "open", &row), host::Match::kFound);
  EXPECT_TRUE(row->Has(host::kAPIListsCalendars));
  EXPECT_TRUE(host::MayCall(*row, false));
  // Names that share a prefix, another version: never the neighbour's row.
  EXPECT_EQ(module.Find("A.B", 1, "open", &row), host::Match::kUnknownMethod);
  EXPECT_EQ(module.Find("A.", 1, "open", &row), host::Match::kUnknownApi);
  EXPECT_EQ(module.Find("A", 1, "ope", &row), host::Match::kUnknownMethod);
  EXPECT_EQ(module.Find("A", 3, "open", &row), host::Match::kUnknownMethod);
}

// A descriptor the host cannot read whole grants nothing, not even the entries before the fault,
// and leaves nothing of an earlier one behind.
TEST(ModuleTableRules, AMalformedDescriptorClosesEveryRow) {
  const char* const bad[] = {
      "",
      "[]",
      R"({"A": {"1": {"open": "user"}}} x)",
      R"({"A": {"1": {"open": "user"}}, "A.B": []})",
      R"({"A": {"1": {"open": "user"}, "one": {"admin": "admin"}}})",
      R"({"A": {"1": {"open": "user", "admin": "root"}}})",
      R"({"A": {"1": {"open": "user", "admin": {"lists_calendars": true}}}})",
      R"({"A": {"1": {"open": "user", "admin": {"who": "admin", "list_calendars": true}}}})",
      R"({"A": {"1": {"open": "user", "admin": {"who": "admin", "lists_calendars": "yes"}}}})",
      R"({"A": {"1": {"open": "user", "admin": {"who": ["admin"]}}}})",
      R"({"A": {"1": {"open": "user", "admin": 1}}})",
  };
  for (const char* text : bad) {
    host::ModuleTable module;
    std::string error;
    ASSERT_TRUE(module.Adopt(kRows, "test", &error)) << error;
    ASSERT_TRUE(module.Describe(R"({"A": {"1": {"open": "user", "admin": "admin"}}})", "test"));
    EXPECT_FALSE(module.Describe(text, "test")) << text;
    for (const host::ModuleRow& row : module.rows()) {
      EXPECT_EQ(row.audience, host::kAPINobody) << text << " " << row.method;
      EXPECT_FALSE(host::MayCall(row, true)) << text << " " << row.method;
    }
  }
}

// A table with a row the host cannot run loads nothing, not even the rows before it.
TEST(ModuleTableRules, MalformedTablesLoadNothing) {
  const APITableEntry good = {"A", 1, "m", Entry};
  const APITableEntry end = {nullptr, 0, nullptr, nullptr};
  const APITableEntry bad[] = {
      {"A", 1, nullptr, Entry},  // no method
      {"A", 1, "n", nullptr},    // no entry function
  };
  for (const APITableEntry& row : bad) {
    const APITableEntry table[] = {good, row, end};
    host::ModuleTable module;
    std::string error;
    EXPECT_FALSE(module.Adopt(table, "test", &error));
    EXPECT_NE(error.find("malformed"), std::string::npos) << error;
    EXPECT_TRUE(module.rows().empty());
  }
}

}  // namespace
