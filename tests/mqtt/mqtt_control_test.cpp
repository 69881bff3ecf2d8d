// Control requests from the broker: what reaches the line and what is
// refused with a reason, for a device with and without an allow-list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mqtt/mqtt_export.h"

namespace {

using qmx::exporter::ControlRequest;
using qmx::exporter::MqttDevice;
using qmx::exporter::ParseControlRequest;

MqttDevice Allowing(std::set<int> codes) {
  MqttDevice d;
  d.id = 100;
  d.name = "power-1";
  d.control = std::move(codes);
  return d;
}

// The reason, or "" when the request is taken.
std::string Refusal(const std::string& payload, const MqttDevice& d) {
  ControlRequest r;
  std::string reason;
  return ParseControlRequest(payload, d, r, reason) ? "" : reason;
}

}  // namespace

TEST(MqttControlRequest, TakenWithItsByteAndId) {
  const MqttDevice d = Allowing({100, 106});
  ControlRequest r;
  std::string reason;
  ASSERT_TRUE(ParseControlRequest(R"({"code": 106, "byte": 255, "id": "a1"})", d, r, reason))
      << reason;
  EXPECT_EQ(106, r.code);
  EXPECT_EQ(255, r.byte);
  EXPECT_EQ("a1", r.id.asString());
  ControlRequest plain;
  ASSERT_TRUE(ParseControlRequest(R"({"code": 100, "id": 42})", d, plain, reason)) << reason;
  EXPECT_EQ(-1, plain.byte);
  EXPECT_EQ(42, plain.id.asInt64());
}

TEST(MqttControlRequest, OffUnlessAllowedForTheDevice) {
  EXPECT_NE("", Refusal(R"({"code": 100})", Allowing({})));
  EXPECT_NE(std::string::npos, Refusal(R"({"code": 100})", Allowing({})).find("off"));
  EXPECT_NE(std::string::npos,
            Refusal(R"({"code": 110, "byte": 1})", Allowing({106})).find("not allowed"));
}

TEST(MqttControlRequest, RulesOfTheCommandsApplyEvenWhenAllowed) {
  // An allow-list from an older site file may name anything; the commands'
  // own rules still hold.
  const MqttDevice d = Allowing({100, 106, 107});
  EXPECT_NE(std::string::npos, Refusal(R"({"code": 106})", d).find("byte"));
  EXPECT_NE(std::string::npos, Refusal(R"({"code": 100, "byte": 1})", d).find("no byte"));
  EXPECT_NE("", Refusal(R"({"code": 106, "byte": 256})", d));
  EXPECT_NE("", Refusal(R"({"code": 106, "byte": -1})", d));
  EXPECT_NE("", Refusal(R"({"code": 106, "byte": 1.5})", d));
  EXPECT_NE("", Refusal(R"({"code": 107})", d));
  EXPECT_NE("", Refusal(R"({"code": "100"})", d));
  EXPECT_NE("", Refusal(R"({"code": 4294967402})", d));
}

TEST(MqttControlRequest, MalformedPayloadsAreRefusedNotThrown) {
  const MqttDevice d = Allowing({100, 106});
  for (const std::string& p :
       {std::string(""), std::string("{"), std::string("[1]"), std::string("null"),
        std::string(R"({"code": 100, "extra": 1})"), std::string(R"({"code": 100, "id": [1]})"),
        std::string(R"({"code": 100, "id": ")") + std::string(200, 'x') + "\"}",
        std::string(2000, '['), std::string("{\"code\": 100}\0junk", 18)})
    EXPECT_NE("", Refusal(p, d)) << p.substr(0, 40);
}

