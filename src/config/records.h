// The configuration records: one field per key of the configuration file. A list is either
// absent (std::nullopt, encoded as null) or present (possibly empty, encoded as []).
// The display forms have the same shape without the loaded contents and serve only the display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

template <typename T>
using List = std::optional<std::vector<T>>;

struct CertItem {
  std::string CertFile;  // "cert"
  std::string CertPem;   // "cert_pem"
  bool operator==(const CertItem&) const = default;
};

struct CertKeyPair {
  std::string CertFile;    // "cert"
  std::string KeyFile;     // "key"
  std::string CertPem;     // "cert_pem"
  std::string KeyPem;      // "key_pem"
  std::string Passphrase;  // "passphrase"
  bool operator==(const CertKeyPair&) const = default;
};

struct TCPListen {
  std::string Addr;           // "address"
  int32_t Port = 0;           // "port"
  List<CertKeyPair> Certs;    // "certs"
  std::string ClientAuth;     // "client-auth"
  std::string ClientVerify;   // "client-verify"
  List<std::string> CACerts;  // "ca"
  List<CertItem> CADatas;     // "ca_pem"
  std::string Custom;         // "custom"
  bool operator==(const TCPListen&) const = default;
};

struct TCPConnect {
  std::string Addr;           // "address"
  int32_t Port = 0;           // "port"
  int32_t Timeout = 0;        // "timeout"
  bool ConnectTLS = false;    // "tls"
  std::string ServerName;     // "server-name"
  List<CertKeyPair> Certs;    // "certs"
  std::string ServerVerify;   // "server-verify"
  List<std::string> CACerts;  // "ca"
  List<CertItem> CADatas;     // "ca_pem"
  std::string Custom;         // "custom"
  bool operator==(const TCPConnect&) const = default;
};

struct Tunnel {
  TCPListen Listen;    // "listen"
  TCPConnect Connect;  // "connect"
  bool operator==(const Tunnel&) const = default;
};

struct Config {
  std::string User;      // "user"
  std::string Group;     // "group"
  List<Tunnel> Tunnels;  // "tunnels"
  bool operator==(const Config&) const = default;
};

struct DisplayCertKeyPair {
  std::string CertFile;    // "cert"
  std::string KeyFile;     // "key"
  std::string Passphrase;  // "passphrase"
  bool operator==(const DisplayCertKeyPair&) const = default;
};

struct DisplayTCPListen {
  std::string Addr;
  int32_t Port = 0;
  List<DisplayCertKeyPair> Certs;
  std::string ClientAuth;
  std::string ClientVerify;
  List<std::string> CACerts;
  std::string Custom;
  bool operator==(const DisplayTCPListen&) const = default;
};

struct DisplayTCPConnect {
  std::string Addr;
  int32_t Port = 0;
  int32_t Timeout = 0;
  bool ConnectTLS = false;
  std::string ServerName;
  List<DisplayCertKeyPair> Certs;
  std::string ServerVerify;
  List<std::string> CACerts;
  std::string Custom;
  bool operator==(const DisplayTCPConnect&) const = default;
};

struct DisplayTunnel {
  DisplayTCPListen Listen;
  DisplayTCPConnect Connect;
  bool operator==(const DisplayTunnel&) const = default;
};

struct DisplayConfig {
  std::string User;
  std::string Group;
  List<DisplayTunnel> Tunnels;
  bool operator==(const DisplayConfig&) const = default;
};

// The one process-wide configuration: written by the main flow before the tunnels start,
// only read afterwards.
extern Config globalConfig;
