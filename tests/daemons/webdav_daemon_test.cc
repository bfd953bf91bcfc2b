// The WebDAV daemon end to end: settings set through the module, a real
// Apache answering curl on loopback ports, and what it leaves in the root.

#include <sys/inotify.h>

#include <functional>

#include "daemons/apache/kivo_dav_shared.h"
#include "tests/daemons/webdav_fixture.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The gid of `name` in a root's etc/passwd (primary) or etc/group; 0: none.
gid_t GidIn(const std::string& file, const std::string& name) {
  for (const std::string& line : ReadLines(file)) {
    if (line.rfind(name + ":", 0) != 0) continue;
    size_t at = 0;
    for (int field = 0; field < (file.find("passwd") != std::string::npos ? 3 : 2); ++field) {
      at = line.find(':', at) + 1;
    }
    return static_cast<gid_t>(atoi(line.c_str() + at));
  }
  return 0;
}

TEST_F(WebDAVDaemonTest, SharesServedWithTheUsersIdentity) {
  EnableHttp(http_port_);
  // Bad logins: OneVerifiedIdentityPerRequest.
  const Answer listing = Curl("PROPFIND", "/", Alice(), {"-H", "Depth: 1"});
  EXPECT_EQ(listing.status, 207);
  EXPECT_THAT(listing.body, HasSubstr("<D:href>/homes/</D:href>"));
  EXPECT_THAT(listing.body, HasSubstr("<D:href>/public/</D:href>"));
  // A browser sees the same listing (of the homes: HomesListOnlyTheAccountsOwn).
  EXPECT_THAT(Curl("GET", "/", Alice()).body, HasSubstr("href=\"public/\""));

  const std::string home = root_.Path("/volume1/homes/alice");
  const struct {
    const char* method;
    const char* path;
    std::vector<std::string> extra;
    int status;
  } steps[] = {
      {"PUT", "/homes/alice/a.txt", {"--data-binary", "hello"}, 201},
      {"MKCOL", "/homes/alice/dir", {}, 201},
      {"MOVE",
       "/homes/alice/a.txt",
       {"-H", "Destination: http://127.0.0.1/homes/alice/dir/b.txt"},
       201},
      // A missing parent is a conflict (RFC 4918); nothing is written. (The
      // plain cases of MKCOL, PUT and COPY: litmus.)
      {"MOVE",
       "/homes/alice/dir/b.txt",
       {"-H", "Destination: http://127.0.0.1/homes/alice/none/c.txt"},
       409},
      {"LOCK", "/homes/alice/none/l.txt", {"--data", kLockBody}, 409},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(Curl(step.method, step.path, Alice(), step.extra).status, step.status)
        << step.method << " " << step.path;
  }
  EXPECT_EQ(Curl("GET", "/homes/alice/dir/b.txt", Alice()).body, "hello");
  // Dead properties are listed wherever their state lies (a folder's in
  // itself, a file's in its folder), beside members that have none.
  for (const char* path : {"/homes/alice/dir", "/homes/alice/dir/b.txt"}) {
    const std::string patch =
        std::string(R"(<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:">)") +
        "<D:set><D:prop><x xmlns=\"urn:t\">dead" + path +
        "</x></D:prop></D:set></D:propertyupdate>";
    EXPECT_EQ(Curl("PROPPATCH", path, Alice(), {"--data", patch}).status, 207) << path;
  }
  const std::string home_listing =
      Curl("PROPFIND", "/homes/alice/", Alice(), {"-H", "Depth: 1"}).body;
  EXPECT_THAT(home_listing, HasSubstr("dead/homes/alice/dir<"));
  EXPECT_THAT(home_listing, Not(HasSubstr("dead/homes/alice/dir/b.txt")));
  for (const char* depth : {"0", "1"}) {
    const std::string listing =
        Curl("PROPFIND", "/homes/alice/dir/", Alice(), {"-H", std::string("Depth: ") + depth}).body;
    EXPECT_THAT(listing, HasSubstr("dead/homes/alice/dir<")) << depth;
    EXPECT_EQ(listing.find("dead/homes/alice/dir/b.txt<") != std::string::npos, depth[0] == '1');
  }
  // A file is sent as Apache sends it: ranges, conditions, a file the
  // user may not read refused.
  const Answer range = Curl("GET", "/homes/alice/dir/b.txt", Alice(), {"-H", "Range: bytes=1-3"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "ell");
  EXPECT_EQ(Curl("GET", "/homes/alice/dir/b.txt", Alice(), {"-H", "If-None-Match: *"}).status, 304);
  ASSERT_EQ(chmod((home + "/dir/b.txt").c_str(), 0), 0);
  EXPECT_EQ(Curl("GET", "/homes/alice/dir/b.txt", Alice()).status, 403);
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
  EXPECT_FALSE(Exists(home + "/none"));
  // Each refusal logs one line: the code, the request, the account, why.
  int logged = 0;
  for (const std::string& line : ReadLines(root_.Path("/var/log/kivo/webdav-error.log"))) {
    logged += line.find("refused 403: PUT /homes/admin/x.txt for alice: ") != std::string::npos;
  }
  EXPECT_EQ(logged, 1);
  // The guest account serves anonymous requests only: no web API login.
  EXPECT_EQ(root_.WebApi({"passwd", "guest"}, "x\n").status, 1);
}

// A browser's GET or HEAD of a folder without its slash is sent to the
// slashed address, query kept, and only once the folder was judged as the
// user: anyone else gets the answer the slashed address gives them.
TEST_F(WebDAVDaemonTest, FolderWithoutSlashRedirectsOnlyThoseWhoMayRead) {
  AddUsers({"bob"});
  EnableHttp(http_port_);
  const std::string bob = "bob:bob-secret", base = "http://127.0.0.1:" + std::to_string(http_port_);
  ASSERT_EQ(Curl("MKCOL", "/homes/alice/my%20dir", Alice()).status, 201);
  ASSERT_EQ(Curl("PUT", "/homes/alice/a.txt", Alice(), {"--data-binary", "a"}).status, 201);
  const struct {
    const char* method;
    const char* path;
    std::string user;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/homes/alice", Alice(), 301, "/homes/alice/"},
      {"HEAD", "/homes/alice/my%20dir?a=1&b=%2F", Alice(), 301, "/homes/alice/my%20dir/?a=1&b=%2F"},
      {"GET", "/public", bob, 301, "/public/"},
      {"GET", "/homes/alice/", Alice(), 200, ""},
      {"GET", "/homes/alice/a.txt", Alice(), 200, ""},
      {"GET", "/homes/alice/none", Alice(), 404, ""},
      {"PROPFIND", "/homes/alice", Alice(), 207, ""},
      {"GET", "/homes/alice", bob, 403, ""},
      {"GET", "/homes/alice/my%20dir", bob, 403, ""},
      {"GET", "/homes/alice/none", bob, 403, ""},
      {"GET", "/homes/alice", "", 401, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> extra = {"-D", "-"};
    if (std::string(c.method) == "HEAD") extra = {"-I"};
    if (std::string(c.method) == "PROPFIND") extra.insert(extra.end(), {"-H", "Depth: 0"});
    const Answer answer = Curl(c.method, c.path, c.user, extra);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << " as " << c.user;
    const bool moved = answer.body.find("Location: ") != std::string::npos;
    EXPECT_EQ(moved, !c.location.empty()) << c.path << " as " << c.user << answer.body;
    if (moved) {
      EXPECT_THAT(answer.body, HasSubstr("Location: " + base + c.location + "\r\n"));
    }
  }
}

// Every log names users' paths: each ends root's and the administrators'
// group's only, also one an older version left readable to all.
TEST_F(WebDAVDaemonTest, SwitchesTakeEffectAndLogsAreForAdministratorsOnly) {
  const std::string logs = root_.Path("/var/log/kivo");
  std::filesystem::create_directories(logs);
  for (const char* name : {"webdav-access.log", "webdav-error.log", "platform.jsonl"}) {
    ASSERT_TRUE(WriteFile(logs + "/" + name, "old\n"));
    ASSERT_EQ(chmod((logs + "/" + name).c_str(), 0644), 0);
  }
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
  // Without credentials a request runs as guest and only reads, even where
  // every account writes; for more it is asked for credentials.
  const struct {
    const char* method;
    const char* path;
    std::vector<std::string> extra;
    int as_guest, as_alice;
  } steps[] = {
      {"PUT", "/public/anon.txt", {"--data-binary", "x"}, 401, 201},
      {"PROPFIND", "/homes/alice/", {"-H", "Depth: 1"}, 401, 207},
      {"LOCK", "/homes/alice/own.txt", {"--data", kLockBody}, 401, 201},
  };
  for (const auto& step : steps) {
    const Answer guest = Curl(step.method, step.path, "", step.extra);
    EXPECT_EQ(guest.status, step.as_guest) << step.method << " " << step.path;
    EXPECT_EQ(Curl(step.method, step.path, Alice(), step.extra).status, step.as_alice)
        << step.method << " " << step.path;
  }
  const Answer challenge = Curl("PUT", "/public/x.txt", "", {"-D", "-", "--data-binary", "x"});
  EXPECT_THAT(challenge.body, HasSubstr("WWW-Authenticate: Basic realm="));
  EXPECT_EQ(StatOf(root_.Path("/volume1/public/anon.txt")).st_uid, UidOf("alice"));
  EXPECT_EQ(Curl("GET", "/public/anon.txt", "").body, "x");
  EXPECT_EQ(Curl("PROPFIND", "/public/anon.txt", "alice:wrong", {"-H", "Depth: 0"}).status, 401);
  // Apache's children keep the old configuration until the reload is read:
  // a set returns only after that.
  const std::string anonymous = "PROPFIND /public/ HTTP/1.0\r\nHost: 127.0.0.1\r\nDepth: 1\r\n\r\n";
  for (int round = 0; round < 6; ++round) {
    const bool on = round % 2 == 1;
    ASSERT_EQ(Set(std::string(R"({"enable_http": true, "enable_https": false, )") +
                  R"("anonymouslogin_enable": )" + (on ? "true}" : "false}"))
                  .status,
              0);
    EXPECT_EQ(RawStatus(http_port_, anonymous), on ? 207 : 401) << "round " << round;
  }
  const gid_t administrators = GidIn(root_.Path("/etc/group"), "administrators");
  ASSERT_NE(administrators, 0u);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const struct stat st = StatOf(entry.path().string());
    EXPECT_EQ(st.st_mode & 07777, 0640u) << entry.path();
    EXPECT_EQ(st.st_uid, 0u) << entry.path();
    EXPECT_EQ(st.st_gid, administrators) << entry.path();
  }
  EXPECT_GE(files, 4);
  EXPECT_THAT(Read(logs + "/webdav-access.log"), HasSubstr("PROPFIND /homes/alice/"));
}

TEST_F(WebDAVDaemonTest, PortChangeMovesTheListenerAndDisablingStopsTheDaemon) {
  EnableHttp(http_port_);
  EXPECT_THAT(Read(root_.Path("/etc/avahi/services/kivo-webdav.service")),
              HasSubstr("<port>" + std::to_string(http_port_) + "</port>"));
  const int moved = FreePort();
  EnableHttp(moved);
  EXPECT_TRUE(Listening(moved));
  EXPECT_FALSE(Listening(http_port_)) << "the old port stays open";
  EXPECT_EQ(Curl("PROPFIND", "/", Alice(), {"-H", "Depth: 0"}, moved).status, 207);
  EXPECT_THAT(Read(root_.Path("/etc/avahi/services/kivo-webdav.service")),
              HasSubstr("<port>" + std::to_string(moved) + "</port>"));
  EXPECT_THAT(Read(root_.Path("/etc/kivo/firewall.nft")),
              HasSubstr("5000, 5001, " + std::to_string(moved)));  // nft's check: firewall_test

  // The CalDAV switch's restart on the moved port: ServicesCommandTest,
  // ALockBindsWhileOthersAreLiftedAndAcrossStarts.
  const Result off = Set(R"({"enable_http": false, "enable_https": false})");
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_FALSE(Listening(moved));
  EXPECT_FALSE(Exists(root_.Path("/var/run/kivo/webdav-httpd.pid")));
  EXPECT_FALSE(Exists(root_.Path("/etc/avahi/services/kivo-webdav.service")));
  EXPECT_THAT(root_.WebApi({"services"}).out, HasSubstr("webdav-httpd       -    no"));
}

// A taken port fails the set with Apache's words; once free, two settings
// calls racing to start the daemon leave exactly one, and --stop-all none.
TEST_F(WebDAVDaemonTest, TakenPortFailsTheSetAndRacingStartsLeaveOneDaemon) {
  // Stored as the variant's own port, it passes the module's check.
  ASSERT_TRUE(root_.WriteConf({{"WebDavPort", std::to_string(http_port_)}}));
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(http_port_));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  const std::string params = R"({"enable_http": true, "http_port_num": )" +
                             std::to_string(http_port_) + R"(, "enable_https": false})";
  const Result taken = Set(params);
  close(fd);
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.answer, Refusal(1704));
  EXPECT_THAT(taken.err, HasSubstr("Address already in use"));
  EXPECT_THAT(root_.Actions(), Not(::testing::Contains("service.restart webdav-httpd")));
  EXPECT_FALSE(Exists(root_.Path("/var/run/kivo/webdav-httpd.pid")));

  Result first, second;
  std::thread other([&] { second = Set(params); });
  first = Set(params);
  other.join();
  // A call that read the settings before the other stored them: 1701.
  for (const Result* r : {&first, &second}) {
    EXPECT_TRUE(r->status == 0 || r->answer == Refusal(1701)) << r->answer << r->err;
  }
  EXPECT_TRUE(first.status == 0 || second.status == 0);
  EXPECT_EQ(Curl("PROPFIND", "/", Alice(), {"-H", "Depth: 0"}).status, 207);
  EXPECT_EQ(root_.WebApi({"services", "--stop-all"}).status, 0);
  EXPECT_FALSE(Listening(http_port_));
  EXPECT_TRUE(ProcessesUnder(root_.path()).empty());
}

