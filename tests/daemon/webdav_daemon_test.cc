// The WebDAV daemon end to end: settings changed through the module (via
// `kivo-webapi call`), a real Apache answering WebDAV clients (curl, litmus)
// on free loopback ports, and what it leaves in the root. Every test stops
// the daemons of its root in TearDown, also when it fails.

#include <arpa/inet.h>
#include <crypt.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kAlicePassword[] = "alice-secret";

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  // Any address, as the settings' port check binds: a port free on loopback
  // alone may still be held on another address.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t size = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// A connection to the loopback `port`; -1 when refused.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return -1;
}

bool Listening(int port) {
  const int fd = Connect(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// The status of one request sent straight from this process: no client
// program starts between a setting's return and the request.
int RawStatus(int port, const std::string& request) {
  const int fd = Connect(port);
  if (fd < 0) return 0;
  std::string answer;
  if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n;
    while (answer.size() < 64 && (n = read(fd, buffer, sizeof buffer)) > 0)
      answer.append(buffer, n);
  }
  close(fd);
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? atoi(answer.c_str() + 9) : 0;
}

// Processes that name something under `root`.
int ProcessesOf(const std::string& root) { return static_cast<int>(ProcessesUnder(root).size()); }

struct Answer {
  int status = 0;
  std::string body;
};

class WebDAVDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KIVO_DAEMONS", "on", 1);
    setenv("KIVO_WEBDAV_ADDRESS", "127.0.0.1", 1);
    ASSERT_TRUE(root_.ok()) << root_.init_result().err;
    ASSERT_TRUE(root_.AddUser("alice"));
    SetPassword("alice", kAlicePassword);
    http_port_ = FreePort();
    https_port_ = FreePort();
    ASSERT_NE(http_port_, https_port_);
  }

  // Whatever happened, no daemon of this root outlives the test.
  void TearDown() override {
    root_.WebApi({"services", "--stop-all"});
    std::ifstream pid_file(root_.Path("/var/run/kivo/webdav-httpd.pid"));
    pid_t pid = 0;
    if (pid_file >> pid && pid > 0) {
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      std::string args((std::istreambuf_iterator<char>(cmdline)), {});
      if (args.find(root_.path()) != std::string::npos) {
        ADD_FAILURE() << "the daemon survived --stop-all";
        kill(pid, SIGKILL);
      }
    }
  }

  Result Set(const std::string& params) { return root_.Call(kWebDAV, "set", params); }

  // A cheap hash of the same crypt(3) family keeps the suite fast; the
  // daemon treats it like the yescrypt hashes `passwd` makes.
  void SetPassword(const std::string& name, const std::string& password) {
    struct crypt_data data = {};
    const std::string hash = crypt_r(password.c_str(), "$5$rounds=1000$kivotest", &data);
    std::string shadow;
    for (const std::string& line : ReadLines(root_.Path("/etc/shadow"))) {
      shadow += line.rfind(name + ":", 0) == 0 ? name + ":" + hash + ":0:0:99999:7:::" : line;
      shadow += "\n";
    }
    ASSERT_TRUE(WriteFile(root_.Path("/etc/shadow"), shadow));
  }

  // Accounts besides alice, each with the password "<name>-secret".
  void AddUsers(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      if (name != "admin") {
        ASSERT_TRUE(root_.AddUser(name));
      }
      SetPassword(name, name + "-secret");
    }
  }

  // An account made as a storage server's administrator would with the
  // system's tools, not through kivo-webapi: its lines in etc/passwd and
  // etc/shadow (password "<name>-secret") and a 0700 home.
  void AddAccountByHand(const std::string& name, uid_t uid, gid_t gid) {
    const std::string home = root_.Path("/volume1/homes/" + name);
    ASSERT_TRUE(WriteFile(root_.Path("/etc/passwd"),
                          Read(root_.Path("/etc/passwd")) + name + ":x:" + std::to_string(uid) +
                              ":" + std::to_string(gid) + "::" + home + ":/usr/sbin/nologin\n"));
    ASSERT_TRUE(WriteFile(root_.Path("/etc/shadow"),
                          Read(root_.Path("/etc/shadow")) + name + ":!:0:0:99999:7:::\n"));
    SetPassword(name, name + "-secret");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
  }

  uid_t UidOf(const std::string& name) const {
    for (const std::string& line : ReadLines(root_.Path("/etc/passwd"))) {
      if (line.rfind(name + ":x:", 0) == 0) return atoi(line.c_str() + name.size() + 3);
    }
    return 0;
  }

  void EnableHttp(int port) {
    const Result r = Set(R"({"enable_http": true, "http_port_num": )" + std::to_string(port) +
                         R"(, "enable_https": false})");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // curl against the daemon; `user` "" sends no credentials.
  Answer Curl(const std::string& method, const std::string& path, const std::string& user,
              const std::vector<std::string>& extra = {}, int port = 0,
              const std::string& scheme = "http") const {
    std::vector<std::string> argv = {
        "/usr/bin/curl", "-s", "-k", "--max-time", "10", "-X", method, "-o", "-", "-w",
        "\n%{http_code}"};
    if (!user.empty()) {
      argv.push_back("-u");
      argv.push_back(user);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(scheme + "://127.0.0.1:" + std::to_string(port ? port : http_port_) + path);
    const Result r = e2e::Run(argv, root_.path());
    Answer answer;
    const size_t last = r.out.rfind('\n');
    if (last == std::string::npos) return answer;
    answer.status = atoi(r.out.c_str() + last + 1);
    answer.body = r.out.substr(0, last);
    return answer;
  }

  std::string Alice() const { return std::string("alice:") + kAlicePassword; }

  TestRoot root_;
  int http_port_ = 0, https_port_ = 0;
};

TEST_F(WebDAVDaemonTest, SharesServedWithTheUsersIdentity) {
  EnableHttp(http_port_);
  const std::vector<std::string> depth1 = {"-H", "Depth: 1"};
  EXPECT_EQ(Curl("PROPFIND", "/", "", depth1).status, 401);
  EXPECT_EQ(Curl("PROPFIND", "/", "alice:wrong", depth1).status, 401);
  EXPECT_EQ(Curl("PROPFIND", "/", "mallory:" + std::string(kAlicePassword), depth1).status, 401);
  const Answer listing = Curl("PROPFIND", "/", Alice(), depth1);
  EXPECT_EQ(listing.status, 207);
  EXPECT_THAT(listing.body, HasSubstr("<D:href>/homes/</D:href>"));
  EXPECT_THAT(listing.body, HasSubstr("<D:href>/public/</D:href>"));

  const std::string home = root_.Path("/volume1/homes/alice");
  const struct {
    const char* method;
    const char* path;
    std::vector<std::string> extra;
    int status;
  } steps[] = {
      {"PUT", "/homes/alice/a.txt", {"--data-binary", "hello"}, 201},
      {"GET", "/homes/alice/a.txt", {}, 200},
      {"MKCOL", "/homes/alice/dir", {}, 201},
      {"MOVE",
       "/homes/alice/a.txt",
       {"-H", "Destination: http://127.0.0.1/homes/alice/dir/b.txt"},
       201},
      {"PROPFIND", "/homes/alice/dir/", {"-H", "Depth: 1"}, 207},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(Curl(step.method, step.path, Alice(), step.extra).status, step.status)
        << step.method << " " << step.path;
  }
  EXPECT_EQ(Curl("GET", "/homes/alice/dir/b.txt", Alice()).body, "hello");
  const struct stat put = StatOf(home + "/dir/b.txt");
  EXPECT_EQ(put.st_uid, StatOf(home).st_uid) << "the file belongs to the user who put it";
  EXPECT_EQ(StatOf(home + "/dir").st_uid, StatOf(home).st_uid);
  EXPECT_EQ(Curl("DELETE", "/homes/alice/dir", Alice()).status, 204);
  EXPECT_FALSE(Exists(home + "/dir"));

  // Folders the user may not write: refused with 403, nothing written.
  EXPECT_EQ(Curl("PUT", "/x.txt", Alice(), {"--data-binary", "x"}).status, 403);
  EXPECT_EQ(Curl("PUT", "/homes/admin/x.txt", Alice(), {"--data-binary", "x"}).status, 403);
  EXPECT_EQ(Curl("MKCOL", "/homes/d", Alice()).status, 403);
  EXPECT_FALSE(Exists(root_.Path("/volume1/homes/admin/x.txt")));
  EXPECT_FALSE(Exists(root_.Path("/volume1/homes/d")));
  // Credentials that two layers could read differently never lend alice's
  // identity: a tab after "Basic" fails the claim (the request runs as
  // nobody), a claim of one name with another's password fails the check.
  const std::string token = "YWxpY2U6YWxpY2Utc2VjcmV0";  // alice:alice-secret
  EXPECT_THAT(Curl("PUT", "/homes/alice/tab.txt", "",
                   {"-H", "Authorization: Basic\t" + token, "--data-binary", "x"})
                  .status,
              401);
  EXPECT_FALSE(Exists(home + "/tab.txt"));
  EXPECT_EQ(Curl("PUT", "/homes/alice/b.txt", "admin:" + std::string(kAlicePassword),
                 {"--data-binary", "x"})
                .status,
            401);
  EXPECT_FALSE(Exists(home + "/b.txt"));
  // The guest account serves anonymous requests only: no web API login.
  EXPECT_EQ(root_.WebApi({"passwd", "guest"}, "x\n").status, 1);
}

TEST_F(WebDAVDaemonTest, AnonymousAndDepthInfinitySwitchesTakeEffect) {
  EnableHttp(http_port_);
  const std::vector<std::string> infinite = {"-H", "Depth: infinity"};
  EXPECT_EQ(Curl("PROPFIND", "/public/", Alice(), infinite).status, 403);
  ASSERT_EQ(
      Set(R"({"enable_http": true, "enable_https": false, "depth_infinity_enable": true})").status,
      0);
  EXPECT_EQ(Curl("PROPFIND", "/public/", Alice(), infinite).status, 207);

  EXPECT_EQ(Curl("PROPFIND", "/public/", "", {"-H", "Depth: 1"}).status, 401);
  ASSERT_EQ(
      Set(R"({"enable_http": true, "enable_https": false, "anonymouslogin_enable": true})").status,
      0);
  EXPECT_EQ(Curl("PROPFIND", "/public/", "", {"-H", "Depth: 1"}).status, 207);
  // The request above turned depth infinity off again (absent reads as false).
  EXPECT_EQ(Curl("PROPFIND", "/public/", "", infinite).status, 403);
  // Anonymous requests run as guest and only read, even where every
  // account writes; homes stay closed.
  EXPECT_EQ(Curl("PUT", "/public/anon.txt", "", {"--data-binary", "x"}).status, 403);
  EXPECT_EQ(Curl("MKCOL", "/public/anon", "").status, 403);
  EXPECT_EQ(Curl("PROPFIND", "/homes/alice/", "", {"-H", "Depth: 1"}).status, 403);
  EXPECT_FALSE(Exists(root_.Path("/volume1/public/anon")));
  EXPECT_FALSE(Exists(root_.Path("/volume1/public/anon.txt")));
}

// A reload is signalled, and Apache's children keep the old configuration
// until it has read the new one: the set must not return before that.
TEST_F(WebDAVDaemonTest, ASetIsInForceForTheFirstRequestAfterIt) {
  EnableHttp(http_port_);
  const std::string anonymous = "PROPFIND /public/ HTTP/1.0\r\nHost: 127.0.0.1\r\nDepth: 1\r\n\r\n";
  for (int round = 0; round < 6; ++round) {
    const bool on = round % 2 == 0;
    ASSERT_EQ(Set(std::string(R"({"enable_http": true, "enable_https": false, )") +
                  R"("anonymouslogin_enable": )" + (on ? "true}" : "false}"))
                  .status,
              0);
    EXPECT_EQ(RawStatus(http_port_, anonymous), on ? 207 : 401) << "round " << round;
  }
}

TEST_F(WebDAVDaemonTest, PortChangeMovesTheListenerAndDisablingStopsTheDaemon) {
  EnableHttp(http_port_);
  EXPECT_TRUE(Exists(root_.Path("/etc/avahi/services/kivo-webdav.service")));
  EXPECT_THAT(Read(root_.Path("/etc/avahi/services/kivo-webdav.service")),
              HasSubstr("<port>" + std::to_string(http_port_) + "</port>"));
  const int moved = FreePort();
  EnableHttp(moved);
  EXPECT_TRUE(Listening(moved));
  EXPECT_FALSE(Listening(http_port_)) << "the old port stays open";
  EXPECT_EQ(Curl("PROPFIND", "/", Alice(), {"-H", "Depth: 0"}, moved).status, 207);
  EXPECT_THAT(Read(root_.Path("/etc/avahi/services/kivo-webdav.service")),
              HasSubstr("<port>" + std::to_string(moved) + "</port>"));
  EXPECT_THAT(Read(root_.Path("/etc/kivo/firewall.nft")), HasSubstr(std::to_string(moved)));

  // The CalDAV switch restarts the daemon, which comes back on its port.
  const std::string pid = Read(root_.Path("/var/run/kivo/webdav-httpd.pid"));
  ASSERT_EQ(root_.Call(kCalDAV, "set", R"({"enable": true})").status, 0);
  EXPECT_NE(Read(root_.Path("/var/run/kivo/webdav-httpd.pid")), pid);
  EXPECT_TRUE(Listening(moved));
  EXPECT_FALSE(Listening(http_port_));

  const Result off = Set(R"({"enable_http": false, "enable_https": false})");
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_FALSE(Listening(moved));
  EXPECT_FALSE(Exists(root_.Path("/var/run/kivo/webdav-httpd.pid")));
  EXPECT_FALSE(Exists(root_.Path("/etc/avahi/services/kivo-webdav.service")));
  const Result services = root_.WebApi({"services"});
  EXPECT_THAT(services.out, HasSubstr("webdav-httpd       -    no"));
}

TEST_F(WebDAVDaemonTest, HttpsAnswersWithItsOwnCertificateAndAnnouncement) {
  // Without the host's certificate (init made one) the daemon makes its own.
  ASSERT_EQ(unlink(root_.Path("/etc/kivo/tls/server.crt").c_str()), 0);
  ASSERT_EQ(unlink(root_.Path("/etc/kivo/tls/server.key").c_str()), 0);
  const Result r = Set(R"({"enable_http": false, "enable_https": true, "https_port_num": )" +
                       std::to_string(https_port_) + "}");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Curl("PROPFIND", "/", Alice(), {"-H", "Depth: 0"}, https_port_, "https").status, 207);
  EXPECT_TRUE(Exists(root_.Path("/var/lib/kivo/webdav/tls/server.key")));
  EXPECT_EQ(StatOf(root_.Path("/var/lib/kivo/webdav/tls/server.key")).st_mode & 0077, 0u);
  EXPECT_THAT(Read(root_.Path("/etc/avahi/services/kivo-webdavs.service")),
              HasSubstr("<type>_webdavs._tcp</type>"));
  EXPECT_FALSE(Exists(root_.Path("/etc/avahi/services/kivo-webdav.service")));
  const Result services = root_.WebApi({"services"});
  EXPECT_THAT(services.out, HasSubstr(std::to_string(https_port_)));

  ASSERT_EQ(Set(R"({"enable_http": false, "enable_https": false})").status, 0);
  EXPECT_FALSE(Exists(root_.Path("/etc/avahi/services/kivo-webdavs.service")));
  EXPECT_FALSE(Listening(https_port_));
}

