// Users, passwords, sessions and the failed-credential limit, alone and
// through the API: who may read, who may command which device, and the
// audit row every control attempt leaves.
#include "web/auth.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <thread>

#include "input/checked_json.h"
#include "input/secret_file.h"
#include "store/history_store.h"
#include "web/front_gate.h"
#include "web/web_api.h"
#include "web_site.h"

// The simulated controllers answer at once (no pacing sleeps).
extern "C" int __wrap_usleep(useconds_t) { return 0; }

namespace {

using qmx::web::Auth;
using qmx::web::AuthOptions;
using qmx::web::Identity;
using qmx::web::Request;
using qmx::web::Response;
using qmx::web::Role;
using qmx::web::User;
using qmx::web::WebApi;

std::string Base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += abc[(n >> k) & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned n = static_cast<unsigned char>(in[i]) << 16;
    out += std::string{abc[(n >> 18) & 63], abc[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned n =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += std::string{abc[(n >> 18) & 63], abc[(n >> 12) & 63], abc[(n >> 6) & 63], '='};
  }
  return out;
}

std::string BasicAuth(const std::string& user, const std::string& password) {
  return "Basic " + Base64(user + ":" + password);
}

// Hashes are slow by design: made once for the whole program.
const std::string& Hash(const std::string& password) {
  static std::map<std::string, std::string> made;
  auto it = made.find(password);
  if (it == made.end()) {
    std::string error;
    it = made.emplace(password, qmx::web::HashPassword(password, error)).first;
    EXPECT_FALSE(it->second.empty()) << error;
  }
  return it->second;
}

std::vector<User> SomeUsers() {
  std::vector<User> users;
  std::string error;
  const std::string text = "vera:" + Hash("vera-password") + ":viewer\n" +
                           "otto:" + Hash("otto-password") + ":operator:power-200=100/102\n" +
                           "root:" + Hash("root-password") + ":operator\n";
  EXPECT_TRUE(qmx::web::ParseUsers(text, users, error)) << error;
  return users;
}

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + name + "-" + std::to_string(getpid());
}

TEST(Passwords, YescryptAndBcryptHashesVerifyOnlyTheirPassword) {
  const std::string& y = Hash("correct horse");
  EXPECT_EQ(y.rfind("$y$", 0), 0u) << y;
  EXPECT_TRUE(qmx::web::VerifyPassword("correct horse", y));
  EXPECT_FALSE(qmx::web::VerifyPassword("correct horsE", y));
  EXPECT_FALSE(qmx::web::VerifyPassword("", y));
  // Two hashes of one password differ (their salts).
  std::string error;
  EXPECT_NE(qmx::web::HashPassword("correct horse", error), y);

  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  ASSERT_NE(crypt_gensalt_rn("$2b$", 5, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data{};
  const char* b = crypt_rn("battery staple", setting, &data, sizeof data);
  ASSERT_NE(b, nullptr);
  const std::string bcrypt = b;
  EXPECT_EQ(bcrypt.rfind("$2b$05$", 0), 0u);
  EXPECT_TRUE(qmx::web::VerifyPassword("battery staple", bcrypt));
  EXPECT_FALSE(qmx::web::VerifyPassword("battery stapler", bcrypt));

  // Malformed hashes match nothing, also not an empty password.
  for (const std::string& bad :
       {std::string(), std::string("*"), std::string("$y$"), std::string("plain"),
        y.substr(0, y.size() - 3), std::string("$y$j9T$x$y:z")})
    EXPECT_FALSE(qmx::web::VerifyPassword("", bad)) << bad;
  EXPECT_FALSE(qmx::web::VerifyPassword(std::string("correct horse\0x", 15), y));
}

TEST(UsersFile, LinesParseOrFailNamingTheLine) {
  std::vector<User> users = SomeUsers();
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].role, Role::kViewer);
  EXPECT_EQ(users[1].role, Role::kOperator);
  EXPECT_EQ(users[1].devices.at("power-200"), (std::set<int>{100, 102}));
  EXPECT_TRUE(users[2].devices.empty());
  // What is written reads back the same.
  std::vector<User> again;
  std::string error;
  ASSERT_TRUE(qmx::web::ParseUsers(qmx::web::FormatUsers(users), again, error)) << error;
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[1].hash, users[1].hash);
  EXPECT_EQ(again[1].devices, users[1].devices);