// Whether the lock database (every file of the daemon's lock folder) was
// opened while `act` ran: the daemon opens it before it answers.
bool OpensLockDatabase(const std::string& folder, const std::function<void()>& act) {
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_GE(inotify_add_watch(watch, entry.path().c_str(), IN_OPEN), 0) << entry.path();
  }
  act();
  char events[4096];
  const bool opened = read(watch, events, sizeof events) > 0;
  close(watch);
  return opened;
}

// A lock binds while another account's is lifted beside it, across a
// graceful restart and a stop and start of the daemon (which reads the
// database anew), and once lifted binds nothing; its owner's token still
// opens it.
TEST_F(WebDAVDaemonTest, ALockBindsWhileOthersAreLiftedAndAcrossStarts) {
  AddUsers({"bob"});
  EnableHttp(http_port_);
  const std::string bob = "bob:bob-secret", target = "/public/held.txt";
  const std::string lock_dir = root_.Path("/var/lib/kivo/webdav/lock");
  // While no lock exists, changes never open the database.
  EXPECT_FALSE(OpensLockDatabase(lock_dir, [&] {
    EXPECT_EQ(Curl("PUT", target, Alice(), {"--data-binary", "a"}).status, 201);
  }));
  const Answer held = Curl("LOCK", target, Alice(), {"-D", "-", "--data", kLockBody});
  ASSERT_EQ(held.status, 200);
  const std::string token = LockToken(held.body);
  const std::string with_token = "If: (<" + token + ">)";
  const auto binds = [&](const char* when) {
    EXPECT_TRUE(OpensLockDatabase(lock_dir, [&] {
      EXPECT_EQ(Curl("PUT", target, Alice(), {"--data-binary", "b"}).status, 423) << when;
    }));
    EXPECT_EQ(Curl("DELETE", target, Alice()).status, 423) << when;
    EXPECT_EQ(
        Curl("MOVE", target, Alice(), {"-H", "Destination: http://127.0.0.1/public/moved.txt"})
            .status,
        423)
        << when;
    EXPECT_EQ(Curl("PUT", target, Alice(), {"-H", with_token, "--data-binary", "c"}).status, 204)
        << when;
  };
  for (int i = 0; i < 2; ++i) {  // lifted after, and before, the held one was taken
    const Answer other = Curl("LOCK", "/homes/bob/o.txt", bob, {"-D", "-", "--data", kLockBody});
    ASSERT_EQ(other.status, i == 0 ? 201 : 200);
    EXPECT_EQ(Curl("UNLOCK", "/homes/bob/o.txt", bob,
                   {"-H", "Lock-Token: <" + LockToken(other.body) + ">"})
                  .status,
              204);
    binds("beside another lifted");
  }
  // The database is no first locker's: root's, Apache's kind, in a closed folder.
  EXPECT_EQ(StatOf(lock_dir).st_mode & 07777, 0711u);
  EXPECT_EQ(StatOf(root_.Path("/var/lib/kivo/webdav/httpd.conf")).st_mode & 0077, 0u);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(lock_dir)) {
    ++files;
    const struct stat st = StatOf(entry.path());
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 0777) == 0666);
    // Berkeley DB's hash magic, as APR's default DBM on Debian writes it.
    EXPECT_EQ(Read(entry.path()).substr(12, 4), std::string("\x61\x15\x06\x00", 4));
  }
  EXPECT_EQ(files, 1);
  ASSERT_EQ(root_.Call(kCalDAV, "set", R"({"enable": true})").status, 0);
  binds("after a graceful restart");
  ASSERT_EQ(Set(R"({"enable_http": false, "enable_https": false})").status, 0);
  EnableHttp(http_port_);
  binds("after a stop and start");
  EXPECT_EQ(Curl("UNLOCK", target, Alice(), {"-H", "Lock-Token: <" + token + ">"}).status, 204);
  // The last lock lifted, the database is read once more and then left alone.
  EXPECT_FALSE(OpensLockDatabase(lock_dir, [&] {
    EXPECT_EQ(Curl("PUT", target, Alice(), {"--data-binary", "d"}).status, 204);
    EXPECT_EQ(
        Curl("MOVE", target, Alice(), {"-H", "Destination: http://127.0.0.1/public/moved.txt"})
            .status,
        201);
  }));
}