TEST_F(WebDAVDaemonTest, TakenPortFailsTheSetWithApachesWords) {
  // Stored as the variant's own port, a port in use passes the module's
  // check; Apache's bind is what fails.
  ASSERT_TRUE(root_.WriteConf({{"WebDavPort", std::to_string(http_port_)}}));
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(http_port_));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  const Result r = Set(R"({"enable_http": true, "http_port_num": )" + std::to_string(http_port_) +
                       R"(, "enable_https": false})");
  close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.answer, Refusal(1704));
  EXPECT_THAT(r.err, HasSubstr("Address already in use"));
  EXPECT_THAT(root_.Actions(), Not(::testing::Contains("service.restart webdav-httpd")));
  EXPECT_FALSE(Exists(root_.Path("/var/run/kivo/webdav-httpd.pid")));
}

// Two settings calls racing to start the daemon leave exactly one, and
// --stop-all leaves none.
TEST_F(WebDAVDaemonTest, RacingStartsLeaveOneDaemon) {
  const std::string params = R"({"enable_http": true, "http_port_num": )" +
                             std::to_string(http_port_) + R"(, "enable_https": false})";
  Result first, second;
  std::thread other([&] { second = Set(params); });
  first = Set(params);
  other.join();
  // A call that checks the port after the other's daemon took it, but read
  // the settings before the other stored it, sees a conflict (1701).
  for (const Result* r : {&first, &second}) {
    EXPECT_TRUE(r->status == 0 || r->answer == Refusal(1701)) << r->answer << r->err;
  }
  EXPECT_TRUE(first.status == 0 || second.status == 0);
  EXPECT_EQ(Curl("PROPFIND", "/", Alice(), {"-H", "Depth: 0"}).status, 207);
  EXPECT_EQ(root_.WebApi({"services", "--stop-all"}).status, 0);
  EXPECT_FALSE(Listening(http_port_));
  EXPECT_EQ(ProcessesOf(root_.path()), 0);
}

