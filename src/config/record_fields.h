// Field tables of the configuration records and their display forms: each record's JSON keys
// in field order. The decoder and the encoder both walk these, so a key is named once. A record
// and its display form share one table: the display form lacks the loaded contents (cert_pem,
// key_pem, ca_pem), which are visited only where the record has them.
#pragma once

#include <concepts>

#include "config/records.h"

// Visit(record, f) calls f(key, field) for every field in order; record may be const.
template <typename T>
struct RecordFields {
  static constexpr bool kIsRecord = false;
};

template <typename T>
concept Record = RecordFields<T>::kIsRecord;

// T is A or B: here a record or its display form, which share a table.
template <typename T, typename A, typename B>
concept OneOf = std::same_as<T, A> || std::same_as<T, B>;

template <>
struct RecordFields<CertItem> {
  static constexpr bool kIsRecord = true;
  template <typename R, typename F>
  static void Visit(R& r, F&& f) {
    f("cert", r.CertFile);
    f("cert_pem", r.CertPem);
  }
};

template <typename T>
requires OneOf<T, CertKeyPair, DisplayCertKeyPair>
struct RecordFields<T> {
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

template <typename T>
requires OneOf<T, TCPListen, DisplayTCPListen>
struct RecordFields<T> {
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

template <typename T>
requires OneOf<T, TCPConnect, DisplayTCPConnect>
struct RecordFields<T> {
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

template <typename T>
requires OneOf<T, Tunnel, DisplayTunnel>
struct RecordFields<T> {
  static constexpr bool kIsRecord = true;
  template <typename R, typename F>
  static void Visit(R& r, F&& f) {
    f("listen", r.Listen);
    f("connect", r.Connect);
  }
};

template <typename T>
requires OneOf<T, Config, DisplayConfig>
struct RecordFields<T> {
  static constexpr bool kIsRecord = true;
  template <typename R, typename F>
  static void Visit(R& r, F&& f) {
    f("user", r.User);
    f("group", r.Group);
    f("tunnels", r.Tunnels);
  }
};
