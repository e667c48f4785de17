// Field tables of the configuration records and their display forms: each record's JSON keys
// in field order. The decoder and the encoder both walk these, so a key is named once. A record
// and its display form share one table: the display form lacks the loaded contents (cert_pem,
// key_pem, ca_pem), which are visited only where the record has them.
#pragma once

#include "config/records.h"

// Visit(record, f) calls f(key, field) for every field in order; record may be const.
template <typename T>
struct RecordFields {
  static constexpr bool kIsRecord = false;
};

template <typename T>
concept Record = RecordFields<T>::kIsRecord;

template <>
struct RecordFields<CertItem> {
  static constexpr bool kIsRecord = true;
  template <typename R, typename F>
  static void Visit(R& r, F&& f) {
    f("cert", r.CertFile);
    f("cert_pem", r.CertPem);
  }
};

struct CertKeyPairFields {
  static constexpr bool kIsRecord = true;
  template <typename R, typename F>
  static void Visit(R& r, F&& f) {
    f("cert", r.CertFile);
    f("key", r.KeyFile);
    if constexpr (requires { r.CertPem; }) f("cert_pem", r.CertPem);
    if constexpr (requires { r.KeyPem; }) f("key_pem", r.KeyPem);
    f("passphrase", r.Passphrase);
  }
};
template <>
struct RecordFields<CertKeyPair> : CertKeyPairFields {};
template <>
struct RecordFields<DisplayCertKeyPair> : CertKeyPairFields {};

struct ListenFields {
  static constexpr bool kIsRecord = true;
  template <typename R, typename F>
  static void Visit(R& r, F&& f) {
    f("address", r.Addr);
    f("port", r.Port);
    f("certs", r.Certs);
    f("client-auth", r.ClientAuth);
    f("client-verify", r.ClientVerify);
    f("ca", r.CACerts);
    if constexpr (requires { r.CADatas; }) f("ca_pem", r.CADatas);
    f("custom", r.Custom);
  }
};
template <>
struct RecordFields<TCPListen> : ListenFields {};
template <>
struct RecordFields<DisplayTCPListen> : ListenFields {};

struct ConnectFields {
  static constexpr bool kIsRecord = true;
  template <typename R, typename F>
  static void Visit(R& r, F&& f) {
    f("address", r.Addr);
    f("port", r.Port);
    f("timeout", r.Timeout);
    f("tls", r.ConnectTLS);
    f("server-name", r.ServerName);
    f("certs", r.Certs);
    f("server-verify", r.ServerVerify);
    f("ca", r.CACerts);
    if constexpr (requires { r.CADatas; }) f("ca_pem", r.CADatas);
    f("custom", r.Custom);
  }
};
template <>
struct RecordFields<TCPConnect> : ConnectFields {};
template <>
struct RecordFields<DisplayTCPConnect> : ConnectFields {};

struct TunnelFields {
  static constexpr bool kIsRecord = true;
  template <typename R, typename F>
  static void Visit(R& r, F&& f) {
    f("listen", r.Listen);
    f("connect", r.Connect);
  }
};
template <>
struct RecordFields<Tunnel> : TunnelFields {};
template <>
struct RecordFields<DisplayTunnel> : TunnelFields {};

struct ConfigFields {
  static constexpr bool kIsRecord = true;
  template <typename R, typename F>
  static void Visit(R& r, F&& f) {
    f("user", r.User);
    f("group", r.Group);
    f("tunnels", r.Tunnels);
  }
};
template <>
struct RecordFields<Config> : ConfigFields {};
template <>
struct RecordFields<DisplayConfig> : ConfigFields {};