// Homes, their 0777 calendar folders included, are their users' alone over
// both variants; in public each account writes only its own. Without the
// host's certificate HTTPS answers with the daemon's own.
TEST_F(WebDAVDaemonTest, AnotherUsersHomeAndCalendarsAreClosed) {
  AddUsers({"bob"});
  ASSERT_EQ(unlink(root_.Path("/etc/kivo/tls/server.crt").c_str()), 0);
  ASSERT_EQ(unlink(root_.Path("/etc/kivo/tls/server.key").c_str()), 0);
  const Result both =
      Set(R"({"enable_http": true, "http_port_num": )" + std::to_string(http_port_) +
          R"(, "enable_https": true, "https_port_num": )" + std::to_string(https_port_) + "}");
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_TRUE(Exists(root_.Path("/var/lib/kivo/webdav/tls/server.key")));
  EXPECT_EQ(StatOf(root_.Path("/var/lib/kivo/webdav/tls/server.key")).st_mode & 0077, 0u);
  EXPECT_THAT(Read(root_.Path("/etc/avahi/services/kivo-webdavs.service")),
              HasSubstr("<type>_webdavs._tcp</type>"));
  EXPECT_THAT(root_.WebApi({"services"}).out, HasSubstr(std::to_string(https_port_)));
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
      // A read, a listing, a write into the open folder, a removal.
      {"GET", "/homes/bob/secret.txt", {}},
      {"PROPFIND", "/homes/bob/", {"-H", "Depth: 1"}},
      {"PUT", "/homes/bob/cal/e.ics", {"--data-binary", "x"}},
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
  // No symbolic link is followed, last in the path or on the way, even to
  // what the account may read and write.
  const std::string alice_home = root_.Path("/volume1/homes/alice");
  ASSERT_EQ(
      symlink(root_.Path("/volume1/public/bob.txt").c_str(), (alice_home + "/link.txt").c_str()),
      0);
  ASSERT_EQ(symlink(root_.Path("/volume1/public").c_str(), (alice_home + "/pub").c_str()), 0);
  EXPECT_EQ(Curl("GET", "/public/bob.txt", Alice()).status, 200);
  EXPECT_EQ(Curl("GET", "/homes/alice/link.txt", Alice()).status, 403);
  EXPECT_EQ(Curl("GET", "/homes/alice/pub/bob.txt", Alice()).status, 403);
  EXPECT_EQ(Curl("PUT", "/homes/alice/pub/alice.txt", Alice(), {"--data-binary", "a"}).status, 403);
  EXPECT_FALSE(Exists(root_.Path("/volume1/public/alice.txt")));
  const Answer members = Curl("PROPFIND", "/homes/alice/", Alice(), {"-H", "Depth: 1"});
  EXPECT_EQ(members.status, 207);
  EXPECT_THAT(members.body, Not(HasSubstr("link.txt"))) << members.body;
  ASSERT_EQ(Curl("PUT", "/homes/alice/real.txt", Alice(), {"--data-binary", "r"}).status, 201);
  const Answer page = Curl("GET", "/homes/alice/", Alice());
  EXPECT_THAT(page.body, HasSubstr("real.txt"));
  EXPECT_THAT(page.body, Not(HasSubstr("link.txt"))) << page.body;
  EXPECT_EQ(Read(home + "/secret.txt"), "s");
  EXPECT_EQ(Read(root_.Path("/volume1/public/bob.txt")), "b");
  EXPECT_TRUE(std::filesystem::is_empty(home + "/cal"));
  // Guests: HomesListOnlyTheAccountsOwn.
  ASSERT_EQ(Set(R"({"enable_http": false, "enable_https": true})").status, 0);
  EXPECT_EQ(Curl("PROPFIND", "/", Alice(), {"-H", "Depth: 0"}, https_port_, "https").status, 207);
  EXPECT_FALSE(Exists(root_.Path("/etc/avahi/services/kivo-webdav.service")));
  ASSERT_EQ(Set(R"({"enable_http": false, "enable_https": false})").status, 0);
  EXPECT_FALSE(Exists(root_.Path("/etc/avahi/services/kivo-webdavs.service")));
  EXPECT_FALSE(Listening(https_port_));
}

