#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/process.h"
#include "support/temp_root.h"
#include "support/text_match.h"
#include "vpn/ovpn_ca.h"
#include "vpn/ovpn_crl.h"
#include "vpn/ovpn_pki_store.h"
#include "fake_host.h"

namespace zyt::vpn {
namespace {

constexpr int64_t kSec = 1000000000LL;
constexpr int64_t kDay = 86400;

int64_t realNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Run {
  int code;
  std::string out;
};

Run tool(std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  o.combinedOutput = true;
  auto r = runProcess(o);
  return {r.exitCode, r.out};
}

Run ssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  return tool(std::move(args));
}

std::string slurp(const std::string& path) {
  std::string s;
  EXPECT_FALSE(readFile(path, s)) << path;
  return s;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A number written by openssl ("serial=0A1B", "CRL Number: 2") in our hex form.
std::string hexNumber(std::string s) {
  s = text::toLower(text::trimSpace(s));
  const auto first = s.find_first_not_of('0');
  return first == std::string::npos ? "0" : s.substr(first);
}

class OvpnPKI : public ::testing::Test {
 protected:
  void SetUp() override { fake.set(&Host::ovpnNow, realNow); }
  void TearDown() override { setLogSink(nullptr); }

  FakeHost fake;

  OVPNPKIResult generate(OVPNPKIRequest req = {}) {
    OVPNPKIResult r;
    auto err = ovpnGeneratePKI(req, r);
    EXPECT_FALSE(err) << err.message();
    return r;
  }
  OVPNIssued issue(const std::string& name, const std::string& id = "", int64_t days = 0) {
    OVPNIssued r;
    auto err = ovpnIssueClient({.name = name, .clientID = id, .email = "", .validDays = days}, r);
    EXPECT_FALSE(err) << err.message();
    return r;
  }
  OVPNIndex index() {
    OVPNIndex idx;
    EXPECT_FALSE(ovpnReadIndex(idx));
    return idx;
  }
  std::vector<std::string> captureLog() {
    lines_.clear();
    setLogSink([this](std::string_view l) { lines_.emplace_back(l); });
    return {};
  }

  test::TempRoot root;
  std::vector<std::string> lines_;
};

// ---- store helpers ---------------------------------------------------------

TEST(OvpnPKIStore, ClientNamesAndFileIDs) {
  struct {
    const char* name;
    bool ok;
  } names[] = {{"Laptop 1", true},   {"alice.smith", true}, {"a", true},
               {"trailing ", false}, {"a..b", false},       {".leading", false},
               {"tab\there", false}, {"", false},           {"a\x7f", false}};
  for (const auto& c : names) EXPECT_EQ(ovpnValidClientName(c.name), c.ok) << c.name;
  EXPECT_TRUE(ovpnValidClientName(std::string(63, 'x')));
  EXPECT_FALSE(ovpnValidClientName(std::string(64, 'x')));

  for (const char* bad : {"a/b", "a..b", "a b", "../etc", ""}) {
    const std::string safe = ovpnSafeFileID(bad);
    EXPECT_EQ(safe.size(), 8u + 16u) << bad;
    EXPECT_EQ(safe.rfind("invalid_", 0), 0u) << bad;
    EXPECT_EQ(safe.find_first_not_of("0123456789abcdef", 8), std::string::npos) << bad;
    EXPECT_EQ(ovpnClientKeyPath(bad), ovpnClientDir() + "/" + safe + ".key");
  }
  EXPECT_EQ(ovpnSafeFileID("ovpnc_1765723205000000000"), "ovpnc_1765723205000000000");
  EXPECT_NE(ovpnSafeFileID("a b"), ovpnSafeFileID("a/b"));
}

TEST(OvpnPKIStore, KeyChoicesAndTheirRefusals) {
  struct {
    const char* type;
    const char* curve;
    int64_t bits;
    const char* curveOut;  // expected curve, or "" for RSA
    int64_t bitsOut;
    const char* error;
  } cases[] = {
      {"", "", 0, "P-384", 0, nullptr},
      {" EC ", "p_384", 0, "P-384", 0, nullptr},
      {"ecdsa", "secp256r1", 0, "P-256", 0, nullptr},
      {"ec", "prime256v1", 0, "P-256", 0, nullptr},
      {"ec", "SECP521R1", 0, "P-521", 0, nullptr},
      {"rsa", "", 0, "", 2048, nullptr},
      {"ec", "P-224", 0, "", 0, "unknown curve \"P-224\" — use P-256, P-384 or P-521"},
      {"rsa", "", 1024, "", 0, "rsa key size 1024 is not allowed — use 2048, 3072 or 4096"},
      {"ed25519", "", 0, "", 0,
       "ed25519 keys are not supported: OpenVPN 2.6 cannot negotiate them on the control channel, "
       "and the failure appears as an unexplained TLS error"},
      {" dsa", "", 0, "", 0, "unknown key type \" dsa\" — use \"ec\" or \"rsa\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.curve);
    PKey k;
    auto err = ovpnGenerateKey(c.type, c.curve, c.bits, k);
    if (c.error != nullptr) {
      EXPECT_EQ(err.message(), c.error);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(ovpnCurveOf(k.get()), c.curveOut);
    EXPECT_EQ(ovpnBitsOf(k.get()), c.bitsOut);
    EXPECT_EQ(ovpnKeyTypeOf(k.get()), c.bitsOut ? "rsa" : "ec");
    // Every key reads back from its own PEM.
    PKey back;
    EXPECT_FALSE(ovpnParseKeyPEM(ovpnKeyPEM(k.get()), back));
    EXPECT_EQ(EVP_PKEY_eq(k.get(), back.get()), 1);
  }
}

TEST(OvpnPKIStore, EndpointAlternativeNames) {
  struct {
    const char* endpoint;
    const char* dns;
    const char* ip;
  } cases[] = {
      {"vpn.example.org:1194", "vpn.example.org", nullptr},
      {"vpn.example.org", "vpn.example.org", nullptr},
      {"[2001:db8::1]:1194", nullptr, "2001:db8::1"},
      {"2001:db8::2", nullptr, "2001:db8::2"},
      {" 198.51.100.7 ", nullptr, "198.51.100.7"},
      {"bad host:1194", nullptr, nullptr},
      {"bad!host", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    std::vector<std::string> dns;
    std::vector<net::IP> ips;
    ovpnSANsFromEndpoint(c.endpoint, dns, ips);
    ASSERT_EQ(dns.size(), c.dns ? 1u : 0u);
    ASSERT_EQ(ips.size(), c.ip ? 1u : 0u);
    if (c.dns) {
      EXPECT_EQ(dns[0], c.dns);
    }
    if (c.ip) {
      EXPECT_EQ(ips[0].str(), c.ip);
    }
  }
}

TEST(OvpnPKIStore, SerialsAndFingerprints) {
  Serial s = ovpnSerialFromHex(" 00AbC0 ");
  ASSERT_TRUE(s);
  EXPECT_EQ(ovpnSerialHex(s.get()), "abc0");
  EXPECT_FALSE(ovpnSerialFromHex("xyz"));
  EXPECT_FALSE(ovpnSerialFromHex(""));
  OVPNIndex idx;
  for (int i = 0; i < 20; ++i) {
    Serial r;
    ASSERT_FALSE(ovpnUniqueSerial(idx, r));
    EXPECT_FALSE(BN_is_zero(r.get()));
    EXPECT_LE(BN_num_bits(r.get()), 128);
    idx.entries.push_back({.serial_hex = text::toUpper(ovpnSerialHex(r.get()))});
  }
  const std::string fp = ovpnFingerprint("abc");
  EXPECT_EQ(fp.size(), 95u);
  EXPECT_EQ(fp.substr(0, 8), "BA:78:16");
}

TEST_F(OvpnPKI, WritersModesAndIndexDecoding) {
  const std::string idxPath = ovpnIndexPath();
  root.write("/var/lib/zyt/openvpn/pki/index.json", R"({"crl_number":0})", 0644);
  ::chmod(ovpnPKIDir().c_str(), 0755);
  OVPNIndex idx;
  ASSERT_FALSE(ovpnReadIndex(idx));
  EXPECT_EQ(idx.crl_number, 1);
  EXPECT_TRUE(idx.entries.empty());
  ASSERT_FALSE(ovpnWriteIndex(idx));
  EXPECT_EQ(modeOf(idxPath), 0600u);
  EXPECT_EQ(modeOf(ovpnPKIDir()), 0700u);
  EXPECT_FALSE(fileExists(idxPath + ".tmp"));
  EXPECT_EQ(slurp(idxPath), "{\n  \"crl_number\": 1,\n  \"entries\": []\n}\n");

  ASSERT_FALSE(ovpnWritePublicFile(ovpnCACertPath(), "x"));
  EXPECT_EQ(modeOf(ovpnCACertPath()), 0644u);

  // A broken index is refused by every writer of it and stays as it was.
  root.write("/var/lib/zyt/openvpn/pki/index.json", "{broken", 0600);
  captureLog();
  EXPECT_TRUE(ovpnReadIndex(idx));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(test::contains(lines_[0], "openvpn-pki: index.json is unreadable ("));
  EXPECT_TRUE(test::contains(lines_[0], ") — refusing to treat it as empty"));
}

// ---- generation ------------------------------------------------------------

TEST_F(OvpnPKI, DefaultGenerationJudgedByOpenSSL) {
  const OVPNPKIResult r = generate({.org = "Example Org", .country = "DE",
                                    .endpoint = "vpn.example.org:1194"});
  EXPECT_EQ(r.ca.cn, "ZYT OS OpenVPN CA");
  EXPECT_EQ(r.ca.curve, "P-384");
  EXPECT_EQ(r.ca.key_type, "ec");
  EXPECT_EQ(r.ca.valid_days, 3650);
  EXPECT_EQ(r.ca.crl_number, 2);
  EXPECT_EQ(r.ca.crl_not_after, r.ca.not_after);
  EXPECT_EQ(r.serverCert.cn, "zyt-openvpn-server");
  EXPECT_TRUE(r.tlsKeyCreated);
  EXPECT_TRUE(r.invalidatedClients.empty());
  EXPECT_EQ(r.warning, "");

  const std::string pki = ovpnPKIDir();
  for (const char* f : {"ca.key", "server.key", "tls-crypt.key", "index.json"}) {
    EXPECT_EQ(modeOf(pki + "/" + f), 0600u) << f;
  }
  for (const char* f : {"ca.crt", "server.crt", "crl.pem"}) {
    EXPECT_EQ(modeOf(pki + "/" + f), 0644u) << f;
  }
  for (const auto& d : {ovpnStateDir(), pki, ovpnClientDir()}) EXPECT_EQ(modeOf(d), 0700u) << d;

  const std::string ca = ssl({"x509", "-noout", "-text", "-in", ovpnCACertPath()}).out;
  EXPECT_TRUE(test::contains(ca, "Version: 3 (0x2)"));
  EXPECT_TRUE(test::contains(ca, "Subject: C = DE, O = Example Org, CN = ZYT OS OpenVPN CA"));
  EXPECT_TRUE(test::contains(ca, "Signature Algorithm: ecdsa-with-SHA384"));
  EXPECT_TRUE(test::contains(ca, "X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0"));
  EXPECT_TRUE(test::contains(ca, "X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign"));
  EXPECT_TRUE(test::contains(ca, "X509v3 Subject Key Identifier"));
  EXPECT_FALSE(test::contains(ca, "Authority Key Identifier"));
  EXPECT_FALSE(test::contains(ca, "Extended Key Usage"));

  const std::string srv = ssl({"x509", "-noout", "-text", "-in", ovpnServerCertPath()}).out;
  EXPECT_TRUE(test::contains(srv, "Subject: O = Example Org, CN = zyt-openvpn-server"));
  EXPECT_TRUE(test::contains(srv, "Issuer: C = DE, O = Example Org, CN = ZYT OS OpenVPN CA"));
  EXPECT_TRUE(test::contains(srv, "X509v3 Basic Constraints: critical\n                CA:FALSE"));
  EXPECT_TRUE(test::contains(srv, "X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment"));
  EXPECT_TRUE(test::contains(srv, "X509v3 Extended Key Usage: \n                TLS Web Server Authentication"));
  EXPECT_TRUE(test::contains(srv, "DNS:vpn.example.org"));
  EXPECT_TRUE(test::contains(srv, "X509v3 Authority Key Identifier"));
  EXPECT_FALSE(test::contains(srv, "Subject Key Identifier"));
  auto v = ssl({"verify", "-CAfile", ovpnCACertPath(), "-purpose", "sslserver", ovpnServerCertPath()});
  EXPECT_EQ(v.code, 0) << v.out;

  // Each key is its certificate's, under the PKCS#8 label.
  for (const char* base : {"ca", "server"}) {
    const std::string key = pki + "/" + base + ".key";
    EXPECT_EQ(slurp(key).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << base;
    EXPECT_EQ(ssl({"pkey", "-in", key, "-pubout"}).out,
              ssl({"x509", "-in", pki + "/" + base + ".crt", "-noout", "-pubkey"}).out);
  }
  // Fingerprint and serial as openssl sees them.
  EXPECT_EQ(ssl({"x509", "-in", ovpnCACertPath(), "-noout", "-fingerprint", "-sha256"}).out,
            "sha256 Fingerprint=" + r.ca.fingerprint + "\n");
  EXPECT_EQ(hexNumber(ssl({"x509", "-in", ovpnCACertPath(), "-noout", "-serial"}).out.substr(7)),
            r.ca.serial_hex);

  const std::string crl = ssl({"crl", "-noout", "-text", "-in", ovpnCRLPath()}).out;
  EXPECT_TRUE(test::contains(crl, "Version 2 (0x1)"));
  EXPECT_TRUE(test::contains(crl, "X509v3 CRL Number: \n                2"));
  EXPECT_TRUE(test::contains(crl, "X509v3 Authority Key Identifier"));
  EXPECT_TRUE(test::contains(crl, "No Revoked Certificates."));
  EXPECT_TRUE(test::contains(crl, "Signature Algorithm: ecdsa-with-SHA384"));
  const std::string caEnd = ssl({"x509", "-in", ovpnCACertPath(), "-noout", "-enddate"}).out;
  EXPECT_TRUE(test::contains(crl, "Next Update: " + caEnd.substr(9, caEnd.size() - 10))) << crl << caEnd;

  const OVPNIndex idx = index();
  EXPECT_EQ(idx.crl_number, 2);
  ASSERT_EQ(idx.entries.size(), 2u);
  EXPECT_EQ(idx.entries[0].kind, "ca");
  EXPECT_EQ(idx.entries[0].serial_hex, r.ca.serial_hex);
  EXPECT_EQ(idx.entries[1].kind, "server");
  EXPECT_EQ(idx.entries[1].name, "zyt-openvpn-server");

  // Read back from disk, the authority is what generation reported.
  OVPNCA disk;
  ASSERT_TRUE(ovpnCAMetaFromDisk(disk));
  OVPNCA expected = r.ca;
  expected.next_serial = 0;
  EXPECT_EQ(json::marshal(disk), json::marshal(expected));
  EXPECT_EQ(disk.cn, r.ca.cn);
  EXPECT_EQ(disk.org, "Example Org");
  EXPECT_EQ(disk.country, "DE");
  EXPECT_EQ(disk.curve, "P-384");
  EXPECT_EQ(disk.valid_days, 3650);
  EXPECT_EQ(disk.fingerprint, r.ca.fingerprint);
  EXPECT_EQ(disk.not_after, r.ca.not_after);
  EXPECT_EQ(disk.crl_number, 2);
  EXPECT_FALSE(ovpnPKIHealth());
}

TEST_F(OvpnPKI, StaticKeyLooksLikeOpenVPNsOwn) {
  std::string ours;
  ASSERT_FALSE(ovpnGenerateStaticKey(ours));
  const std::string ref = root.dir() + "/ref.key";
  ASSERT_EQ(tool({"openvpn", "--genkey", "secret", ref}).code, 0);
  auto shape = [](const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : text::split(text, "\n")) {
      const bool hex = line.size() == 32 && line.find_first_not_of("0123456789abcdef") == std::string::npos;
      out.push_back(hex ? "HEX" : line);
    }
    return out;
  };
  const auto mine = shape(ours);
  EXPECT_EQ(std::count(mine.begin(), mine.end(), "HEX"), 16);
  auto theirs = shape(slurp(ref));
  // Our three comment lines stand where openvpn writes its own.
  theirs.erase(std::remove_if(theirs.begin(), theirs.end(),
                              [](const std::string& l) { return l.rfind('#', 0) == 0; }),
               theirs.end());
  EXPECT_EQ(std::vector<std::string>(mine.begin() + 3, mine.end()), theirs);
  EXPECT_EQ(std::vector<std::string>(mine.begin(), mine.begin() + 3),
            (std::vector<std::string>{"#", "# 2048 bit OpenVPN static key", "#"}));
}

TEST_F(OvpnPKI, BadRequestsTouchNoFile) {
  struct {
    OVPNPKIRequest req;
    const char* error;
  } cases[] = {
      {{.country = "DEU"}, "country must be a 2-letter code, got \"DEU\""},
      {{.country = " DE"}, "country must be a 2-letter code, got \" DE\""},
      {{.cn = "a\nb"}, "subject fields must not contain line breaks"},
      {{.org = "a\rb"}, "subject fields must not contain line breaks"},
      {{.server_cn = std::string("a\0b", 3)}, "subject fields must not contain line breaks"},
      {{.key_type = "Dsa "}, "unknown key type \"Dsa \" — use \"ec\" or \"rsa\""},
      {{.curve = "P-224"}, "unknown curve \"P-224\" — use P-256, P-384 or P-521"},
      {{.key_type = "rsa", .rsa_bits = 1024},
       "rsa key size 1024 is not allowed — use 2048, 3072 or 4096"},
      {{.key_type = "ed25519"},
       "ed25519 keys are not supported: OpenVPN 2.6 cannot negotiate them on the control channel, "
       "and the failure appears as an unexplained TLS error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    OVPNPKIResult r;
    EXPECT_EQ(ovpnGeneratePKI(c.req, r).message(), c.error);
    EXPECT_FALSE(fileExists(ovpnStateDir()));
  }
  // Two blanks are two bytes: accepted, and no country is written; without
  // an endpoint the server certificate names no alternative.
  const auto r = generate({.country = "  "});
  EXPECT_FALSE(test::contains(ssl({"x509", "-noout", "-subject", "-in", ovpnCACertPath()}).out, "C ="));
  EXPECT_FALSE(test::contains(ssl({"x509", "-noout", "-text", "-in", ovpnServerCertPath()}).out,
                        "Alternative Name"));
  const int64_t days =
      (*text::parseRFC3339(r.serverCert.not_after) - host().ovpnNow()) / kSec / kDay;
  EXPECT_EQ(days, 1094);  // 1095 days less the seconds since generation
}

TEST_F(OvpnPKI, ReplacementNeedsConfirmationAndInvalidatesEveryClient) {
  generate();
  const auto a = issue("alice", "id-a");
  issue("bob", "id-b");
  std::string serial;
  ASSERT_FALSE(ovpnRevokeClient("id-b", serial));
  const std::string caBefore = slurp(ovpnCACertPath());
  const std::string idxBefore = slurp(ovpnIndexPath());

  OVPNPKIResult r;
  EXPECT_EQ(ovpnGeneratePKI({.country = "bad"}, r).message(), errOVPNCAExists);
  EXPECT_EQ(slurp(ovpnCACertPath()), caBefore);
  EXPECT_EQ(slurp(ovpnIndexPath()), idxBefore);
  EXPECT_TRUE(fileExists(ovpnClientKeyPath("id-a")));

  // A refused replacement request changes nothing either.
  EXPECT_TRUE(ovpnGeneratePKI({.country = "bad", .confirm_replace = true}, r));
  EXPECT_TRUE(fileExists(ovpnClientKeyPath("id-a")));
  EXPECT_EQ(slurp(ovpnCACertPath()), caBefore);

  r = generate({.confirm_replace = true});
  EXPECT_EQ(r.invalidatedClients, (std::vector<std::string>{"id-a", "id-b"}));
  EXPECT_EQ(r.warning,
            "the certificate authority was replaced: 2 client certificate(s) were invalidated and "
            "must be re-issued");
  for (const char* id : {"id-a", "id-b"}) {
    EXPECT_FALSE(fileExists(ovpnClientKeyPath(id)));
    EXPECT_FALSE(fileExists(ovpnClientCertPath(id)));
  }
  const OVPNIndex idx = index();
  ASSERT_EQ(idx.entries.size(), 2u);
  EXPECT_EQ(idx.crl_number, 2);
  EXPECT_NE(slurp(ovpnCACertPath()), caBefore);
  EXPECT_EQ(ovpnRevokeClient("id-a", serial).message(),
            "no issued certificate found for client \"id-a\"");
  // The old client no longer verifies against the new authority.
  EXPECT_TRUE(ovpnVerifyChain(a.certPEM, slurp(ovpnCACertPath()), OVPNUsage::ClientAuth));
}

TEST_F(OvpnPKI, AFailedReplacementKeepsTheOldClientsFiles) {
  generate();
  issue("alice", "id-a");
  const std::string caBefore = slurp(ovpnCACertPath());
  const std::string keyBefore = slurp(ovpnCAKeyPath());

  // Fails in memory, after the new authority was built: no file changes.
  OVPNPKIResult r;
  EXPECT_EQ(ovpnGeneratePKI({.server_valid_days = 4000000, .confirm_replace = true}, r).message(),
            "create server certificate: the validity ends beyond the year 9999");
  EXPECT_EQ(slurp(ovpnCACertPath()), caBefore);
  EXPECT_EQ(slurp(ovpnCAKeyPath()), keyBefore);
  EXPECT_EQ(index().entries.size(), 3u);

  // Fails at the last write: the old clients stay until the new list is in place.
  ASSERT_FALSE(removeFile(ovpnCRLPath()));
  ASSERT_FALSE(mkdirAll(ovpnCRLPath() + "/blocker", 0700));
  EXPECT_TRUE(ovpnGeneratePKI({.confirm_replace = true}, r));
  EXPECT_TRUE(fileExists(ovpnClientKeyPath("id-a")));
  EXPECT_TRUE(fileExists(ovpnClientCertPath("id-a")));
}

TEST_F(OvpnPKI, RSAAuthorityGivesRSAEverywhere) {
  const auto r = generate({.key_type = "rsa", .rsa_bits = 3072});
  EXPECT_EQ(r.ca.rsa_bits, 3072);
  EXPECT_EQ(r.ca.curve, "");
  const auto c = issue("laptop");
  const std::string clientCrt = ovpnClientCertPath(c.meta.id);
  for (const auto& crt : {ovpnCACertPath(), ovpnServerCertPath(), clientCrt}) {
    const std::string text = ssl({"x509", "-noout", "-text", "-in", crt}).out;
    EXPECT_TRUE(test::contains(text, "Public-Key: (3072 bit)")) << crt;
    EXPECT_TRUE(test::contains(text, "Signature Algorithm: sha256WithRSAEncryption")) << crt;
  }
  EXPECT_EQ(slurp(ovpnClientKeyPath(c.meta.id)).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
}

TEST_F(OvpnPKI, ValidityBounds) {
  // The server certificate outlives a short authority; a client is cut to it.
  const auto r = generate({.curve = "P-256", .valid_days = 30, .server_valid_days = 5000});
  const int64_t now = host().ovpnNow() / kSec;
  auto parsed = [](const std::string& t) { return *text::parseRFC3339(t) / kSec; };
  EXPECT_NEAR(parsed(r.serverCert.not_after) - now, 5000 * kDay, 3600 + 5);
  EXPECT_NEAR(parsed(r.ca.not_after) - now, 30 * kDay, 3600 + 5);
  EXPECT_NEAR(parsed(r.ca.not_before), now - 600, 5);
  const auto c = issue("cut", "", 1000);
  EXPECT_EQ(c.meta.not_after, r.ca.not_after);
  const auto d = issue("short", "", 10);
  EXPECT_NEAR(parsed(d.meta.not_after) - now, 10 * kDay, 3600 + 5);
  EXPECT_TRUE(test::contains(ssl({"x509", "-noout", "-text", "-in", ovpnServerCertPath()}).out,
                       "ecdsa-with-SHA256"));
}

// ---- clients ---------------------------------------------------------------

TEST_F(OvpnPKI, IssueNeedsAnAuthorityAndAValidName) {
  OVPNIssued out;
  EXPECT_EQ(ovpnIssueClient({.name = "alice"}, out).message(), errOVPNNoCA);
  generate();
  EXPECT_EQ(ovpnIssueClient({.name = " bad..name"}, out).message(),
            "invalid client name \"bad..name\" — use letters, digits, spaces, dot, underscore or "
            "hyphen (max 63)");
  EXPECT_EQ(ovpnIssueClient({.name = "ok", .clientID = "../x"}, out).message(),
            "invalid client id \"../x\"");
  issue("Alice", "a1");
  EXPECT_EQ(ovpnIssueClient({.name = "ALICE", .clientID = "a2"}, out).message(),
            "a client named \"ALICE\" already exists");
  std::string serial;
  ASSERT_FALSE(ovpnRevokeClient("a1", serial));
  issue("alice", "a3");  // the name of a revoked client is free again

  const auto c = issue(" Phone ", "", 0);
  EXPECT_EQ(c.meta.name, "Phone");
  EXPECT_EQ(c.meta.id.rfind("ovpnc_", 0), 0u);
  EXPECT_TRUE(c.meta.enabled);
  std::string crt, key;
  ASSERT_FALSE(ovpnReadClientMaterial(c.meta.id, crt, key));
  EXPECT_EQ(crt, c.certPEM);
  EXPECT_EQ(key, c.keyPEM);
  EXPECT_EQ(modeOf(ovpnClientKeyPath(c.meta.id)), 0600u);
  EXPECT_EQ(ovpnReadClientMaterial("a b", crt, key).message(), "invalid client id \"a b\"");
  ovpnDeleteClientFiles(c.meta.id);
  EXPECT_EQ(ovpnReadClientMaterial(c.meta.id, crt, key).message().rfind(
                "client certificate is missing: open ", 0),
            0u);

  const OVPNIndex idx = index();
  ASSERT_EQ(idx.entries.size(), 5u);
  EXPECT_EQ(idx.entries[2].client_id, "a1");
  EXPECT_TRUE(idx.entries[2].revoked);
  EXPECT_EQ(idx.entries[4].name, "Phone");
}

TEST_F(OvpnPKI, RevocationSeenByOpenSSL) {
  generate();
  const auto live = issue("live", "c-live");
  const auto gone = issue("gone", "c-gone");
  const std::string ca = ovpnCACertPath();
  for (const auto& id : {"c-live", "c-gone"}) {
    auto v = ssl({"verify", "-CAfile", ca, "-purpose", "sslclient", ovpnClientCertPath(id)});
    EXPECT_EQ(v.code, 0) << v.out;
    const std::string text = ssl({"x509", "-noout", "-text", "-in", ovpnClientCertPath(id)}).out;
    EXPECT_TRUE(test::contains(text, "TLS Web Client Authentication"));
    EXPECT_TRUE(test::contains(text, "Digital Signature\n"));
    EXPECT_TRUE(test::contains(text, "Public-Key: (384 bit)"));
  }
  EXPECT_TRUE(ssl({"verify", "-CAfile", ca, "-purpose", "sslserver", ovpnClientCertPath("c-live")}).code != 0);

  fake.set(&Host::ovpnNow, [] { return realNow() - 30 * kSec; });
  std::string s1, s2;
  ASSERT_FALSE(ovpnRevokeClient("c-gone", s1));
  EXPECT_EQ(s1, gone.meta.serial_hex);
  const std::string firstAt = index().entries[3].revoked_at;
  fake.set(&Host::ovpnNow, realNow);
  ASSERT_FALSE(ovpnRevokeClient("c-gone", s2));
  EXPECT_EQ(s2, s1);
  const OVPNIndex idx = index();
  EXPECT_EQ(idx.entries[3].revoked_at, firstAt);
  EXPECT_EQ(idx.crl_number, 4);

  auto check = [&](const char* id) {
    return ssl({"verify", "-crl_check", "-CAfile", ca, "-CRLfile", ovpnCRLPath(),
                ovpnClientCertPath(id)});
  };
  EXPECT_EQ(check("c-live").code, 0);
  EXPECT_TRUE(test::contains(check("c-gone").out, "error 23 at 0 depth lookup: certificate revoked"));
  const std::string crl = ssl({"crl", "-noout", "-text", "-in", ovpnCRLPath()}).out;
  EXPECT_TRUE(test::contains(crl, "Serial Number: " + text::toUpper(s1)) ||
              test::contains(crl, "Serial Number: 0" + text::toUpper(s1)));
  EXPECT_FALSE(test::contains(crl, "Reason Code"));
  EXPECT_TRUE(test::contains(crl, "X509v3 CRL Number: \n                4"));

  OVPNCRLInfo info;
  ASSERT_FALSE(ovpnCRLInfo(info));
  EXPECT_EQ(info.number, 4);
  EXPECT_EQ(info.revoked_count, 1);
  EXPECT_FALSE(info.expired);
  EXPECT_EQ(info.days_left, 3649);
  EXPECT_EQ(ovpnRevokeClient("nobody", s1).message(),
            "no issued certificate found for client \"nobody\"");
  EXPECT_EQ(index().crl_number, 4);
  (void)live;
}

TEST_F(OvpnPKI, ListKeepsIndexOrderAndDropsLongExpiredEntries) {
  generate();
  OVPNIndex idx = index();
  const int64_t now = host().ovpnNow();
  auto entry = [&](const char* serial, int64_t endAgoHours, const char* revokedAt) {
    idx.entries.push_back({.serial_hex = serial,
                           .kind = "client",
                           .name = serial,
                           .client_id = serial,
                           .not_after = ovpnTimeText(now / kSec - endAgoHours * 3600),
                           .revoked = true,
                           .revoked_at = revokedAt});
  };
  entry("cc", 23, "2026-01-02T03:04:05Z");
  entry("aa", 25, "2026-01-02T03:04:05Z");
  entry("bb", -100, "not a time");
  entry("zz-not-hex", -100, "");
  ASSERT_FALSE(ovpnWriteIndex(idx));
  const int64_t fixed = now + 5 * 60 * kSec;
  fake.set(&Host::ovpnNow, [fixed] { return fixed; });
  ASSERT_FALSE(ovpnRebuildCRL());
  OVPNCRLInfo info;
  ASSERT_FALSE(ovpnCRLInfo(info));
  EXPECT_EQ(info.revoked_count, 2);
  EXPECT_EQ(info.number, 3);

  const std::string crl = ssl({"crl", "-noout", "-text", "-in", ovpnCRLPath()}).out;
  const auto cc = crl.find("Serial Number: CC");
  const auto bb = crl.find("Serial Number: BB");
  ASSERT_NE(cc, std::string::npos) << crl;
  ASSERT_NE(bb, std::string::npos) << crl;
  EXPECT_LT(cc, bb);  // index order, not sorted
  EXPECT_FALSE(test::contains(crl, "Serial Number: AA"));
  EXPECT_TRUE(test::contains(crl.substr(cc), "Revocation Date: Jan  2 03:04:05 2026 GMT"));
  // An unparsable time is the moment of the rebuild.
  char when[64];
  const time_t t = fixed / kSec;
  struct tm tm {};
  gmtime_r(&t, &tm);
  strftime(when, sizeof when, "%b %e %H:%M:%S %Y GMT", &tm);
  EXPECT_TRUE(test::contains(crl.substr(bb), std::string("Revocation Date: ") + when)) << crl;
}

TEST_F(OvpnPKI, BrokenIndexStopsEveryWriter) {
  generate();
  root.write("/var/lib/zyt/openvpn/pki/index.json", "[1,", 0600);
  const std::string crlBefore = slurp(ovpnCRLPath());
  OVPNIssued out;
  std::string serial;
  EXPECT_TRUE(ovpnIssueClient({.name = "x"}, out));
  EXPECT_TRUE(ovpnRevokeClient("x", serial));
  EXPECT_TRUE(ovpnRebuildCRL());
  OVPNPKIResult r;
  EXPECT_TRUE(ovpnGeneratePKI({.confirm_replace = true}, r));
  EXPECT_EQ(slurp(ovpnIndexPath()), "[1,");
  EXPECT_EQ(slurp(ovpnCRLPath()), crlBefore);
}

// ---- health and repair ----------------------------------------------------

TEST_F(OvpnPKI, HealthOfTheServerCertificate) {
  EXPECT_EQ(ovpnPKIHealth().message(), errOVPNNoCA);
  generate();
  const std::string mine = slurp(ovpnServerCertPath());
  ASSERT_FALSE(removeFile(ovpnServerCertPath()));
  EXPECT_EQ(ovpnPKIHealth().message(), "the server certificate is missing — regenerate the PKI");

  // A server certificate of another authority.
  generate({.confirm_replace = true});
  ASSERT_FALSE(ovpnWritePublicFile(ovpnServerCertPath(), mine));
  const std::string msg = ovpnPKIHealth().message();
  EXPECT_EQ(msg.rfind("the server certificate does not match the certificate authority (", 0), 0u)
      << msg;
  EXPECT_TRUE(msg.ends_with(") — regenerate the PKI"));
  EXPECT_EQ(ovpnVerifyChain(mine, "no pem", OVPNUsage::ServerAuth).message(),
            "CA PEM contained no certificate");
}

TEST_F(OvpnPKI, RepairTightensModesAndLogsEach) {
  captureLog();
  repairOpenVPNPermissions();  // no PKI directory: nothing at all
  EXPECT_TRUE(lines_.empty());

  generate();
  issue("phone", "p1");
  ::chmod(ovpnStateDir().c_str(), 0755);
  ::chmod(ovpnIndexPath().c_str(), 0644);
  ::chmod(ovpnClientKeyPath("p1").c_str(), 0640);
  captureLog();
  repairOpenVPNPermissions();
  ASSERT_EQ(lines_.size(), 3u) << text::join(lines_, "");
  EXPECT_TRUE(lines_[0].ends_with("openvpn-pki: tightened " + ovpnStateDir() + " from 0755 to 0700\n"));
  EXPECT_TRUE(lines_[1].ends_with("openvpn-pki: tightened " + ovpnIndexPath() +
                                  " from 0644 to 0600 (private key must not be readable)\n"));
  EXPECT_TRUE(lines_[2].ends_with("openvpn-pki: tightened " + ovpnClientKeyPath("p1") +
                                  " from 0640 to 0600 (private key must not be readable)\n"));
  EXPECT_EQ(modeOf(ovpnStateDir()), 0700u);
  EXPECT_EQ(modeOf(ovpnIndexPath()), 0600u);
  EXPECT_EQ(modeOf(ovpnClientKeyPath("p1")), 0600u);

  // A current list: nothing more.
  captureLog();
  repairOpenVPNPermissions();
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(index().crl_number, 2);
}

TEST_F(OvpnPKI, RepairRebuildsAMissingOrExpiredList) {
  const auto r = generate({.valid_days = 2});
  const std::string rebuilt =
      "openvpn-pki: rebuilt a missing or expired CRL — an expired CRL rejects every client\n";
  ASSERT_FALSE(removeFile(ovpnCRLPath()));
  captureLog();
  repairOpenVPNPermissions();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].ends_with(rebuilt));
  EXPECT_EQ(index().crl_number, 3);
  OVPNCRLInfo info;
  ASSERT_FALSE(ovpnCRLInfo(info));
  EXPECT_EQ(info.days_left, 1);

  // After the authority's end every start-up rebuilds again.
  const int64_t later = *text::parseRFC3339(r.ca.not_after) + kSec;
  fake.set(&Host::ovpnNow, [later] { return later; });
  ASSERT_FALSE(ovpnCRLInfo(info));
  EXPECT_TRUE(info.expired);
  EXPECT_EQ(info.days_left, 0);
  for (int64_t n : {4, 5}) {
    captureLog();
    repairOpenVPNPermissions();
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(lines_[0].ends_with(rebuilt));
    EXPECT_EQ(index().crl_number, n);
  }
  const int64_t muchLater = later + 3 * kDay * kSec;
  fake.set(&Host::ovpnNow, [muchLater] { return muchLater; });
  ASSERT_FALSE(ovpnCRLInfo(info));
  EXPECT_EQ(info.days_left, -3);

  // Without an authority nothing is said about the list.
  ASSERT_FALSE(removeFile(ovpnCAKeyPath()));
  ASSERT_FALSE(removeFile(ovpnCRLPath()));
  captureLog();
  repairOpenVPNPermissions();
  EXPECT_TRUE(lines_.empty());
  // And a rebuild attempt says why it cannot.
  EXPECT_EQ(ovpnRebuildCRL().message(), errOVPNNoCA);
}

}  // namespace
}  // namespace zyt::vpn
