// Custom TLS settings strings: the parse, and writing what it gave onto a server and a client
// context. A string that parses must be one the library takes; a failing one names its entry.
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/openssl_ptr.h"
#include "fuzz_check.h"
#include "tls/custom_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view custom(reinterpret_cast<const char*>(data), size);
  CustomSettings settings;
  Error err = applyCustom(custom, settings);
  if (err) {
    FUZZ_CHECK(err.Text().starts_with("Invalid custom setting: \"") ||
               err.Text().starts_with("Unknown custom setting: \""));
    return 0;
  }
  // Deterministic, and a second pass over the same string changes nothing.
  CustomSettings again = settings;
  FUZZ_CHECK(!applyCustom(custom, again));
  FUZZ_CHECK(again == settings);

  for (bool server : {true, false}) {
    SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    FUZZ_CHECK(ctx != nullptr);
    Error applied = ApplyToContext(settings, ctx.get(), server);
    if (applied) {
      std::fprintf(stderr, "ApplyToContext: %s\n", applied.Text().c_str());
      FUZZ_CHECK(!applied);
    }
    SslPtr ssl(SSL_new(ctx.get()));
    FUZZ_CHECK(ssl != nullptr);
  }
  return 0;
}
