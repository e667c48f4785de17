// Field tables of the configuration records and their display forms: each record's JSON keys
// in field order. The decoder and the encoder both walk these, so a key is named once.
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

template <>
struct RecordFields<CertKeyPair> {
  static constexpr bool kIsRecord = true;
  template <typename R, typename F>
  static void Visit(R& r, F&& f) {
    f("cert", r.CertFile);
    f("key", r.KeyFile);
    f("cert_pem", r.CertPem);
    f("key_pem", r.KeyPem);
    f("passphrase", r.Passphrase);
  }
};

template <>
struct RecordFields<TCPListen> {
  static constexpr bool kIsRecord = true;
  template <typename R, typename F>
  static void Visit(R& r, F&& f) {
    f("address", r.Addr);
    f("port", r.Port);
    f("certs", r.Certs);
    f("client-auth", r.ClientAuth);
    f("client-verify", r.ClientVerify);
    f("ca", r.CACerts);
    f("ca_pem", r.CADatas);
    f("custom", r.Custom);
  }
};

template <>
struct RecordFields<TCPConnect> {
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
    f("ca_pem", r.CADatas);
    f("custom", r.Custom);
  }
};

template <>
struct RecordFields<Tunnel> {
  static constexpr bool kIsRecord = true;
  template <typename R, typename F>
  static void Visit(R& r, F&& f) {
    f("listen", r.Listen);
    f("connect", r.Connect);
  }
};

template <>
struct RecordFields<Config> {
  static constexpr bool kIsRecord = true;
  template <typename R, typename F>
  static void Visit(R& r, F&& f) {
    f("user", r.User);
    f("group", r.Group);
    f("tunnels", r.Tunnels);
  }
};

template <>
struct RecordFields<DisplayCertKeyPair> {
  static constexpr bool kIsRecord = true;
  template <typename R, typename F>
  static void Visit(R& r, F&& f) {
    f("cert", r.CertFile);
    f("key", r.KeyFile);
    f("passphrase", r.Passphrase);
  }
};

template <>
struct RecordFields<DisplayTCPListen> {
  static constexpr bool kIsRecord = true;
  template <typename R, typename F>
  static void Visit(R& r, F&& f) {
    f("address", r.Addr);
    f("port", r.Port);
    f("certs", r.Certs);
    f("client-auth", r.ClientAuth);
    f("client-verify", r.ClientVerify);
    f("ca", r.CACerts);
    f("custom", r.Custom);
  }
};

template <>
struct RecordFields<DisplayTCPConnect> {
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
    f("custom", r.Custom);
  }
};

template <>
struct RecordFields<DisplayTunnel> {
  static constexpr bool kIsRecord = true;
  template <typename R, typename F>
  static void Visit(R& r, F&& f) {
    f("listen", r.Listen);
    f("connect", r.Connect);
  }
};

template <>
struct RecordFields<DisplayConfig> {
  static constexpr bool kIsRecord = true;
  template <typename R, typename F>
  static void Visit(R& r, F&& f) {
    f("user", r.User);
    f("group", r.Group);
    f("tunnels", r.Tunnels);
  }
};
