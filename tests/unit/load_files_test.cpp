#include "config/load_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "config/read_config.h"
#include "config/records.h"
#include "support/process.h"

namespace {

TEST(ResolveName, TrimsThenJoinsRelativeNamesToTheConfigDirectory) {
  struct Case {
    const char* name;
    const char* config;
    const char* expected;
  };
  const Case cases[] = {
      {"certs/a.pem", "/etc/tun/tunnels.conf", "/etc/tun/certs/a.pem"},
      {"../a.pem", "/etc/tun/tunnels.conf", "/etc/a.pem"},
      {"/srv//a.pem", "/etc/tun/tunnels.conf", "/srv//a.pem"},
      {" \tcerts/a.pem \n", "/etc/tun/tunnels.conf", "/etc/tun/certs/a.pem"},
      {"certs/a.pem", "tunnels.conf", "certs/a.pem"},
      {"../a.pem", "tunnels.conf", "../a.pem"},
      {"../../a.pem", "conf/tunnels.conf", "../a.pem"},
      {"a.pem", "/tunnels.conf", "/a.pem"},
      {"../../../a.pem", "/etc/tunnels.conf", "/a.pem"},
      {"./certs//x/../a.pem/", "/etc/tunnels.conf", "/etc/certs/a.pem"},
      {"~/a.pem", "/etc/tunnels.conf", "/etc/~/a.pem"},
      {"", "/etc/tunnels.conf", ""},
      {"   ", "/etc/tunnels.conf", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveName(c.name, c.config), c.expected);
  }
}

// A TLS listener and a plain backend as read from a file: names relative to it with blanks
// around them, keywords in any case, contents not yet loaded.
Tunnel TunnelAsRead() {
  Tunnel t;
  t.Listen.Certs =
      std::vector<CertKeyPair>{{" certs/rsa.pem", "certs/rsa.key ", "stale", "", "pass phrase 1"}};
  t.Listen.ClientAuth = " Required\t";
  t.Listen.ClientVerify = "CERT ";
  t.Listen.CACerts = std::vector<std::string>{"ca.pem"};
  t.Listen.CADatas = std::vector<CertItem>{{"old", "old"}};
  t.Connect.ServerVerify = " Skip";
  t.Connect.Certs = std::vector<CertKeyPair>{{"missing.pem", "missing.key", "", "", ""}};
  t.Connect.CACerts = std::vector<std::string>{"missing-ca.pem"};
  return t;
}

// A successful load fills the configuration in place; failures end the process and are
// covered through the binary.
TEST(LoadFilesInProcess, StoresResolvedNamesContentsAndNormalisedKeywords) {
  TempDir dir;
  const std::string fx = QUILLGATE_FIXTURE_DIR;
  std::string cert = dir.Write("certs/rsa.pem", ReadFile(fx + "/rsa.pem"));
  std::string key = dir.Write("certs/rsa.key", ReadFile(fx + "/rsa-aes128.key"));
  std::string ca = dir.Write("ca.pem", ReadFile(fx + "/text.txt") + ReadFile(fx + "/ca.pem"));
  configPath = dir.Path() + "/cfg.json";

  Tunnel t = TunnelAsRead();
  Tunnel connectUntouched = t;
  globalConfig = Config();
  globalConfig.Tunnels = std::vector<Tunnel>{t};

  loadFiles();

  const Tunnel& got = globalConfig.Tunnels->at(0);
  const CertKeyPair& pair = got.Listen.Certs->at(0);
  EXPECT_EQ(pair.CertFile, cert);
  EXPECT_EQ(pair.KeyFile, key);
  EXPECT_EQ(pair.CertPem, ReadFile(cert));
  EXPECT_EQ(pair.KeyPem, ReadFile(key));
  EXPECT_EQ(pair.Passphrase, "pass phrase 1");
  EXPECT_EQ(got.Listen.ClientAuth, "required");
  EXPECT_EQ(got.Listen.ClientVerify, "cert");
  EXPECT_EQ(got.Connect.ServerVerify, "skip");
  EXPECT_EQ(*got.Listen.CACerts, std::vector<std::string>{ca});
  EXPECT_EQ(*got.Listen.CADatas, (std::vector<CertItem>{{ca, ReadFile(ca)}}));
  // A plain backend's files are neither read nor resolved.
  EXPECT_EQ(got.Connect.Certs, connectUntouched.Connect.Certs);
  EXPECT_EQ(got.Connect.CACerts, connectUntouched.Connect.CACerts);
  EXPECT_EQ(got.Connect.CADatas, connectUntouched.Connect.CADatas);
}

// The answers to the prompts become the pairs' pass phrases, so that the hand-off carries them.
TEST(LoadFilesInProcess, StoresThePassPhrasesAnsweredAtThePrompts) {
  TempDir dir;
  const std::string fx = QUILLGATE_FIXTURE_DIR;
  dir.Write("rsa.pem", ReadFile(fx + "/rsa.pem"));
  dir.Write("rsa.key", ReadFile(fx + "/rsa-aes256.key"));
  dir.Write("ec.pem", ReadFile(fx + "/ec.pem"));
  dir.Write("ec.key", ReadFile(fx + "/ec-aes256.key"));
  configPath = dir.Path() + "/cfg.json";

  Tunnel t;
  t.Listen.Certs = std::vector<CertKeyPair>{{"rsa.pem", "rsa.key", "", "", ""}};
  t.Connect.ConnectTLS = true;
  t.Connect.Certs = std::vector<CertKeyPair>{{"ec.pem", "ec.key", "", "", "wrong"}};
  globalConfig = Config();
  globalConfig.Tunnels = std::vector<Tunnel>{t};

  int savedStdin = dup(0);
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const std::string answers = "pass phrase 1\n  pass phrase 1 \n";
  ASSERT_EQ(write(in[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
  close(in[1]);
  dup2(in[0], 0);
  close(in[0]);
  loadFiles();
  dup2(savedStdin, 0);
  close(savedStdin);

  const Tunnel& got = globalConfig.Tunnels->at(0);
  EXPECT_EQ(got.Listen.Certs->at(0).Passphrase, "pass phrase 1");
  EXPECT_EQ(got.Connect.Certs->at(0).Passphrase, "pass phrase 1");
  // A side without "ca" gets a new, empty "ca_pem" list.
  EXPECT_EQ(got.Listen.CADatas, std::vector<CertItem>{});
  EXPECT_EQ(got.Connect.CADatas, std::vector<CertItem>{});
}

}  // namespace