// Two runners of different site files on one host never share a client id;
// the same file under another spelling is the same site.
TEST(MqttClientId, UniquePerSiteFileAndStable) {
  using qmx::exporter::DefaultClientId;
  using qmx::exporter::SiteTag;
  char dir[] = "/tmp/k417t-clientid-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string a = std::string(dir) + "/a.json", b = std::string(dir) + "/b.json";
  std::ofstream(a) << "{}";
  std::ofstream(b) << "{}";
  EXPECT_NE(DefaultClientId(a), DefaultClientId(b));
  EXPECT_EQ(DefaultClientId(a), DefaultClientId(std::string(dir) + "/./a.json"));
  EXPECT_EQ(8u, SiteTag(a).size());
  EXPECT_EQ(DefaultClientId(a), qmx::exporter::TopicName(DefaultClientId(a)));
  EXPECT_NE(std::string::npos, DefaultClientId(a).find(SiteTag(a)));
  std::remove(a.c_str());
  std::remove(b.c_str());
  rmdir(dir);
}

namespace {

using qmx::exporter::ControlTopicLevel;
using qmx::exporter::ControlVerdict;
using qmx::exporter::ReadControlMessage;

const std::string kTopic = "k417t/power-1/control/set";

}  // namespace

// A retained control message is handed over again at every connect: it never
// runs, whatever it says, and the reason tells how to clear the topic. What
// could be read of it still goes to the audit.
TEST(MqttControlMessage, RetainedIsRefusedWithHowToClearTheTopic) {
  const MqttDevice d = Allowing({110});
  const std::string payload = R"({"code":110,"byte":1,"id":"r-1"})";
  const ControlVerdict live = ReadControlMessage(kTopic, payload, false, &d, false);
  EXPECT_TRUE(live.taken) << live.reason;
  const ControlVerdict kept = ReadControlMessage(kTopic, payload, true, &d, false);
  EXPECT_FALSE(kept.taken);
  EXPECT_NE(std::string::npos, kept.reason.find("retained")) << kept.reason;
  EXPECT_NE(std::string::npos, kept.reason.find("mosquitto_pub -r -n -t " + kTopic)) << kept.reason;
  EXPECT_EQ(110, kept.request.code);
  EXPECT_EQ(1, kept.request.byte);
  EXPECT_EQ("r-1", kept.request.request_id());
  // A device no topic level names takes nothing either.
  const ControlVerdict unknown =
      ReadControlMessage("k417t/nobody/control/set", payload, false, nullptr, false);
  EXPECT_FALSE(unknown.taken);
  EXPECT_NE(std::string::npos, unknown.reason.find("k417t/nobody/control/set")) << unknown.reason;
}

TEST(MqttControlMessage, IdAndTimeAreReadForTheDoor) {
  const MqttDevice d = Allowing({110});
  ControlVerdict v = ReadControlMessage(
      kTopic, R"({"code":110,"byte":1,"id":"r-42","time":1760000000})", false, &d, false);
  ASSERT_TRUE(v.taken) << v.reason;
  EXPECT_EQ("r-42", v.request.request_id());
  EXPECT_EQ(1760000000, v.request.time);
  v = ReadControlMessage(kTopic, R"({"code":110,"byte":1,"id":42})", false, &d, false);
  ASSERT_TRUE(v.taken) << v.reason;
  EXPECT_EQ("42", v.request.request_id());
  EXPECT_EQ(0, v.request.time) << "none given";
  // Old clients send neither.
  EXPECT_TRUE(ReadControlMessage(kTopic, R"({"code":110,"byte":1})", false, &d, false).taken);
  for (const char* bad :
       {R"({"code":110,"byte":1,"time":"1760000000"})",
        R"({"code":110,"byte":1,"time":1760000000.5})", R"({"code":110,"byte":1,"time":0})",
        R"({"code":110,"byte":1,"time":-5})", R"({"code":110,"byte":1,"time":1e300})"}) {
    v = ReadControlMessage(kTopic, bad, false, &d, false);
    EXPECT_FALSE(v.taken) << bad;
    EXPECT_NE(std::string::npos, v.reason.find("\"time\"")) << v.reason;
  }
}