TEST_F(WebDAVDaemonTest, FirewallRulesetPassesNftCheck) {
  EnableHttp(http_port_);
  const std::string ruleset = root_.Path("/etc/kivo/firewall.nft");
  EXPECT_THAT(Read(ruleset), HasSubstr("5000, 5001, " + std::to_string(http_port_)));
  if (e2e::Run({"/usr/sbin/nft", "-c", "-f", "/dev/null"}, root_.path()).status != 0) {
    GTEST_SKIP() << "nft cannot check rulesets here";
  }
  const Result check = e2e::Run({"/usr/sbin/nft", "-c", "-f", ruleset}, root_.path());
  EXPECT_EQ(check.status, 0) << check.err;
}

TEST_F(WebDAVDaemonTest, LitmusPassesAgainstAHomeFolder) {
  EnableHttp(http_port_);
  const std::string url = "http://127.0.0.1:" + std::to_string(http_port_) + "/homes/alice/";
  setenv("TESTS", "basic copymove props locks", 1);
  // litmus leaves debug.log and child.log in its working folder: the root.
  const Result r = e2e::Run({"/bin/sh", "-c", "cd \"$KIVO_ROOT\" && exec /usr/bin/litmus \"$@\"",
                             "litmus", url, "alice", kAlicePassword},
                            root_.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("FAIL"))) << r.out;
  unsetenv("TESTS");
}

