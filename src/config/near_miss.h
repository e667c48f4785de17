// Near misses of configuration keys: an unknown key that is probably a typing mistake for a
// key valid at its place ("cert" for "certs", "adress", "prot"), which the start warns about.
#pragma once

#include <string_view>

// Whether key, unknown at its place, resembles valid: at most two single-letter edits apart
// (insertions, deletions, substitutions), letter case aside; this takes in a trailing "s" too.
// A key named comment is one of the file's own and never a near miss.
bool IsNearMiss(std::string_view key, std::string_view valid);

// The number of single-letter edits between a and b, letter case aside, or limit + 1 when it is
// more than limit.
size_t EditDistanceFold(std::string_view a, std::string_view b, size_t limit);