// A lock needs write access to what it locks, reaches no further than its
// owner's rights, lasts an hour at most, never covers a share's root, and
// only its owner or an administrator lifts it.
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
  const std::pair<std::string, std::string> timeouts[] = {
      {"Second-120", "Second-120"}, {"second-60", "Second-60"},   {"Second-7200", "Second-3600"},
      {"Second-0", "Second-3600"},  {"Second120", "Second-3600"}, {"Infinite", "Second-3600"}};
  for (size_t i = 0; i < std::size(timeouts); ++i) {
    const auto& [asked, given] = timeouts[i];
    const Answer timed = Curl("LOCK", "/public/timed-" + std::to_string(i), Alice(),
                              {"-H", "Timeout: " + asked, "--data", kLockBody});
    EXPECT_EQ(timed.status, 201) << asked;
    EXPECT_THAT(timed.body, HasSubstr(">" + given + "<")) << asked;
  }
  const Answer lock = Curl("LOCK", "/public/alice.txt", Alice(),
                           {"-D", "-", "-H", "Timeout: Infinite", "--data", kLockBody});
  ASSERT_EQ(lock.status, 201);
  const std::string token = "Lock-Token: <" + LockToken(lock.body) + ">";
  EXPECT_EQ(Curl("UNLOCK", "/public/alice.txt", bob, {"-H", token}).status, 403);
  EXPECT_EQ(Curl("PUT", "/public/admin.txt", admin, {"--data-binary", "a"}).status, 201);
  EXPECT_EQ(Curl("PUT", "/public/bob.txt", bob, {"--data-binary", "c"}).status, 204);
  EXPECT_EQ(Curl("UNLOCK", "/public/alice.txt", Alice(), {"-H", token}).status, 204);
  // An administrator lifts another's lock, and the access log names them.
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

  // A lock on a folder everyone writes is refused while it would cover
  // another's file; its token counts for its owner only.
  const std::string open = root_.Path("/volume1/public/open");
  ASSERT_EQ(Curl("MKCOL", "/public/open", Alice()).status, 201);
  ASSERT_EQ(Curl("MKCOL", "/public/open/deep", Alice()).status, 201);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(chmod((open + "/deep").c_str(), 0777), 0);
  ASSERT_EQ(Curl("PUT", "/public/open/deep/bob.txt", bob, {"--data-binary", "b"}).status, 201);
  for (const std::vector<std::string>& depth :
       {std::vector<std::string>{"-H", "Depth: infinity"}, std::vector<std::string>{}}) {
    std::vector<std::string> args = depth;
    args.insert(args.end(), {"--data", kLockBody});
    EXPECT_EQ(Curl("LOCK", "/public/open", Alice(), args).status, 403);
    EXPECT_EQ(Curl("LOCK", "/public/open/deep/", Alice(), args).status, 403);
  }
  EXPECT_EQ(Curl("PUT", "/public/open/deep/bob.txt", bob, {"--data-binary", "c"}).status, 204);
  EXPECT_EQ(Curl("DELETE", "/public/open/deep/bob.txt", bob).status, 204);

  // Nor over a folder of bob's that others may only read, empty as it is.
  ASSERT_EQ(Curl("MKCOL", "/public/open/deep/bobs", bob).status, 201);
  ASSERT_EQ(chmod((open + "/deep/bobs").c_str(), 0755), 0);
  EXPECT_EQ(
      Curl("LOCK", "/public/open", Alice(), {"-H", "Depth: infinity", "--data", kLockBody}).status,
      403);
  ASSERT_EQ(Curl("DELETE", "/public/open/deep/bobs", bob).status, 204);

  // With bob's file gone the lock holds; alice's 0666 file stays hers.
  ASSERT_EQ(Curl("PUT", "/public/open/deep/a.txt", Alice(), {"--data-binary", "a"}).status, 201);
  ASSERT_EQ(chmod((open + "/deep/a.txt").c_str(), 0666), 0);
  const Answer deep = Curl("LOCK", "/public/open", Alice(),
                           {"-D", "-", "-H", "Depth: infinity", "--data", kLockBody});
  ASSERT_EQ(deep.status, 200);
  const std::string with_token = "If: (<" + LockToken(deep.body) + ">)";
  EXPECT_EQ(Curl("PUT", "/public/open/deep/a.txt", bob, {"--data-binary", "x"}).status, 423);
  EXPECT_EQ(
      Curl("PUT", "/public/open/deep/a.txt", bob, {"-H", with_token, "--data-binary", "x"}).status,
      403);
  EXPECT_EQ(Read(open + "/deep/a.txt"), "a");
  EXPECT_EQ(
      Curl("PUT", "/public/open/deep/a.txt", Alice(), {"-H", with_token, "--data-binary", "y"})
          .status,
      204);
}

