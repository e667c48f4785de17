#include "service/endpoint.h"

#include <string_view>

std::string FormEndpoint(const std::string& address, int32_t port) {
  std::string portText = std::to_string(port);
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + portText;
  return address + ":" + portText;
}

namespace {

Error AddressError(const std::string& endpoint, const char* why) {
  return Error("address " + endpoint + ": " + why);
}

}  // namespace

Error SplitHostPort(const std::string& endpoint, std::string& host, std::string& port) {
  size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) return AddressError(endpoint, "missing port in address");
  size_t hostStart = 0, hostEnd = colon;
  if (!endpoint.empty() && endpoint[0] == '[') {
    size_t close = endpoint.find(']');
    if (close == std::string::npos) return AddressError(endpoint, "missing ']' in address");
    if (close + 1 != colon) {
      if (close + 1 < endpoint.size() && endpoint[close + 1] == ':')
        return AddressError(endpoint, "too many colons in address");
      return AddressError(endpoint, "missing port in address");
    }
    hostStart = 1;
    hostEnd = close;
  } else if (endpoint.find(':') != colon) {
    return AddressError(endpoint, "too many colons in address");
  }
  std::string_view inner(endpoint.data() + hostStart, hostEnd - hostStart);
  if (inner.find('[') != std::string_view::npos)
    return AddressError(endpoint, "unexpected '[' in address");
  if (inner.find(']') != std::string_view::npos)
    return AddressError(endpoint, "unexpected ']' in address");
  host.assign(inner);
  port = endpoint.substr(colon + 1);
  return Error();
}

Error ParsePort(const std::string& endpoint, const std::string& port, uint16_t& out) {
  // Ports come from a signed 32-bit field, so "-1" or "70000" must be refused, not wrapped.
  if (port.empty() || port.size() > 5) return AddressError(endpoint, "invalid port");
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return AddressError(endpoint, "invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return AddressError(endpoint, "invalid port");
  out = static_cast<uint16_t>(value);
  return Error();
}
