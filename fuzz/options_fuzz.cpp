// The command-line option parser on argument lists cut from the input at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "main/option_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= text.size();) {
    size_t nul = text.find('\0', start);
    if (nul == std::string_view::npos) nul = text.size();
    args.emplace_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  ParseResult result = ParseOptions("quillgate", args);
  FUZZ_CHECK(result.rest <= args.size());
  const std::string listing = OptionListing("quillgate");
  switch (result.status) {
    case ParseStatus::kParsed:
      FUZZ_CHECK(result.messages.empty());
      break;
    case ParseStatus::kHelp:
      FUZZ_CHECK(result.messages == listing);
      break;
    case ParseStatus::kFailed:
      // The error line, then the listing.
      FUZZ_CHECK(result.messages.size() > listing.size() && result.messages.ends_with(listing));
      break;
  }
  // What was parsed is parsed the same way again: the arguments are the whole state.
  ParseResult again = ParseOptions("quillgate", args);
  FUZZ_CHECK(again.status == result.status && again.rest == result.rest &&
             again.messages == result.messages);
  return 0;
}