// Every kind of account (useradd's, the administrator, made by hand while
// the daemon runs) acts with its uid, primary group and listed groups, never
// root's; root's group never counts; a membership change counts at the next
// connection.
TEST_F(WebDAVDaemonTest, EachAccountRunsWithItsUidGroupAndGroups) {
  AddUsers({"bob", "admin"});
  const std::string passwd = root_.Path("/etc/passwd"), group = root_.Path("/etc/group");
  const gid_t administrators = GidIn(group, "administrators");
  ASSERT_NE(administrators, 0u);
  EnableHttp(http_port_);
  AddAccountByHand("dave", 2001, 2001);
  AddAccountByHand("erin", 2002, administrators);
  const std::string groups = Read(group);
  // bob is listed in a group with root's gid: it never counts.
  ASSERT_TRUE(WriteFile(group, groups + "team:x:3000:alice,admin,dave,erin\nwheel0:x:0:bob\n"));
  const std::string public_share = root_.Path("/volume1/public");
  for (const auto& [folder, gid] : {std::make_pair("team", 3000), std::make_pair("rootish", 0)}) {
    const std::string path = public_share + "/" + folder;
    ASSERT_EQ(mkdir(path.c_str(), 0770), 0);
    ASSERT_EQ(chown(path.c_str(), 0, static_cast<gid_t>(gid)), 0);
    ASSERT_EQ(chmod(path.c_str(), 0770), 0);
  }
  for (const std::string name : {"alice", "admin", "bob", "dave", "erin"}) {
    SCOPED_TRACE(name);
    const std::string user = name == "alice" ? Alice() : name + ":" + name + "-secret";
    ASSERT_EQ(Curl("PUT", "/public/" + name + ".txt", user, {"--data-binary", name}).status, 201);
    const struct stat put = StatOf(public_share + "/" + name + ".txt");
    EXPECT_EQ(put.st_uid, UidOf(name));
    EXPECT_EQ(put.st_gid, GidIn(passwd, name));
    EXPECT_NE(put.st_gid, 0u);
    EXPECT_EQ(Curl("PUT", "/public/team/" + name + ".txt", user, {"--data-binary", name}).status,
              name == "bob" ? 403 : 201);
    EXPECT_EQ(Curl("PUT", "/public/rootish/" + name + ".txt", user, {"--data-binary", name}).status,
              403);
  }
  EXPECT_TRUE(std::filesystem::is_empty(public_share + "/rootish"));
  // System accounts and root's group as primary: DavAccountsTest.
  EXPECT_EQ(StatOf(public_share + "/team/dave.txt").st_gid, 2001u);
  ASSERT_TRUE(WriteFile(group, groups + "team:x:3000:alice,bob\n"));
  EXPECT_EQ(Curl("PUT", "/public/team/b.txt", "bob:bob-secret", {"--data-binary", "b"}).status,
            201);
  EXPECT_EQ(Curl("PUT", "/public/team/d2.txt", "dave:dave-secret", {"--data-binary", "d"}).status,
            403);
  EXPECT_FALSE(Exists(public_share + "/team/d2.txt"));
  EXPECT_EQ(Read(public_share + "/team/b.txt"), "b");
}

// One identity per request: no wrong password for any account, no two
// Authorization fields; guessing brakes the guesser's network only; a new
// password counts at once; a kept connection closes on another identity.
TEST_F(WebDAVDaemonTest, OneVerifiedIdentityPerRequest) {
  AddUsers({"bob", "carol", "admin"});
  EnableHttp(http_port_);
  // A login from this network first: the guessing never turns it away, and
  // a wrong password never rides on the right one remembered.
  EXPECT_EQ(Curl("PROPFIND", "/", Alice(), {"-H", "Depth: 0"}).status, 207);
  // The daemon's bad logins, one table: a PUT each, nothing written.
  const std::string alice = "Authorization: Basic " + Base64(Alice());
  const std::string other = "Authorization: Basic " + Base64("bob:x");
  struct Bad {
    std::string why, where;
    std::vector<std::string> args;
    int status;
  };
  std::vector<Bad> bad = {
      {"no credentials", "/public/none.txt", {}, 401},
      {"no such account",
       "/public/mallory.txt",
       {"-u", "mallory:" + std::string(kAlicePassword)},
       401},
      {"another's password",
       "/homes/alice/b.txt",
       {"-u", "admin:" + std::string(kAlicePassword)},
       401},
      // Credentials two layers could read differently never lend alice's identity. They
      // count as guesses (from a network of their own here, leaving this one's free failures
      // to the rows below).
      {"a tab after Basic",
       "/homes/alice/tab.txt",
       {"-H", "Authorization: Basic\t" + Base64(Alice()), "--interface", "127.0.2.3"},
       401},
      {"two Authorization fields",
       "/homes/alice/two.txt",
       {"-H", alice, "-H", other, "--interface", "127.0.2.3"},
       400},
      {"two, the wrong first",
       "/homes/alice/two.txt",
       {"-H", other, "-H", alice, "--interface", "127.0.2.3"},
       400},
  };
  for (const std::string name : {"admin", "alice", "bob", "carol"}) {
    bad.push_back({"wrong password", "/public/" + name + ".txt", {"-u", name + ":wrong"}, 401});
    bad.push_back({"empty password", "/homes/" + name + "/w.txt", {"-u", name + ":"}, 401});
  }
  for (Bad& b : bad) {
    b.args.insert(b.args.end(), {"--data-binary", "x"});
    EXPECT_EQ(Curl("PUT", b.where, "", b.args).status, b.status) << b.why << " " << b.where;
    EXPECT_FALSE(Exists(root_.Path("/volume1" + b.where))) << b.why << " " << b.where;
  }
  int logged = 0;  // one line each, with why
  for (const std::string& line : ReadLines(root_.Path("/var/log/kivo/webdav-error.log"))) {
    logged += line.find("refused 401: PUT /public/alice.txt for alice: wrong password") !=
              std::string::npos;
  }
  EXPECT_EQ(logged, 1);

  // carol failed twice: each Retry-After is waited out and failed again
  // until a wait of 8 s holds her right password too, but not from a
  // network she logged in from before (wait lengths: the brake's tests).
  const std::vector<std::string> depth0 = {"-H", "Depth: 0"};
  std::vector<std::string> elsewhere = depth0;
  elsewhere.insert(elsewhere.end(), {"--interface", "127.0.1.2"});
  EXPECT_EQ(Curl("PROPFIND", "/", "carol:carol-secret", elsewhere).status, 207);
  std::vector<std::string> headers = depth0;
  headers.insert(headers.end(), {"-D", "-"});
  long retry_after = 0;
  for (int i = 0; i < 16 && retry_after < 8; ++i) {
    const Answer guess = Curl("PROPFIND", "/", "carol:wrong", headers);
    if (guess.status != 429) {
      ASSERT_EQ(guess.status, 401);
      continue;
    }
    const size_t at = guess.body.find("Retry-After: ");
    ASSERT_NE(at, std::string::npos);
    retry_after = atol(guess.body.c_str() + at + 13);
    ASSERT_GT(retry_after, 0);
    if (retry_after < 8) sleep(static_cast<unsigned>(retry_after));
  }
  ASSERT_GE(retry_after, 8);
  EXPECT_EQ(Curl("PROPFIND", "/", "carol:carol-secret", depth0).status, 429);
  EXPECT_EQ(Curl("PROPFIND", "/", "carol:carol-secret", elsewhere).status, 207);

  // The accounts' files last changed before the braking's waits: settled, so a kept
  // connection's login holds on its stamps alone (a later change: bob locked below).
  const int fd = Dial(http_port_);
  ASSERT_GE(fd, 0);
  const std::string options = "OPTIONS /public/ HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string as_bob = options + "Authorization: Basic Ym9iOmJvYi1zZWNyZXQ=\r\n\r\n";
  const std::string as_admin = options + "Authorization: Basic YWRtaW46YWRtaW4tc2VjcmV0\r\n\r\n";
  const std::string bob_wrong = options + "Authorization: Basic " + Base64("bob:x") + "\r\n\r\n";
  // Another login on a kept connection is checked anew, and answered.
  EXPECT_EQ(KeptStatus(fd, as_bob), 200);
  EXPECT_EQ(KeptStatus(fd, as_bob), 200);
  EXPECT_EQ(KeptStatus(fd, bob_wrong), 401) << "a wrong password on bob's connection";
  EXPECT_EQ(KeptStatus(fd, as_admin), 200) << "another identity on bob's connection";
  EXPECT_EQ(KeptStatus(fd, as_bob), 200);
  close(fd);
  // Locked while his connection is kept: its next request is refused.
  const int kept = Dial(http_port_);
  ASSERT_GE(kept, 0);
  EXPECT_EQ(KeptStatus(kept, as_bob), 200);
  std::string shadow = Read(root_.Path("/etc/shadow"));
  ASSERT_NE(shadow.find("\nbob:$"), std::string::npos);
  ASSERT_TRUE(WriteFile(root_.Path("/etc/shadow"), shadow.insert(shadow.find("\nbob:$") + 5, "!")));
  EXPECT_EQ(KeptStatus(kept, as_bob), 401) << "bob locked while his connection is kept";
  close(kept);
  EXPECT_EQ(Curl("PROPFIND", "/", "bob:bob-secret", depth0).status, 401);
  SetPassword("alice", "changed");
  EXPECT_EQ(Curl("PROPFIND", "/", Alice(), depth0).status, 401);
  EXPECT_EQ(Curl("PROPFIND", "/", "alice:changed", depth0).status, 207);
}

