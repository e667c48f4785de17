// The screens of this build written out byte for byte, for tests that compare what the program
// prints: the version notice, the usage screen and the option parser's listing.
#pragma once

#include <optional>
#include <string>

// The build number of this tree (the highest revision stamp of the source units); the one
// place the tests name it.
inline constexpr int kBuildNumber = 6137;

// The version notice, plain (--mono) or coloured, with its leading empty line.
std::string ExpectedVersionNotice(bool mono);

// The usage screen (always coloured) naming execDir as the directory of the executable, or
// saying where the file is looked for when the directory is unknown.
std::string ExpectedUsageScreen(const std::optional<std::string>& execDir);

// The option parser's listing for the program name as invoked.
std::string ExpectedOptionListing(const std::string& program);