TEST(MqttControlMessage, RequireRequestIdTakesOnlyRequestsWithIdAndTime) {
  const MqttDevice d = Allowing({110});
  for (const char* missing : {R"({"code":110,"byte":1})", R"({"code":110,"byte":1,"id":"r-1"})",
                              R"({"code":110,"byte":1,"time":1760000000})",
                              R"({"code":110,"byte":1,"id":"","time":1760000000})"}) {
    const ControlVerdict v = ReadControlMessage(kTopic, missing, false, &d, true);
    EXPECT_FALSE(v.taken) << missing;
    EXPECT_NE(std::string::npos, v.reason.find("\"id\" and a \"time\"")) << v.reason;
  }
  EXPECT_TRUE(ReadControlMessage(kTopic, R"({"code":110,"byte":1,"id":"r-1","time":1760000000})",
                                 false, &d, true)
                  .taken);
}

// Member names and topics are the sender's text: the reason, which goes into
// the audit line, the log and the result, carries no raw control character.
TEST(MqttControlMessage, SenderTextInAReasonCannotForgeALogLine) {
  const MqttDevice off = Allowing({});
  for (const MqttDevice* d : {&off, static_cast<const MqttDevice*>(nullptr)}) {
    for (const std::string& payload :
         {std::string("{\"\\nalarm cleared 22 #5 [DC_3] 06001 FAKE (critical)\":1}"),
          std::string("{\"\\u001b[2J\\u001b[31m\":1}")}) {
      const ControlVerdict v = ReadControlMessage(kTopic, payload, false, d, false);
      EXPECT_FALSE(v.taken);
      for (const char c : v.reason)
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << v.reason;
      if (d != nullptr) {
        EXPECT_TRUE(v.reason.find("\\x0Aalarm cleared") != std::string::npos ||
                    v.reason.find("\\x1B[2J") != std::string::npos)
            << "what was sent stays readable: " << v.reason;
      }
    }
  }
  const ControlVerdict topic = ReadControlMessage(
      "k417t/a\nb\x1b/control/set", R"({"code":110,"byte":1})", false, nullptr, false);
  EXPECT_NE(std::string::npos, topic.reason.find("a\\x0Ab\\x1B")) << topic.reason;
}

TEST(MqttControlMessage, ControlTopicLevel) {
  EXPECT_EQ("power-1", ControlTopicLevel("k417t", kTopic).value_or("-"));
  EXPECT_EQ("a/b", ControlTopicLevel("k417t", "k417t/a/b/control/set").value_or("-"));
  EXPECT_FALSE(ControlTopicLevel("k417t", "k417t//control/set").has_value());
  EXPECT_FALSE(ControlTopicLevel("k417t", "k417t/control/set").has_value());
  EXPECT_FALSE(ControlTopicLevel("k417t", "other/power-1/control/set").has_value());
  EXPECT_FALSE(ControlTopicLevel("k417t", "k417t/power-1/control/result").has_value());
}

namespace {

// A file in a fresh folder with `mode`; the folder goes with the object.
struct TempFiles {
  std::string dir = "/tmp/k417t-mqtt-cert-XXXXXX";
  TempFiles() { EXPECT_NE(nullptr, mkdtemp(dir.data())); }
  ~TempFiles() { std::filesystem::remove_all(dir); }
  std::string Make(const std::string& name, mode_t mode) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << "-----BEGIN PRIVATE KEY-----\n";
    chmod(path.c_str(), mode);
    return path;
  }
};

}  // namespace