constexpr char kLockBody[] =
    R"(<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/>)"
    R"(</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>)";

// The token of a LOCK answer printed with its headers (curl -D -).
std::string LockToken(const std::string& answer) {
  const size_t at = answer.find("Lock-Token: <");
  if (at == std::string::npos) return "";
  return answer.substr(at + 13, answer.find('>', at) - at - 13);
}

// A connection to the loopback `port` from `source` (another loopback
// address counts as another client).
int ConnectFrom(const char* source, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, source, &addr.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return -1;
}

// The status of one bodiless answer to `request` on the kept connection
// `fd`; 0 when the daemon closed it instead.
int KeptStatus(int fd, const std::string& request) {
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 0;
  std::string answer;
  char c;
  while (answer.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) answer += c;
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? atoi(answer.c_str() + 9) : 0;
}

// The first writer used to own the lock database: every account after it
// got 500. Now any order works, before and after a restart, and the
// database is the kind this Apache opens, root's, in a folder closed to
// listing.
TEST_F(WebDAVDaemonTest, EveryAccountWritesInAnyOrderAcrossARestart) {
  AddUsers({"bob", "carol", "admin"});
  EnableHttp(http_port_);
  for (int round = 0; round < 2; ++round) {
    for (const std::string name : {"bob", "admin", "carol", "alice"}) {
      const std::string user = name + ":" + name + "-secret", home = "/homes/" + name;
      const struct {
        const char* method;
        std::string path;
        std::vector<std::string> extra;
      } steps[] = {
          {"PUT", home + "/f.txt", {"--data-binary", "x"}},
          {"MKCOL", home + "/d", {}},
          {"MOVE", home + "/f.txt", {"-H", "Destination: http://127.0.0.1" + home + "/d/g.txt"}},
          {"PUT", "/public/" + name + ".txt", {"--data-binary", name}},
          {"DELETE", home + "/d", {}},
      };
      for (const auto& step : steps) {
        const int status = Curl(step.method, step.path, user, step.extra).status;
        EXPECT_TRUE(status >= 200 && status < 300) << name << " " << step.method << " " << status;
      }
      // New names (an empty resource made, 201), then existing ones (200),
      // in the own home and side by side in the public share.
      for (const std::string& target : {home + "/l.txt", "/public/" + name + "-l.txt"}) {
        const Answer lock = Curl("LOCK", target, user, {"-D", "-", "--data", kLockBody});
        EXPECT_EQ(lock.status, round == 0 ? 201 : 200) << name << target << round;
        const std::string token = LockToken(lock.body);
        EXPECT_EQ(Curl("UNLOCK", target, user, {"-H", "Lock-Token: <" + token + ">"}).status, 204)
            << name << target << round;
      }
    }
    const std::string dir = root_.Path("/var/lib/kivo/webdav/lock");
    EXPECT_EQ(StatOf(dir).st_mode & 07777, 0711u);
    EXPECT_EQ(StatOf(root_.Path("/var/lib/kivo/webdav/httpd.conf")).st_mode & 0077, 0u);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      ++files;
      const struct stat st = StatOf(entry.path());
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 0777) == 0666);
      // Berkeley DB's hash magic, as APR's default DBM on Debian writes it.
      EXPECT_EQ(Read(entry.path()).substr(12, 4), std::string("\x61\x15\x06\x00", 4));
    }
    EXPECT_EQ(files, 1);
    if (round == 0) {
      ASSERT_EQ(root_.Call(kCalDAV, "set", R"({"enable": true})").status, 0);
    }
  }
}