  const std::string h = Hash("x-password");
  struct Case {
    std::string text, says;
  } cases[] = {
      {"# users\n\nann:" + h + ":admin\n", "line 3: user ann: the role must be viewer or operator"},
      {"ann:" + h + "\n", "line 1: a user is NAME:HASH:ROLE"},
      {"ann:" + h + ":viewer:x:y\n", "line 1: a user is NAME:HASH:ROLE"},
      {"a n:" + h + ":viewer\n", "line 1: the user name"},
      {":" + h + ":viewer\n", "line 1: the user name"},
      {"ann:secret:viewer\n", "line 1: user ann: the hash must be"},
      {"ann:$1$abc$def:viewer\n", "line 1: user ann: the hash must be"},
      {"ann:" + h + ":viewer:1=100\n", "only an operator has devices"},
      {"ann:" + h + ":operator:\n", "the device list is empty"},
      {"ann:" + h + ":operator:p1=101\n", "'101' for device 'p1' is no control code"},
      {"ann:" + h + ":operator:p1=100/\n", "'' for device 'p1' is no control code"},
      {"ann:" + h + ":operator:p1=100//102\n", "'' for device 'p1' is no control code"},
      {"ann:" + h + ":operator:p1=100,\n", "a device entry is DEVICE=CODE"},
      {"ann:" + h + ":operator:,p1=100\n", "a device entry is DEVICE=CODE"},
      {"ann:" + h + ":operator:p1\n", "a device entry is DEVICE=CODE"},
      {"ann:" + h + ":operator:p1=100,p1=102\n", "device 'p1' named twice"},
      {"ann:" + h + ":operator:p1=1e2\n", "is no control code"},
      {"ann:" + h + ":viewer\nann:" + h + ":operator\n", "line 2: user ann given twice"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(qmx::web::ParseUsers(c.text, users, error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << error << " / " << c.says;
  }
}

TEST(UsersFile, IsWrittenPrivateAndRefusedWhenOthersMayReadIt) {
  const std::string path = TempPath("users");
  std::string error;
  ASSERT_TRUE(qmx::web::WriteUsersFile(path, SomeUsers(), error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<User> users;
  ASSERT_TRUE(qmx::web::LoadUsersFile(path, users, error)) << error;
  EXPECT_EQ(users.size(), 3u);
  for (mode_t loose : {0640, 0604, 0620}) {
    ASSERT_EQ(chmod(path.c_str(), loose), 0);
    EXPECT_FALSE(qmx::web::LoadUsersFile(path, users, error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find("group or others"), std::string::npos) << error;
  }
  std::remove(path.c_str());
  EXPECT_FALSE(qmx::web::LoadUsersFile(path, users, error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
}

TEST(Token, WeakerThan128BitsIsRefused) {
  std::string error;
  for (const char* weak : {"0123456789abcdef", "0123456789abcdef0123456789abcde",
                           "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "abababababababababababab",
                           "aaaaaaaaaaaaaaaaaaaaaaaaabcdefghij", "Zm9vYmFyYmF6cXV4MTIz"}) {
    EXPECT_FALSE(qmx::web::TokenIsStrong(weak, error)) << weak;
    EXPECT_FALSE(error.empty());
  }
  for (const char* strong : {"3f1c9a0be7d24c58a6e1b0f97d3c2e41", "q7Xk-2fLp_9ZrT0vYw3NbA",
                             "Kq8v0mW1r3Tz6yPb5Hc2Lx9Nd4Fg7Js0"})
    EXPECT_TRUE(qmx::web::TokenIsStrong(strong, error)) << strong << ": " << error;
  // A token file others may read is refused like the users file.
  const std::string path = TempPath("token");
  std::ofstream(path) << "3f1c9a0be7d24c58a6e1b0f97d3c2e41\n";
  chmod(path.c_str(), 0644);
  EXPECT_FALSE(qmx::SecretFileIsPrivate(path, "the users file", error));
  EXPECT_NE(error.find("mode 0644"), std::string::npos) << error;
  chmod(path.c_str(), 0600);
  EXPECT_TRUE(qmx::SecretFileIsPrivate(path, "the users file", error)) << error;
  std::remove(path.c_str());
}

struct Clocked {
  int64_t now = 1'800'000'000;
  std::vector<std::string> log;
  AuthOptions Options() {
    AuthOptions o;
    o.users = SomeUsers();
    o.token = "3f1c9a0be7d24c58a6e1b0f97d3c2e41";
    o.clock = [this] { return now; };
    o.log = [this](const std::string& l) { log.push_back(l); };
    return o;
  }
};

TEST(AuthLimits, FiveFailuresInAMinuteShutTheAddressOutForAMinute) {
  Clocked c;
  Auth auth(c.Options());
  const std::string good = BasicAuth("vera", "vera-password");
  EXPECT_EQ(auth.Identify(good, "", "10.0.0.9").kind, Identity::kUser);
  for (int i = 0; i < 5; ++i) {
    c.now += 5;
    EXPECT_EQ(auth.Identify(BasicAuth("vera", "guess"), "", "10.0.0.9").kind, Identity::kBad) << i;
  }
  // The sixth: refused unchecked, also with the right password; another
  // address is not touched.
  EXPECT_EQ(auth.Identify(BasicAuth("vera", "guess"), "", "10.0.0.9").kind, Identity::kLimited);
  EXPECT_EQ(auth.Identify(good, "", "10.0.0.9").kind, Identity::kLimited);
  std::string session;
  EXPECT_EQ(auth.Login("vera", "vera-password", "10.0.0.9", session).kind, Identity::kLimited);
  EXPECT_TRUE(session.empty());
  EXPECT_EQ(auth.Identify(good, "", "10.0.0.10").kind, Identity::kUser);
  // Logged once for the burst, with a count.
  ASSERT_EQ(c.log.size(), 1u);
  EXPECT_NE(c.log[0].find("10.0.0.9"), std::string::npos) << c.log[0];
  c.now += 59;
  EXPECT_EQ(auth.Identify(good, "", "10.0.0.9").kind, Identity::kLimited);
  c.now += 1;
  EXPECT_EQ(auth.Identify(good, "", "10.0.0.9").kind, Identity::kUser);
  // The next report came 30 s or more later, counting the three refused
  // since the first.
  ASSERT_EQ(c.log.size(), 2u);
  EXPECT_NE(c.log[1].find(": 3 request"), std::string::npos) << c.log[1];

  // Failures spread wider than a minute never add up to five.
  for (int i = 0; i < 10; ++i) {
    c.now += 16;
    EXPECT_EQ(auth.Identify(BasicAuth("otto", "guess"), "", "10.0.0.11").kind, Identity::kBad);
  }
  // A wrong token and a malformed header count as failures too; the address
  // in the log is data.
  for (const char* h : {"Bearer nope", "Bearer nope", "Basic !!!!", "Digest x", "Bearer nope"})
    EXPECT_EQ(auth.Identify(h, "", "evil\n1").kind, Identity::kBad) << h;
  EXPECT_EQ(auth.Identify("Bearer 3f1c9a0be7d24c58a6e1b0f97d3c2e41", "", "evil\n1").kind,
            Identity::kLimited);
  EXPECT_EQ(c.log.back().find('\n'), std::string::npos) << c.log.back();
}

TEST(AuthSessions, EndAfterIdleTimeAfterTheirLifetimeAndAtLogout) {
  Clocked c;
  Auth auth(c.Options());
  std::string s1;
  const Identity who = auth.Login("otto", "otto-password", "10.0.0.1", s1);
  ASSERT_EQ(who.kind, Identity::kUser);
  EXPECT_EQ(who.role, Role::kOperator);
  EXPECT_EQ(s1.size(), 32u);  // 128 random bits
  const std::string cookie = "a=b; k417t_session=" + s1 + "; c=d";
  EXPECT_EQ(auth.Identify("", cookie, "x").name, "otto");
  // Used every 7 h it lives on, to its 24 h.
  for (int i = 0; i < 3; ++i) {
    c.now += 7 * 3600;
    EXPECT_EQ(auth.Identify("", cookie, "x").kind, Identity::kUser) << i;
  }
  c.now += 3 * 3600;
  EXPECT_EQ(auth.Identify("", cookie, "x").kind, Identity::kBad);
  // 8 h without use ends it.
  std::string s2;
  ASSERT_EQ(auth.Login("vera", "vera-password", "10.0.0.1", s2).kind, Identity::kUser);
  EXPECT_NE(s2, s1);
  c.now += 8 * 3600 - 1;
  EXPECT_EQ(auth.Identify("", "k417t_session=" + s2, "x").kind, Identity::kUser);
  c.now += 8 * 3600;
  EXPECT_EQ(auth.Identify("", "k417t_session=" + s2, "x").kind, Identity::kBad);
  // Logout ends it at once; a made-up id is nobody.
  std::string s3;
  ASSERT_EQ(auth.Login("vera", "vera-password", "10.0.0.1", s3).kind, Identity::kUser);
  auth.Logout("k417t_session=" + s3);
  EXPECT_EQ(auth.Identify("", "k417t_session=" + s3, "x").kind, Identity::kBad);
  EXPECT_EQ(auth.Identify("", "k417t_session=" + std::string(32, '0'), "x").kind, Identity::kBad);
  EXPECT_EQ(auth.Login("nobody", "vera-password", "10.0.0.1", s3).kind, Identity::kBad);
  EXPECT_EQ(Auth::CookieHeader("abc", 86400),
            "k417t_session=abc; HttpOnly; Secure; SameSite=Strict; Path=/; Max-Age=86400");
}

Json::Value Body(const Response& r) {
  Json::Value v;
  std::string err;
  EXPECT_TRUE(qmx::json::Parse(r.body, "answer", v, err)) << err << "\n" << r.body;
  return v;
}

// The API over a running site with the users above.
class AuthApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_unique<k417t_web_test::Site>(2, "auth_api_test");
    opts_.users = SomeUsers();
    opts_.control = true;
    site_->host->Start();
    ASSERT_TRUE(site_->WaitRounds(1));
  }
  void TearDown() override {
    site_->host->Shutdown();
    site_.reset();
  }
  Request Control(unsigned device, int code, const std::string& auth, const std::string& peer) {
    Request r;
    r.method = "POST";
    r.path = "/api/devices/" + std::to_string(device) + "/control";
    r.content_type = "application/json";
    r.body = "{\"code\":" + std::to_string(code) + "}";
    r.authorization = auth;
    r.peer = peer;
    return r;
  }
  // The audit rows once `n` are committed (the history commits them on its
  // next flush).
  std::vector<qmx::store::AuditEntry> AuditRows(size_t n) {
    std::vector<qmx::store::AuditEntry> rows;
    for (int i = 0; i < 200; ++i) {
      rows = site_->view->History()->Audit(0, INT64_MAX / 2, 1000);
      if (rows.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return rows;
  }
  qmx::web::ApiOptions opts_;
  std::unique_ptr<k417t_web_test::Site> site_;
};

TEST_F(AuthApiTest, ControlNeedsAnOperatorAllowedThatDeviceAndCode) {
  WebApi api(*site_->view, opts_);
  // A viewer: 403, one row saying why.
  const Response viewer = api.Handle(Control(200, 100, BasicAuth("vera", "vera-password"), "p1"));
  EXPECT_EQ(viewer.status, 403) << viewer.body;
  EXPECT_NE(Body(viewer)["error"].asString().find("user vera may not"), std::string::npos);
  // otto may send 100 to power-200, not 104, nor anything to device 100.
  const Response ok = api.Handle(Control(200, 100, BasicAuth("otto", "otto-password"), "p2"));
  EXPECT_EQ(ok.status, 200) << ok.body;
  const Response code = api.Handle(Control(200, 104, BasicAuth("otto", "otto-password"), "p3"));
  EXPECT_EQ(code.status, 403) << code.body;
  const Response dev = api.Handle(Control(100, 100, BasicAuth("otto", "otto-password"), "p4"));
  EXPECT_EQ(dev.status, 403) << dev.body;
  // A wrong password: 401 with the Basic challenge, unless from the page.
  Request wrong = Control(200, 100, BasicAuth("otto", "nope"), "p5");
  Response bad = api.Handle(wrong);
  EXPECT_EQ(bad.status, 401);
  EXPECT_TRUE(bad.challenge);
  wrong.from_page = true;
  bad = api.Handle(wrong);
  EXPECT_EQ(bad.status, 401);
  EXPECT_FALSE(bad.challenge);
  // No credentials at all.
  EXPECT_EQ(api.Handle(Control(200, 100, "", "p6")).status, 401);

  const auto rows = AuditRows(7);
  ASSERT_EQ(rows.size(), 7u);
  std::map<std::string, const qmx::store::AuditEntry*> by_peer;
  std::map<std::string, int> per_peer;
  for (const auto& r : rows) {
    ++per_peer[r.peer];
    by_peer[r.peer] = &r;
  }
  EXPECT_EQ(per_peer, (std::map<std::string, int>{
                          {"p1", 1}, {"p2", 1}, {"p3", 1}, {"p4", 1}, {"p5", 2}, {"p6", 1}}));
  EXPECT_EQ(by_peer.at("p1")->who, "vera");
  EXPECT_EQ(by_peer.at("p1")->outcome, "refused");
  EXPECT_NE(by_peer.at("p1")->reason.find("user vera may not"), std::string::npos);
  EXPECT_EQ(by_peer.at("p2")->who, "otto");
  EXPECT_EQ(by_peer.at("p3")->outcome, "refused");
  EXPECT_EQ(by_peer.at("p4")->outcome, "refused");
  EXPECT_EQ(by_peer.at("p5")->outcome, "bad credentials");
  EXPECT_EQ(by_peer.at("p6")->outcome, "bad credentials");

  // The audit API: operators only.
  Request audit;
  audit.method = "GET";
  audit.path = "/api/audit";
  audit.query = "limit=3";
  audit.authorization = BasicAuth("vera", "vera-password");
  EXPECT_EQ(api.Handle(audit).status, 403);
  audit.authorization = BasicAuth("root", "root-password");
  const Response list = api.Handle(audit);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Body(list)["audit"].size(), 3u);
  audit.query = "limit=0";
  EXPECT_EQ(api.Handle(audit).status, 400);
}

TEST_F(AuthApiTest, GuessingControlCredentialsIsLimitedAndAuditedSparingly) {
  int64_t now = 1'800'000'000;
  opts_.clock = [&now] { return now; };
  WebApi api(*site_->view, opts_);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(api.Handle(Control(200, 100, BasicAuth("otto", "guess"), "9.9.9.9")).status, 401);
  // The 6th, also with the right password: 429; a flood of them leaves one
  // row within 30 s, the next one carries the count.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(api.Handle(Control(200, 100, BasicAuth("otto", "otto-password"), "9.9.9.9")).status,
              429);
  now += 31;
  EXPECT_EQ(api.Handle(Control(200, 100, "", "9.9.9.9")).status,
            401);  // no credentials: not limited
  EXPECT_EQ(api.Handle(Control(200, 100, "Bearer x", "9.9.9.9")).status, 429);
  const auto rows = AuditRows(8);
  ASSERT_EQ(rows.size(), 8u);  // 5 bad, 2 limited, 1 without credentials
  std::multiset<std::string> limited;
  for (const auto& r : rows)
    if (r.outcome == "rate-limited") limited.insert(r.reason.substr(r.reason.rfind("; ")));
  EXPECT_EQ(limited, (std::multiset<std::string>{
                         "; 1 control attempt(s) from this address since the last row",
                         "; 20 control attempt(s) from this address since the last row"}));
  // Every row names the command the body asked for, also those refused
  // before the body was taken.
  for (const auto& r : rows) EXPECT_EQ(r.code, 100) << r.outcome << ": " << r.reason;

  // A burst that ends within the 30 s gets its row when it is due (the
  // next round's hook) or at stop, not only when the address comes back.
  auto all = [this] { return site_->view->History()->Audit(0, INT64_MAX / 2, 1000); };
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(api.Handle(Control(200, 100, "Bearer x", "9.9.9.9")).status, 429);
  api.AuditLimitedAttempts(false);
  EXPECT_EQ(all().size(), 8u);  // not due yet
  now += 31;
  api.AuditLimitedAttempts(false);
  const auto after = all();
  ASSERT_EQ(after.size(), 9u);
  EXPECT_EQ(after.back().outcome, "rate-limited");
  EXPECT_EQ(after.back().code, 100);
  EXPECT_EQ(after.back().peer, "9.9.9.9");
  EXPECT_EQ(after.back().reason.rfind("7 control attempt(s)", 0), 0u) << after.back().reason;
  api.AuditLimitedAttempts(true);
  EXPECT_EQ(all().size(), 9u);  // nothing left
}

TEST_F(AuthApiTest, ReadsNeedAUserWhenRequiredAndBasicWorksForMetrics) {
  opts_.reads_need_user = true;
  opts_.token = "3f1c9a0be7d24c58a6e1b0f97d3c2e41";
  WebApi api(*site_->view, opts_);
  Request r;
  r.method = "GET";
  for (const char* path : {"/metrics", "/api/devices", "/api/alarms", "/api/config",
                           "/api/devices/100", "/api/audit"}) {
    r.path = path;
    r.authorization = "";
    const Response no = api.Handle(r);
    EXPECT_EQ(no.status, 401) << path;
    EXPECT_TRUE(no.challenge) << path;
    r.authorization = BasicAuth("vera", "vera-password");
    EXPECT_EQ(api.Handle(r).status, std::string(path) == "/api/audit" ? 403 : 200) << path;
  }
  // The page itself is served: it shows the login form.
  r.path = "/";
  r.authorization = "";
  EXPECT_EQ(api.Handle(r).status, 200);
  r.path = "/metrics";
  r.authorization = BasicAuth("vera", "wrong");
  EXPECT_EQ(api.Handle(r).status, 401);
  r.authorization = "Bearer 3f1c9a0be7d24c58a6e1b0f97d3c2e41";
  const Response metrics = api.Handle(r);
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("# TYPE"), std::string::npos);
  // The page's login: a session cookie, then reads with it; logout ends it.
  Request login;
  login.method = "POST";
  login.path = "/api/login";
  login.content_type = "application/json";
  login.body = "{\"user\":\"vera\",\"password\":\"vera-password\"}";
  const Response in = api.Handle(login);
  ASSERT_EQ(in.status, 200) << in.body;
  ASSERT_EQ(in.set_cookie.rfind("k417t_session=", 0), 0u) << in.set_cookie;
  const std::string cookie = in.set_cookie.substr(0, in.set_cookie.find(';'));
  Request config;
  config.method = "GET";
  config.path = "/api/config";
  config.cookie = cookie;
  const Response c = api.Handle(config);
  ASSERT_EQ(c.status, 200);
  EXPECT_EQ(Body(c)["user"].asString(), "vera");
  EXPECT_EQ(Body(c)["role"].asString(), "viewer");
  Request out = login;
  out.path = "/api/logout";
  out.body = "";
  out.cookie = cookie;
  EXPECT_NE(api.Handle(out).set_cookie.find("Max-Age=0"), std::string::npos);
  config.from_page = true;
  const Response gone = api.Handle(config);
  EXPECT_EQ(gone.status, 401);
  EXPECT_FALSE(gone.challenge);
  login.body = "{\"user\":\"vera\",\"password\":\"nope\"}";
  EXPECT_EQ(api.Handle(login).status, 401);
  login.body = "{\"user\":\"vera\"}";
  EXPECT_EQ(api.Handle(login).status, 400);

  // On loopback without the requirement reads stay open; a wrong password
  // is still said.
  opts_.reads_need_user = false;
  WebApi open(*site_->view, opts_);
  r.authorization = "";
  EXPECT_EQ(open.Handle(r).status, 200);
  r.authorization = BasicAuth("vera", "wrong");
  EXPECT_EQ(open.Handle(r).status, 401);
  EXPECT_TRUE(qmx::web::IsLoopback("127.0.0.1"));
  EXPECT_TRUE(qmx::web::IsLoopback("127.1.2.3"));
  EXPECT_TRUE(qmx::web::IsLoopback("::1"));
  EXPECT_FALSE(qmx::web::IsLoopback("0.0.0.0"));
  EXPECT_FALSE(qmx::web::IsLoopback("::"));
  EXPECT_FALSE(qmx::web::IsLoopback("192.168.1.2"));
}

}  // namespace

// Alarm actions: the same door keepers as control (a user with the
// operator role allowed the device, from this page), every attempt audited,
// each member of the body checked before the board is asked.
class AlarmActionTest : public AuthApiTest {
 protected:
  void SetUp() override {
    AuthApiTest::SetUp();
    now_ = static_cast<int64_t>(std::time(nullptr));
    // One raised alarm on each device, as a round's events would bring it.
    for (unsigned device : {100u, 200u}) {
      qmx::store::AlarmEvent e;
      e.time = now_;
      e.data_id = device + 1;
      e.key = "AC";
      e.seq = 3;
      e.level = 2;
      e.code = "06001";
      e.name = "交流停电";
      e.text = "第1路交流<停电>";
      e.raised = true;
      site_->view->Board().OnEvents(device, {e}, now_);
    }
  }
  Request Act(const std::string& body, const std::string& auth, const std::string& peer) {
    Request r;
    r.method = "POST";
    r.path = "/api/alarm-action";
    r.content_type = "application/json";
    r.body = body;
    r.authorization = auth;
    r.peer = peer;
    return r;
  }
  static std::string Ack(unsigned device) {
    return "{\"device\":" + std::to_string(device) + ",\"alarm\":\"" + std::to_string(device + 1) +
           "_AC_3\",\"action\":\"acknowledge\",\"comment\":\"seen <b>\"}";
  }
  Json::Value Board(WebApi& api) {
    Request r;
    r.method = "GET";
    r.path = "/api/alarm-board";
    const Response a = api.Handle(r);
    EXPECT_EQ(a.status, 200) << a.body;
    return Body(a);
  }
  static const Json::Value* Listed(const Json::Value& board, const std::string& id) {
    for (const Json::Value& a : board["alarms"])
      if (a["id"].asString() == id) return &a;
    return nullptr;
  }
  int64_t now_ = 0;
};

TEST_F(AlarmActionTest, OnlyAnOperatorAllowedTheDeviceActsAndEveryAttemptIsAudited) {
  WebApi api(*site_->view, opts_);
  const std::string otto = BasicAuth("otto", "otto-password");
  // A viewer, an operator of another device, nobody, a wrong password.
  const Response viewer = api.Handle(Act(Ack(200), BasicAuth("vera", "vera-password"), "p1"));
  EXPECT_EQ(viewer.status, 403) << viewer.body;
  EXPECT_NE(Body(viewer)["error"].asString().find("user vera may not act"), std::string::npos);
  EXPECT_EQ(api.Handle(Act(Ack(100), otto, "p2")).status, 403);
  EXPECT_EQ(api.Handle(Act(Ack(200), "", "p3")).status, 401);
  EXPECT_EQ(api.Handle(Act(Ack(200), BasicAuth("otto", "nope"), "p4")).status, 401);
  // A session's request from another site's page.
  Request foreign = Act(Ack(200), otto, "p5");
  foreign.origin = "http://evil.example";
  foreign.origin_sent = true;
  foreign.host = "gateway:8080";
  EXPECT_EQ(api.Handle(foreign).status, 403);
  {
    const Json::Value b = Board(api);
    const Json::Value* a = Listed(b, "201_AC_3");
    ASSERT_NE(a, nullptr) << b;
    EXPECT_EQ((*a)["state"].asString(), "active_unacknowledged");
    EXPECT_EQ(b["kpis"]["unacknowledged"].asUInt(), 2u) << b;
  }
  // otto may tend device 200 (its allow-list names power-200, for codes
  // 100 and 102 only: alarms are not codes).
  const Response ok = api.Handle(Act(Ack(200), otto, "p6"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(Body(ok)["ok"].asBool());
  // The board refuses a second acknowledgement and a shelf beyond 24 h.
  const Response again = api.Handle(Act(Ack(200), otto, "p7"));
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_FALSE(Body(again)["ok"].asBool());
  EXPECT_EQ(Body(again)["reason"].asString(), "already acknowledged");
  const Response long_shelf = api.Handle(
      Act(R"({"device":200,"alarm":"201_AC_3","action":"shelve","duration_s":90000})", otto, "p8"));
  EXPECT_EQ(long_shelf.status, 409) << long_shelf.body;
  {
    const Json::Value b = Board(api);
    const Json::Value* a = Listed(b, "201_AC_3");
    ASSERT_NE(a, nullptr) << b;
    EXPECT_EQ((*a)["state"].asString(), "active_acknowledged");
    EXPECT_EQ((*a)["ack"]["who"].asString(), "otto");
    EXPECT_EQ((*a)["ack"]["comment"].asString(), "seen <b>");
    EXPECT_EQ((*a)["device_name"].asString(), "power-200");
    EXPECT_EQ(Listed(b, "101_AC_3")->operator[]("state").asString(), "active_unacknowledged");
    EXPECT_EQ(b["kpis"]["unacknowledged"].asUInt(), 1u) << b;
  }
  // Maintenance of the device, then its end; the device list shows the mark.
  ASSERT_EQ(api.Handle(Act(R"({"device":200,"action":"maintenance","duration_s":3600,)"
                           R"("comment":"rectifier swap"})",
                           otto, "p9"))
                .status,
            200);
  Request devices;
  devices.method = "GET";
  devices.path = "/api/devices";
  const Json::Value list = Body(api.Handle(devices));
  ASSERT_EQ(list["devices"].size(), 2u);
  for (const Json::Value& d : list["devices"]) {
    if (d["id"].asUInt() == 200) {
      EXPECT_EQ(d["maintenance"]["who"].asString(), "otto") << d;
      EXPECT_EQ(d["maintenance"]["comment"].asString(), "rectifier swap");
      EXPECT_GE(d["maintenance"]["until"].asInt64(), now_ + 3600);
      EXPECT_EQ(d["unacknowledged"].asUInt(), 0u);
    } else {
      EXPECT_TRUE(d["maintenance"].isNull()) << d;
      EXPECT_EQ(d["unacknowledged"].asUInt(), 1u);
    }
  }
  {
    const Json::Value b = Board(api);
    ASSERT_EQ(b["maintenance"].size(), 1u) << b;
    EXPECT_EQ(b["maintenance"][0]["device"].asUInt(), 200u);
    EXPECT_EQ(Listed(b, "201_AC_3")->operator[]("state").asString(), "out_of_service");
  }
  EXPECT_EQ(api.Handle(Act(R"({"device":200,"action":"maintenance_end"})", otto, "p10")).status,
            200);
  EXPECT_EQ(api.Handle(Act(R"({"device":200,"action":"maintenance_end"})", otto, "p11")).status,
            409);

  // One row per attempt, refused ones with the reason and the action named.
  const auto rows = AuditRows(11);
  ASSERT_EQ(rows.size(), 11u);
  std::map<std::string, const qmx::store::AuditEntry*> by_peer;
  for (const auto& r : rows) by_peer[r.peer] = &r;
  EXPECT_EQ(by_peer.at("p1")->outcome, "refused");
  EXPECT_EQ(by_peer.at("p1")->who, "vera");
  EXPECT_EQ(by_peer.at("p1")->reason.rfind("acknowledge 201_AC_3: user vera may not", 0), 0u)
      << by_peer.at("p1")->reason;
  EXPECT_EQ(by_peer.at("p2")->outcome, "refused");
  EXPECT_EQ(by_peer.at("p2")->device, 100u);
  EXPECT_EQ(by_peer.at("p3")->outcome, "bad credentials");
  EXPECT_EQ(by_peer.at("p4")->outcome, "bad credentials");
  EXPECT_EQ(by_peer.at("p5")->outcome, "refused");
  EXPECT_EQ(by_peer.at("p6")->outcome, "done");
  EXPECT_EQ(by_peer.at("p7")->outcome, "refused");
  EXPECT_EQ(by_peer.at("p9")->outcome, "done");
  EXPECT_NE(by_peer.at("p9")->reason.find("rectifier swap"), std::string::npos);
  for (const auto& r : rows) EXPECT_EQ(r.via, "http");
}

TEST_F(AlarmActionTest, MalformedBodiesAreRefusedBeforeTheBoard) {
  WebApi api(*site_->view, opts_);
  const std::string root = BasicAuth("root", "root-password");
  const std::string long_comment(201, 'x');
  const char* const bodies[] = {
      "",
      "not json",
      "[1]",
      R"({"device":200,"alarm":"201_AC_3","action":"acknowledge","extra":1})",
      R"({"device":"200","alarm":"201_AC_3","action":"acknowledge"})",
      R"({"device":-1,"alarm":"201_AC_3","action":"acknowledge"})",
      R"({"device":200.5,"alarm":"201_AC_3","action":"acknowledge"})",
      R"({"device":200,"alarm":"201_AC_3","action":"delete"})",
      R"({"device":200,"alarm":"201_AC_3"})",
      R"({"device":200,"action":"acknowledge"})",
      R"({"device":200,"alarm":7,"action":"acknowledge"})",
      R"({"device":200,"alarm":"201_AC_3","action":"acknowledge","comment":7})",
      R"({"device":200,"alarm":"201_AC_3","action":"shelve"})",
      R"({"device":200,"alarm":"201_AC_3","action":"shelve","duration_s":3600.5})",
      R"({"device":200,"alarm":"201_AC_3","action":"shelve","duration_s":"3600"})",
      R"({"device":200,"alarm":"201_AC_3","action":"shelve","duration_s":0})",
      R"({"device":200,"alarm":"201_AC_3","action":"shelve","duration_s":9223372036854775807})",
      R"({"device":200,"alarm":"201_AC_3","action":"acknowledge","duration_s":60})",
      R"({"device":200,"alarm":"201_AC_3","action":"maintenance","duration_s":60})",
  };
  int n = 0;
  for (const char* body : bodies) {
    const Response r = api.Handle(Act(body, root, "m" + std::to_string(n++)));
    EXPECT_EQ(r.status, 400) << body << " -> " << r.body;
    EXPECT_TRUE(Body(r)["error"].isString());
  }
  const std::string too_long = R"({"device":200,"alarm":"201_AC_3","action":"acknowledge",)"
                               R"("comment":")" +
                               long_comment + "\"}";
  EXPECT_EQ(api.Handle(Act(too_long, root, "m-long")).status, 400);
  // 200 bytes of comment are fine.
  const std::string fits = R"({"device":200,"alarm":"201_AC_3","action":"acknowledge",)"
                           R"("comment":")" +
                           long_comment.substr(1) + "\"}";
  EXPECT_EQ(api.Handle(Act(fits, root, "m-fits")).status, 200);
  Request plain = Act(Ack(100), root, "m-type");
  plain.content_type = "text/plain";
  EXPECT_EQ(api.Handle(plain).status, 415);
  EXPECT_EQ(api.Handle(Act(R"({"device":300,"action":"maintenance_end"})", root, "m-dev")).status,
            404);
  // An alarm the board does not list: the board's refusal.
  const Response unknown = api.Handle(
      Act(R"({"device":200,"alarm":"201_AC_4","action":"acknowledge"})", root, "m-unknown"));
  EXPECT_EQ(unknown.status, 409) << unknown.body;
  Request get = Act("", root, "m-get");
  get.method = "GET";
  EXPECT_EQ(api.Handle(get).status, 405);
  // Every POST left its row, the refused ones saying "refused".
  const auto rows = AuditRows(std::size(bodies) + 5);
  EXPECT_EQ(rows.size(), std::size(bodies) + 5);
  for (const auto& r : rows)
    if (r.peer != "m-fits") EXPECT_EQ(r.outcome, "refused") << r.peer << ": " << r.reason;
}