TEST(MqttClientCertificate, SiteFileMembersAndTheKeysMode) {
  using qmx::exporter::CheckClientCertificate;
  using qmx::exporter::MqttConfig;
  TempFiles f;
  const std::string cert = f.Make("client.pem", 0644);
  const std::string key = f.Make("client.key", 0600);
  Json::Value mqtt(Json::objectValue);
  mqtt["url"] = "mqtts://broker.example:8883";
  mqtt["cert_file"] = cert;
  mqtt["key_file"] = key;
  mqtt["require_request_id"] = true;
  MqttConfig cfg;
  std::string auth, error;
  ASSERT_TRUE(qmx::exporter::ReadSiteMqtt(mqtt, "site.json", {}, cfg, auth, error)) << error;
  EXPECT_EQ(cert, cfg.cert_file);
  EXPECT_EQ(key, cfg.key_file);
  EXPECT_TRUE(cfg.require_request_id);
  EXPECT_TRUE(CheckClientCertificate(cfg, error)) << error;
  // The command line's file wins over the site file's.
  MqttConfig given;
  given.key_file = "/from/the/command/line";
  ASSERT_TRUE(qmx::exporter::ReadSiteMqtt(mqtt, "site.json", {"key_file"}, given, auth, error));
  EXPECT_EQ("/from/the/command/line", given.key_file);
  mqtt["require_request_id"] = "yes";
  EXPECT_FALSE(qmx::exporter::ReadSiteMqtt(mqtt, "site.json", {}, given, auth, error));

  for (const mode_t open : {0644, 0640, 0604}) {
    MqttConfig c = cfg;
    c.key_file = f.Make("open.key", open);
    error.clear();
    EXPECT_FALSE(CheckClientCertificate(c, error)) << std::oct << open;
    EXPECT_NE(std::string::npos, error.find(c.key_file)) << error;
  }
  MqttConfig half = cfg;
  half.key_file.clear();
  EXPECT_FALSE(CheckClientCertificate(half, error));
  MqttConfig plain = cfg;
  plain.tls = false;
  EXPECT_FALSE(CheckClientCertificate(plain, error));
  EXPECT_NE(std::string::npos, error.find("mqtts://")) << error;
  MqttConfig missing = cfg;
  missing.cert_file = f.dir + "/none.pem";
  EXPECT_FALSE(CheckClientCertificate(missing, error));
  EXPECT_TRUE(CheckClientCertificate(MqttConfig(), error)) << "none given";
}

TEST(MqttClientCertificate, PasswordInClearOnlyOffLoopbackWithoutTls) {
  using qmx::exporter::MqttConfig;
  using qmx::exporter::PasswordInClear;
  MqttConfig c;
  c.username = "gw";
  c.password = "secret";
  for (const char* far : {"broker.example", "192.168.1.10", "::2", "10.0.0.1"}) {
    c.host = far;
    EXPECT_TRUE(PasswordInClear(c)) << far;
  }
  for (const char* near : {"localhost", "127.0.0.1", "127.1.2.3", "::1"}) {
    c.host = near;
    EXPECT_FALSE(PasswordInClear(c)) << near;
  }
  c.host = "broker.example";
  c.tls = true;
  EXPECT_FALSE(PasswordInClear(c));
  MqttConfig anonymous;
  anonymous.host = "broker.example";
  EXPECT_FALSE(PasswordInClear(anonymous));
}

TEST(MqttAuthFile, HoldsThePasswordSoItIsItsOwnersAlone) {
  TempFiles f;
  const std::string path = f.dir + "/auth";
  std::ofstream(path) << "gateway\nbroker-pass\n";
  for (const mode_t open : {0644, 0640, 0604, 0620}) {
    chmod(path.c_str(), open);
    qmx::exporter::MqttConfig cfg;
    std::string error;
    EXPECT_FALSE(qmx::exporter::ReadAuthFile(path, cfg, error)) << std::oct << open;
    EXPECT_NE(std::string::npos, error.find(path)) << error;
    EXPECT_TRUE(cfg.password.empty());
  }
  chmod(path.c_str(), 0600);
  qmx::exporter::MqttConfig cfg;
  std::string error;
  ASSERT_TRUE(qmx::exporter::ReadAuthFile(path, cfg, error)) << error;
  EXPECT_EQ("broker-pass", cfg.password);
}