// A name no account has is braked as an account's is, each from a network
// of its own: a few free failures, then waits. Guessing made-up names costs
// a guesser as much, and the answers name no account. (How many pass
// before the first wait depends on the seconds crossed meanwhile, the
// brake counting whole seconds: its own tests have the exact counts.)
TEST_F(WebDAVDaemonTest, MadeUpNamesAreBrakedAsAccountsAre) {
  EnableHttp(http_port_);
  for (const auto& [guess, from] : {std::pair<std::string, std::string>{"alice:wrong", "127.0.3.1"},
                                    {"mallory:wrong", "127.0.4.1"}}) {
    Answer answer;
    for (int i = 0; i < 16 && answer.status != 429; ++i) {
      answer = Curl("PROPFIND", "/", guess, {"-H", "Depth: 0", "-D", "-", "--interface", from});
      ASSERT_THAT(answer.status, ::testing::AnyOf(401, 429)) << guess;
    }
    EXPECT_EQ(answer.status, 429) << guess << ": never braked";
    EXPECT_THAT(answer.body, HasSubstr("Retry-After: ")) << guess;
  }
}

// Slow clients, from one address or 48 /24s, hold a bounded share of the
// workers for a deadline: others are answered at once. An office behind a
// NAT (20 users, 64 kept logged-in connections in one burst) is served.
TEST_F(WebDAVDaemonTest, SlowClientsFromManyNetworksLeaveOthersServed) {
  std::vector<std::string> users;
  for (int i = 0; i < 20; ++i) users.push_back("user" + std::to_string(i));
  AddUsers(users);
  EnableHttp(http_port_);
  const struct { int networks, each; } floods[] = {{1, 70}, {48, 16}};
  for (const auto& flood : floods) {
    std::vector<int> slow;
    for (int n = 0; n < flood.networks; ++n) {
      const std::string source = "127.1." + std::to_string(n) + ".2";
      for (int i = 0; i < flood.each; ++i) {
        const int fd = Dial(http_port_, source);
        if (fd < 0) continue;
        const std::string start = "PROPFIND / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (write(fd, start.data(), start.size()) < 0) ADD_FAILURE() << "write";
        slow.push_back(fd);
      }
    }
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(Curl("PROPFIND", "/", Alice(), {"-H", "Depth: 0", "--max-time", "2"}).status, 207)
          << flood.networks << " networks, " << i;
    }
    for (int fd : slow) close(fd);
  }
  std::vector<int> fds(64, -1);
  std::vector<std::string> requests;
  for (size_t i = 0; i < fds.size(); ++i) {
    const std::string& user = users[i % users.size()];
    requests.push_back("OPTIONS /homes/" + user + "/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                       "Authorization: Basic " + Base64(user + ":" + user + "-secret") +
                       "\r\n\r\n");
  }
  // Each is served again: on its kept connection, or, where the event MPM
  // shut that idle connection while every worker was busy (as it does on
  // a loaded machine), on a new one from the same address.
  std::vector<std::thread> openers;
  std::vector<int> first(fds.size(), 0), second(fds.size(), 0);
  for (size_t i = 0; i < fds.size(); ++i) {
    openers.emplace_back([&, i] {
      fds[i] = Dial(http_port_, "127.0.0.9");
      if (fds[i] >= 0) first[i] = KeptStatus(fds[i], requests[i]);
      if (first[i] == 200) second[i] = KeptStatus(fds[i], requests[i]);
      if (first[i] == 200 && second[i] == 0) {
        close(fds[i]);
        fds[i] = Dial(http_port_, "127.0.0.9");
        if (fds[i] >= 0) second[i] = KeptStatus(fds[i], requests[i]);
      }
    });
  }
  for (std::thread& t : openers) t.join();
  for (size_t i = 0; i < fds.size(); ++i) {
    EXPECT_EQ(first[i], 200) << "connection " << i;
    EXPECT_EQ(second[i], 200) << "connection " << i;
  }
  // Kept past the age at which a connection not logged in counts as slow
  // (and short of the keep-alive timeout), the office's connections count
  // for nothing: one more from its address is served.
  sleep(KD_SLOW_SECONDS + 1);
  EXPECT_EQ(Curl("PROPFIND", "/", Alice(),
                 {"-H", "Depth: 0", "--interface", "127.0.0.9", "--max-time", "5"})
                .status,
            207);
  for (int fd : fds) close(fd);
}