// Homes are their users' alone, their calendar folders (0777) included,
// over both variants and to anonymous requests; nothing about a file there
// shows. In the public share each account writes, and only its own.
TEST_F(WebDAVDaemonTest, AnotherUsersHomeAndCalendarsAreClosed) {
  AddUsers({"bob"});
  const Result both =
      Set(R"({"enable_http": true, "http_port_num": )" + std::to_string(http_port_) +
          R"(, "enable_https": true, "https_port_num": )" + std::to_string(https_port_) + "}");
  ASSERT_EQ(both.status, 0) << both.err;
  const std::string home = root_.Path("/volume1/homes/bob"), bob = "bob:bob-secret";
  EXPECT_EQ(StatOf(home).st_mode & 07777, 0700u);
  EXPECT_EQ(StatOf(root_.Path("/volume1/public")).st_mode & 07777, 01777u);
  ASSERT_EQ(Curl("PUT", "/homes/bob/secret.txt", bob, {"--data-binary", "s"}).status, 201);
  ASSERT_EQ(Curl("MKCOL", "/homes/bob/cal", bob).status, 201);
  ASSERT_EQ(chmod((home + "/cal").c_str(), 0777), 0);
  ASSERT_EQ(Curl("PUT", "/public/bob.txt", bob, {"--data-binary", "b"}).status, 201);
  const struct {
    const char* method;
    const char* path;
    std::vector<std::string> extra;
  } attempts[] = {
      {"GET", "/homes/bob/secret.txt", {}},
      {"PROPFIND", "/homes/bob/secret.txt", {"-H", "Depth: 0"}},
      {"PROPFIND", "/homes/bob/", {"-H", "Depth: 1"}},
      {"PUT", "/homes/bob/secret.txt", {"--data-binary", "x"}},
      {"PUT", "/homes/bob/cal/e.ics", {"--data-binary", "x"}},
      {"MKCOL", "/homes/bob/cal/d", {}},
      {"LOCK", "/homes/bob/secret.txt", {"--data", kLockBody}},
      {"DELETE", "/homes/bob/secret.txt", {}},
  };
  for (const char* scheme : {"http", "https"}) {
    const int port = std::string(scheme) == "http" ? http_port_ : https_port_;
    for (const auto& a : attempts) {
      const Answer answer = Curl(a.method, a.path, Alice(), a.extra, port, scheme);
      EXPECT_THAT(answer.status, ::testing::AnyOf(403, 404)) << scheme << " " << a.method << a.path;
      EXPECT_THAT(answer.body, Not(HasSubstr("getcontentlength")));
      EXPECT_THAT(answer.body, Not(HasSubstr("getetag")));
    }
  }
  EXPECT_EQ(Curl("PUT", "/public/bob.txt", Alice(), {"--data-binary", "a"}).status, 403);
  EXPECT_EQ(Curl("DELETE", "/public/bob.txt", Alice()).status, 403);
  EXPECT_EQ(Read(home + "/secret.txt"), "s");
  EXPECT_EQ(Read(root_.Path("/volume1/public/bob.txt")), "b");
  EXPECT_TRUE(std::filesystem::is_empty(home + "/cal"));
  ASSERT_EQ(
      Set(R"({"enable_http": true, "enable_https": true, "anonymouslogin_enable": true})").status,
      0);
  EXPECT_THAT(Curl("GET", "/homes/bob/secret.txt", "").status, ::testing::AnyOf(403, 404));
  EXPECT_THAT(Curl("PROPFIND", "/homes/bob/cal/", "", {"-H", "Depth: 1"}).status,
              ::testing::AnyOf(403, 404));
}

