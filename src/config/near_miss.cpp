/*
 * Counts edits with a Levenshtein table and accepts two or fewer; folding covers ASCII letters
 * only, so the locale has no influence.
 */
#include "config/near_miss.h"

#include <algorithm>
#include <vector>

namespace {

constexpr size_t kMaxEdits = 2;

char Fold(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Fold(x) == Fold(y); });
}

}  // namespace

size_t EditDistanceFold(std::string_view a, std::string_view b, size_t limit) {
  // Lengths further apart than the limit need more edits: this also bounds the work for the
  // long keys a file may hold.
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
  // One row is enough: after round i, row[j] is the distance between the first i letters of a and
  // the first j of b.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      // The comparison adds 0 or 1. "prot" against "port" costs two substitutions, so it is still
      // a near miss.
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (Fold(a[i - 1]) != Fold(b[j - 1]))});
      diagonal = above;
    }
  }
  return std::min(row[b.size()], limit + 1);
}

bool IsNearMiss(std::string_view key, std::string_view valid) {
  if (EqualFold(key, "comment")) return false;
  return EditDistanceFold(key, valid, kMaxEdits) <= kMaxEdits;
}