// A calendar's folder, or one above it, moves and goes through the web API
// only; copies of it, and what lies beside it, stay the user's.
TEST_F(WebDAVDaemonTest, CalendarFoldersSurviveFileManagers) {
  EnableHttp(http_port_);
  ASSERT_EQ(Curl("MKCOL", "/public/office", Alice()).status, 201);
  ASSERT_EQ(Curl("MKCOL", "/public/office/2026", Alice()).status, 201);
  ASSERT_EQ(Curl("MKCOL", "/public/other", Alice()).status, 201);
  const Result made =
      root_.Call(kCalendar, "create",
                 R"({"share": "public", "destination": "public/office/2026", "fullpath": ")" +
                     root_.Path("/volume1/public/office/2026") + R"(", "calendarname": "Team"})",
                 "alice");
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string event = root_.Path("/volume1/public/office/2026/Team/event.ics");
  ASSERT_TRUE(WriteFile(event, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"));
  const std::string to = "Destination: http://127.0.0.1/public/";
  const struct {
    const char* method;
    const char* path;
    std::string destination;
    int status;
  } attempts[] = {
      {"MOVE", "/public/office/2026/Team", to + "Team", 403},
      {"MOVE", "/public/office/2026/Team/", to + "other/Team", 403},
      {"MOVE", "/public/office", to + "elsewhere", 403},
      {"COPY", "/public/other", to + "office", 403},
      {"MOVE", "/public/other", to + "office/2026/Team", 403},
      {"DELETE", "/public/office/2026/Team", "", 403},
      {"DELETE", "/public/office/2026/Team/", "", 403},
      {"DELETE", "/public/office//2026", "", 403},
      {"DELETE", "/public/office/", "", 403},
      {"DELETE", "/public/%6Fffice", "", 403},
      // Steps back in the Destination count as the path they lead to.
      {"MOVE", "/public/other", to + "x/../office/2026/Team", 403},
      {"MOVE", "/public/other", to + "other/%2e%2e/office", 403},
      // Copies of a calendar, and moves or deletes of what lies beside it, are fine (names
      // that share its prefix: DavCalendarsTest.PathsAtOrAboveARegisteredFolder).
      {"COPY", "/public/office/2026/Team", to + "other/Copy", 201},
      {"MOVE", "/public/other", to + "other2", 201},
      {"DELETE", "/public/other2/Copy", "", 204},
  };
  for (const auto& a : attempts) {
    std::vector<std::string> args = {"-H", "Overwrite: T"};
    if (!a.destination.empty()) args.insert(args.end(), {"-H", a.destination});
    const Answer answer = Curl(a.method, a.path, Alice(), args);
    EXPECT_EQ(answer.status, a.status) << a.method << " " << a.path << " " << a.destination;
    if (a.status == 403) {
      EXPECT_THAT(answer.body, HasSubstr("administration page"));
    }
  }
  EXPECT_TRUE(Exists(root_.Path("/volume1/public/office/2026/Team/.DAV")));
  EXPECT_TRUE(Exists(event));
  const Result listed = root_.Call(kCalendar, "list", "{}", "alice");
  EXPECT_THAT(listed.out, HasSubstr(R"("status":"normal")")) << listed.out;
  EXPECT_FALSE(Exists(root_.Path("/volume1/public/other2/Copy")));
}

// What is put into a calendar's folder is an item the CalDAV daemon serves,
// or refused with the reason: an exported calendar of several events, a
// broken file, one too large. Other names, other folders and a name that
// only begins like the calendar's are files as any.
TEST_F(WebDAVDaemonTest, CalendarFoldersTakeItemsOrSayWhyNot) {
  EnableHttp(http_port_);
  ASSERT_EQ(Curl("MKCOL", "/public/cal", Alice()).status, 201);
  const Result made =
      root_.Call(kCalendar, "create",
                 R"({"share": "public", "destination": "public/cal", "fullpath": ")" +
                     root_.Path("/volume1/public/cal") + R"(", "calendarname": "Team"})",
                 "alice");
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const auto event = [](const std::string& uid) {
    return "BEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20310101T000000Z\r\nDTSTART:20310101T100000Z\r\nEND:VEVENT\r\n";
  };
  const auto calendar = [](const std::string& events) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\n" + events + "END:VCALENDAR\r\n";
  };
  const std::string one = calendar(event("a")),
                    three = calendar(event("a") + event("b") + event("c"));
  const std::string big = root_.Path("/big.ics");
  ASSERT_TRUE(WriteFile(big, calendar(event("big") + std::string(9 << 20, ' '))));
  const std::vector<std::string> chunked = {"-H", "Transfer-Encoding: chunked"};
  const struct {
    std::string path, body;
    std::vector<std::string> extra;
    int status;
    const char* says;
  } puts[] = {
      {"/public/cal/Team/one.ics", one, {}, 201, nullptr},
      {"/public/cal/Team/chunked.ics", calendar(event("c") + event("c")), chunked, 201, nullptr},
      {"/public/cal/Team/export.ics", three, {}, 422, "different UIDs"},
      {"/public/cal/Team/one.ics", three, chunked, 422, "different UIDs"},  // one.ics stays
      {"/public/cal/Team/none.ics", calendar(""), {}, 422, "no event"},
      {"/public/cal/Team/broken.ics", "hello\r\n", {}, 415, "NAME:VALUE"},
      {"/public/cal/Team/card.ics", "BEGIN:VCARD\r\nFN:x\r\nEND:VCARD\r\n", {}, 415, "VCARD"},
      {"/public/cal/Team/%3Cb%3E.ics", calendar(event("<b>") + event("x")), {}, 422, "&lt;b&gt;"},
      {"/public/cal/Team/big.ics", "@" + big, {}, 413, "larger"},
      {"/public/cal/Team/big.ics", "@" + big, chunked, 413, "larger"},
      {"/public/cal/Team/empty.ics", "", {}, 201, nullptr},  // as file managers create
      {"/public/cal/Team/notes.txt", "hello", {}, 201, nullptr},
      {"/public/cal/Team/.hidden.ics", "hello", {}, 201, nullptr},
      {"/public/cal/Team.ics", "hello", {}, 201, nullptr},
      {"/public/cal/x.ics", three, {}, 201, nullptr},
  };
  for (const auto& p : puts) {
    std::vector<std::string> extra = p.extra;
    extra.insert(extra.end(), {"--data-binary", p.body});
    const Answer answer = Curl("PUT", p.path, Alice(), extra);
    EXPECT_EQ(answer.status, p.status) << p.path << " " << answer.body;
    if (p.says != nullptr) {
      EXPECT_THAT(answer.body, HasSubstr(p.says)) << p.path;
      EXPECT_THAT(answer.body, HasSubstr("calendar")) << p.path;
    }
  }
  // Copied or moved in from elsewhere, alike; what stays outside stays as it is.
  const std::string to = "Destination: http://127.0.0.1/public/cal/Team/";
  const struct {
    const char *method, *from, *to;
    int status;
  } copies[] = {
      {"COPY", "/public/cal/x.ics", "export.ics", 422},
      {"MOVE", "/public/cal/x.ics", "moved.ics", 422},
      {"COPY", "/public/cal/Team/notes.txt", "notes.ics", 415},
      {"MOVE", "/public/cal/Team/notes.txt", "notes2.ics", 415},
      {"COPY", "/public/cal/Team/one.ics", "copy.ics", 201},
      {"COPY", "/public/cal/x.ics", ".kept.ics", 201},
  };
  for (const auto& c : copies) {
    const Answer answer = Curl(c.method, c.from, Alice(), {"-H", to + c.to});
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.from << " " << answer.body;
  }
  EXPECT_TRUE(Exists(root_.Path("/volume1/public/cal/x.ics")));
  const std::string folder = root_.Path("/volume1/public/cal/Team/");
  EXPECT_EQ(Read(folder + "one.ics"), one);
  EXPECT_EQ(Read(folder + "copy.ics"), one);
  EXPECT_THAT(Read(folder + "chunked.ics"), HasSubstr("UID:c"));
  for (const char* refused : {"export.ics", "none.ics", "broken.ics", "card.ics", "big.ics",
                              "moved.ics", "notes.ics", "notes2.ics"}) {
    EXPECT_FALSE(Exists(folder + refused)) << refused;
  }
  EXPECT_EQ(Curl("GET", "/public/cal/Team/one.ics", Alice()).body, one);
}