// A lock needs write access to what it locks, lasts an hour at most, never
// covers a share's root, and only its owner or an administrator lifts it.
TEST_F(WebDAVDaemonTest, LocksNeedWriteAccess) {
  AddUsers({"bob", "admin"});
  EnableHttp(http_port_);
  const std::string bob = "bob:bob-secret", admin = "admin:admin-secret";
  ASSERT_EQ(Curl("PUT", "/public/bob.txt", bob, {"--data-binary", "b"}).status, 201);
  EXPECT_EQ(Curl("LOCK", "/public/bob.txt", Alice(), {"--data", kLockBody}).status, 403);
  for (const char* root : {"/public/", "/homes/", "/"}) {
    EXPECT_EQ(Curl("LOCK", root, Alice(), {"-H", "Depth: infinity", "--data", kLockBody}).status,
              403)
        << root;
  }
  const Answer lock = Curl("LOCK", "/public/alice.txt", Alice(),
                           {"-D", "-", "-H", "Timeout: Infinite", "--data", kLockBody});
  ASSERT_EQ(lock.status, 201);
  EXPECT_THAT(lock.body, HasSubstr("Second-3600"));
  const std::string token = "Lock-Token: <" + LockToken(lock.body) + ">";
  EXPECT_EQ(Curl("UNLOCK", "/public/alice.txt", bob, {"-H", token}).status, 403);
  EXPECT_EQ(Curl("PUT", "/public/admin.txt", admin, {"--data-binary", "a"}).status, 201);
  EXPECT_EQ(Curl("PUT", "/public/bob.txt", bob, {"--data-binary", "c"}).status, 204);
  EXPECT_EQ(Curl("UNLOCK", "/public/alice.txt", Alice(), {"-H", token}).status, 204);
  // An administrator lifts another account's lock; the access log names
  // the administrator.
  const Answer again = Curl("LOCK", "/public/alice.txt", Alice(), {"-D", "-", "--data", kLockBody});
  ASSERT_EQ(again.status, 200);
  const std::string second = "Lock-Token: <" + LockToken(again.body) + ">";
  EXPECT_EQ(Curl("UNLOCK", "/public/alice.txt", bob, {"-H", second}).status, 403);
  EXPECT_EQ(Curl("UNLOCK", "/public/alice.txt", admin, {"-H", second}).status, 204);
  EXPECT_NE(Curl("UNLOCK", "/public/alice.txt", Alice(), {"-H", second}).status, 204)
      << "the lock outlived the administrator's UNLOCK";
  int logged = 0;
  for (const std::string& line : ReadLines(root_.Path("/var/log/kivo/webdav-access.log"))) {
    logged += line.find(" admin [") != std::string::npos &&
              line.find("\"UNLOCK /public/alice.txt HTTP/1.1\" 204") != std::string::npos;
  }
  EXPECT_EQ(logged, 1);
}

