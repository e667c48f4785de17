/*
 * Keeps buildNumber at the highest number found in the stamps. RegisterRevisions passes them one
 * by one to GetBuild, which can raise the value but never lower it, so their order does not
 * matter.
 */
#include "common/build.h"

#include <charconv>
#include <string>

int buildNumber = 0;

void GetBuild(std::string_view stamp) {
  size_t colon = stamp.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view rest = stamp.substr(colon + 1);
  // Drops the closing "$": "$Rev: 12 $" leaves " 12 " here and "12" once trimmed.
  if (!rest.empty()) rest.remove_suffix(1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  long long number = 0;
  // from_chars accepts a minus sign but not a plus.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty() ||
      number > 2147483647LL || number < -2147483648LL)
    number = 0;
  if (number > buildNumber) buildNumber = static_cast<int>(number);
}

void RegisterRevisions() {
  for (const char* stamp : {kMainRevision, kConfigRevision, kCommonRevision, kUsageRevision,
                            kProcattrRevision, kPasswordRevision})
    GetBuild(stamp);
}