// Six accounts on two worker threads, each on a kept connection: every
// request acts as its own account only, also after a refusal, a subrequest
// or a body cut short; no thread holds an identity between requests.
TEST_F(WebDAVDaemonTest, EveryRequestActsAsItsOwnAccountOnSharedThreads) {
  const std::vector<std::string> users = {"u0", "u1", "u2", "u3", "u4", "u5"};
  AddUsers(users);
  const std::string group = root_.Path("/etc/group"), passwd = root_.Path("/etc/passwd");
  ASSERT_TRUE(WriteFile(group, Read(group) + "team:x:3000:u0,u2,u4\n"));
  const std::string share = root_.Path("/volume1/public");
  ASSERT_EQ(mkdir((share + "/team").c_str(), 0770), 0);
  ASSERT_EQ(chown((share + "/team").c_str(), 0, 3000), 0);
  ASSERT_EQ(chmod((share + "/team").c_str(), 0770), 0);
  setenv("KIVO_WEBDAV_THREADS", "2", 1);
  EnableHttp(http_port_);
  unsetenv("KIVO_WEBDAV_THREADS");

  enum Check { kNone, kOwner, kTeam };
  struct Step {
    const char* method;
    std::string path, extra;  // {u}: the account, {r}: the round
    const char* body;
    int status, team_status;  // team_status: for the team's members
    Check check;
  };
  const Step steps[] = {
      {"PUT", "/public/{u}-{r}.txt", "", "x", 201, 201, kOwner},
      {"GET", "/public/missing-{u}", "", "", 404, 404, kNone},
      {"PUT", "/public/team/{u}-{r}.txt", "", "t", 403, 201, kTeam},
      {"PUT", "/homes/alice/{u}-{r}.txt", "", "h", 403, 403, kNone},
      {"COPY", "/public/{u}-{r}.txt", "Destination: http://127.0.0.1/public/{u}-{r}-copy.txt\r\n",
       "", 201, 201, kOwner},
      {"PUT", "/public/{u}-{r}-cut.txt", "", nullptr, 0, 0, kNone},  // a body cut short
      {"PROPFIND", "/public/", "Depth: 1\r\n", "", 207, 207, kNone},
  };
  auto fill = [](std::string text, const std::string& user, int round) {
    for (size_t at; (at = text.find("{u}")) != std::string::npos;) text.replace(at, 3, user);
    for (size_t at; (at = text.find("{r}")) != std::string::npos;) {
      text.replace(at, 3, std::to_string(round));
    }
    return text;
  };
  constexpr int kRounds = 4;
  std::vector<std::thread> clients;
  std::vector<std::string> failures(users.size());
  for (size_t i = 0; i < users.size(); ++i) {
    clients.emplace_back([&, i] {
      const std::string& user = users[i];
      const bool member = i % 2 == 0;
      const std::string auth =
          "Authorization: Basic " + Base64(user + ":" + user + "-secret") + "\r\n";
      int fd = Dial(http_port_);
      for (int round = 0; round < kRounds; ++round) {
        for (const Step& step : steps) {
          const std::string path = fill(step.path, user, round);
          std::string head = std::string(step.method) + " " + path +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                             fill(step.extra, user, round);
          if (step.body == nullptr) {
            const int cut = Dial(http_port_);
            const std::string partial =
                head + "Content-Length: 100000\r\n\r\n" + std::string(1000, 'c');
            if (write(cut, partial.data(), partial.size()) < 0) failures[i] += "cut write; ";
            usleep(20000);
            close(cut);
            continue;
          }
          head += "Content-Length: " + std::to_string(strlen(step.body)) + "\r\n\r\n" + step.body;
          int status = KeptStatus(fd, head);
          if (status == 0) {  // a kept-alive connection closed: sent again, as clients do
            close(fd);
            fd = Dial(http_port_);
            status = KeptStatus(fd, head);
          }
          const int expected = member ? step.team_status : step.status;
          if (status != expected) {
            failures[i] +=
                std::string(step.method) + " " + path + ": " + std::to_string(status) + "; ";
          }
        }
      }
      close(fd);
    });
  }
  for (std::thread& client : clients) client.join();
  for (size_t i = 0; i < users.size(); ++i) EXPECT_EQ(failures[i], "") << users[i];

  for (size_t i = 0; i < users.size(); ++i) {
    const std::string& user = users[i];
    for (int round = 0; round < kRounds; ++round) {
      for (const Step& step : steps) {
        if (step.check == kNone || (step.check == kTeam && i % 2 != 0)) continue;
        const std::string path =
            root_.Path("/volume1" + fill(step.check == kTeam || step.method[0] == 'P'
                                             ? step.path
                                             : "/public/{u}-{r}-copy.txt",
                                         user, round));
        const struct stat st = StatOf(path);
        EXPECT_EQ(st.st_uid, UidOf(user)) << path;
        EXPECT_EQ(st.st_gid, GidIn(passwd, user)) << path;
      }
      EXPECT_FALSE(Exists(root_.Path("/volume1/homes/alice/" + fill("{u}-{r}.txt", user, round))));
    }
  }
  const std::string log = Read(root_.Path("/var/log/kivo/webdav-error.log"));
  EXPECT_THAT(log, Not(HasSubstr("held an identity")));
  EXPECT_THAT(log, Not(HasSubstr("another request")));
  EXPECT_THAT(log, Not(HasSubstr("cannot give")));
}

}  // namespace
}  // namespace e2e