// Accounts made while the daemon runs, by hand as with the system's tools,
// are served at the next request with their own identity, side by side
// with others; root's group and system accounts never are, whatever their
// password.
TEST_F(WebDAVDaemonTest, AccountsMadeByHandAreServedAtOnce) {
  AddUsers({"bob"});
  EnableHttp(http_port_);
  AddAccountByHand("dave", 2001, 100);
  AddAccountByHand("daemonish", 999, 100);
  AddAccountByHand("rooted", 2002, 0);
  const std::vector<std::string> writers = {"alice", "bob", "dave"};
  std::vector<std::thread> threads;
  for (const std::string& name : writers) {
    threads.emplace_back([&, name] {
      const std::string user = name == "alice" ? Alice() : name + ":" + name + "-secret";
      for (int i = 0; i < 4; ++i) {
        const std::string file = "/public/" + name + std::to_string(i) + ".txt";
        EXPECT_EQ(Curl("PUT", file, user, {"--data-binary", name}).status, 201) << file;
        EXPECT_EQ(Curl("PROPFIND", "/homes/" + name + "/", user, {"-H", "Depth: 1"}).status, 207);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& name : writers) {
    for (int i = 0; i < 4; ++i) {
      const std::string file = root_.Path("/volume1/public/" + name + std::to_string(i) + ".txt");
      if (Exists(file)) {
        EXPECT_EQ(StatOf(file).st_uid, UidOf(name)) << file;
      }
    }
  }
  EXPECT_EQ(StatOf(root_.Path("/volume1/public/dave0.txt")).st_gid, 100u);
  for (const std::string name : {"daemonish", "rooted"}) {
    EXPECT_EQ(Curl("PUT", "/public/" + name + ".txt", name + ":" + name + "-secret",
                   {"--data-binary", "x"})
                  .status,
              401)
        << name;
    EXPECT_FALSE(Exists(root_.Path("/volume1/public/" + name + ".txt")));
  }
}

// A folder shared through a supplementary group is its members' over
// WebDAV, and a change of membership counts at the next connection.
TEST_F(WebDAVDaemonTest, SupplementaryGroupsCountAtOnce) {
  AddUsers({"bob", "carol"});
  const std::string group = root_.Path("/etc/group"), team = root_.Path("/volume1/public/team");
  const std::string groups = Read(group);
  ASSERT_TRUE(WriteFile(group, groups + "team:x:3000:alice,carol\n"));
  ASSERT_EQ(mkdir(team.c_str(), 0770), 0);
  ASSERT_EQ(chown(team.c_str(), 0, 3000), 0);
  ASSERT_EQ(chmod(team.c_str(), 0770), 0);
  EnableHttp(http_port_);
  const std::string bob = "bob:bob-secret", carol = "carol:carol-secret";
  EXPECT_EQ(Curl("PUT", "/public/team/a.txt", Alice(), {"--data-binary", "a"}).status, 201);
  EXPECT_EQ(Curl("PUT", "/public/team/c.txt", carol, {"--data-binary", "c"}).status, 201);
  EXPECT_EQ(Curl("PUT", "/public/team/b.txt", bob, {"--data-binary", "b"}).status, 403);
  EXPECT_EQ(Curl("PROPFIND", "/public/team/", bob, {"-H", "Depth: 1"}).status, 403);
  ASSERT_TRUE(WriteFile(group, groups + "team:x:3000:alice,bob\n"));
  EXPECT_EQ(Curl("PUT", "/public/team/b.txt", bob, {"--data-binary", "b"}).status, 201);
  EXPECT_EQ(Curl("PUT", "/public/team/c2.txt", carol, {"--data-binary", "c"}).status, 403);
  EXPECT_FALSE(Exists(team + "/c2.txt"));
  EXPECT_EQ(Read(team + "/b.txt"), "b");
}

// One identity per request: a request naming any account, the first and
// the last listed included, with a wrong password never runs, nor one with
// two Authorization fields. Guessing slows down for the guesser's address
// only; a password change counts at once; a kept-alive connection keeps
// its identity and is closed when another appears on it.
TEST_F(WebDAVDaemonTest, OneVerifiedIdentityPerRequest) {
  AddUsers({"bob", "carol", "admin"});
  EnableHttp(http_port_);
  for (const std::string name : {"admin", "alice", "bob", "carol"}) {
    EXPECT_EQ(
        Curl("PUT", "/public/" + name + ".txt", name + ":wrong", {"--data-binary", "x"}).status,
        401);
    EXPECT_EQ(Curl("PUT", "/homes/" + name + "/w.txt", name + ":", {"--data-binary", "x"}).status,
              401);
    EXPECT_FALSE(Exists(root_.Path("/volume1/public/" + name + ".txt"))) << name;
    EXPECT_FALSE(Exists(root_.Path("/volume1/homes/" + name + "/w.txt"))) << name;
  }
  const std::string alice = "Authorization: Basic YWxpY2U6YWxpY2Utc2VjcmV0";  // alice:alice-secret
  const std::string other = "Authorization: Basic Ym9iOng=";                  // bob:x
  for (const auto& pair : {std::make_pair(alice, other), std::make_pair(other, alice)}) {
    EXPECT_EQ(Curl("PUT", "/homes/alice/two.txt", "",
                   {"-H", pair.first, "-H", pair.second, "--data-binary", "x"})
                  .status,
              400);
  }
  EXPECT_FALSE(Exists(root_.Path("/volume1/homes/alice/two.txt")));

  // carol failed twice above; two more, then the brake holds her address.
  const std::vector<std::string> depth0 = {"-H", "Depth: 0"};
  EXPECT_EQ(Curl("PROPFIND", "/", "carol:wrong", depth0).status, 401);
  EXPECT_EQ(Curl("PROPFIND", "/", "carol:wrong", depth0).status, 401);
  EXPECT_EQ(Curl("PROPFIND", "/", "carol:carol-secret", depth0).status, 429);
  std::vector<std::string> elsewhere = depth0;
  elsewhere.insert(elsewhere.end(), {"--interface", "127.0.0.2"});
  EXPECT_EQ(Curl("PROPFIND", "/", "carol:carol-secret", elsewhere).status, 207);

  SetPassword("alice", "changed");
  EXPECT_EQ(Curl("PROPFIND", "/", Alice(), depth0).status, 401);
  EXPECT_EQ(Curl("PROPFIND", "/", "alice:changed", depth0).status, 207);

  const int fd = Connect(http_port_);
  ASSERT_GE(fd, 0);
  const std::string options = "OPTIONS /public/ HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string as_bob = options + "Authorization: Basic Ym9iOmJvYi1zZWNyZXQ=\r\n\r\n";
  const std::string as_admin = options + "Authorization: Basic YWRtaW46YWRtaW4tc2VjcmV0\r\n\r\n";
  EXPECT_EQ(KeptStatus(fd, as_bob), 200);
  EXPECT_EQ(KeptStatus(fd, as_bob), 200);
  EXPECT_EQ(KeptStatus(fd, as_admin), 0) << "another identity on bob's connection";
  close(fd);
}

// Slow clients from one address hold a bounded share of the workers, and
// each only for a deadline: everyone else is answered at once.
TEST_F(WebDAVDaemonTest, SlowClientsFromOneAddressLeaveOthersServed) {
  EnableHttp(http_port_);
  std::vector<int> slow;
  for (int i = 0; i < 70; ++i) {
    const int fd = ConnectFrom("127.0.0.2", http_port_);
    if (fd < 0) continue;
    const std::string start = "PROPFIND / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (write(fd, start.data(), start.size()) < 0) ADD_FAILURE() << "write";
    slow.push_back(fd);
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Curl("PROPFIND", "/", Alice(), {"-H", "Depth: 0", "--max-time", "2"}).status, 207)
        << i;
  }
  for (int fd : slow) close(fd);
}

}  // namespace
}  // namespace e2e
