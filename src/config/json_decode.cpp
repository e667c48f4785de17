// Decoding of configuration texts: nlohmann's SAX parser walks the text in order and the
// reader below steers each value into the field the record tables name. Walking events rather
// than a DOM keeps every member in text order, duplicates and letter-case variants included,
// and hands over the raw token of each number.
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.h"
#include "config/json_codec.h"
#include "config/near_miss.h"
#include "config/record_fields.h"

namespace {

enum class Kind { kSkip, kText, kInt32, kBool, kRecord, kList };

struct Target;

struct RecordOps {
  // The field whose key equals key without regard to ASCII case; *name gets its JSON key.
  Target (*field)(void* record, std::string_view key, const char** name);
  // The first of the fields closest to key among its near misses, or nullptr.
  const char* (*nearMiss)(void* record, std::string_view key);
};

struct ListOps {
  void (*clear)(void* list);  // present, without elements
  void (*setAbsent)(void* list);
  Target (*append)(void* list);
};

// Where the value that starts next goes; kSkip for values no field takes.
struct Target {
  Kind kind = Kind::kSkip;
  void* ptr = nullptr;
  const RecordOps* record = nullptr;
  const ListOps* list = nullptr;
};

Target MakeTarget(std::string& v) {
  return {Kind::kText, &v};
}
Target MakeTarget(int32_t& v) {
  return {Kind::kInt32, &v};
}
Target MakeTarget(bool& v) {
  return {Kind::kBool, &v};
}
template <typename T>
Target MakeTarget(List<T>& v);
template <Record T>
Target MakeTarget(T& v);

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

template <Record T>
Target FindField(void* record, std::string_view key, const char** name) {
  Target found;
  *name = nullptr;
  RecordFields<T>::Visit(*static_cast<T*>(record), [&](const char* fieldKey, auto& field) {
    if (*name == nullptr && EqualFold(fieldKey, key)) {
      found = MakeTarget(field);
      *name = fieldKey;
    }
  });
  return found;
}

template <Record T>
const char* NearMissField(void* record, std::string_view key) {
  const char* best = nullptr;
  size_t bestEdits = 0;
  RecordFields<T>::Visit(*static_cast<T*>(record), [&](const char* fieldKey, auto&) {
    if (!IsNearMiss(key, fieldKey)) return;
    size_t edits = EditDistanceFold(key, fieldKey, std::string_view(fieldKey).size() + key.size());
    if (best == nullptr || edits < bestEdits) {
      best = fieldKey;
      bestEdits = edits;
    }
  });
  return best;
}

template <Record T>
const RecordOps kRecordOps = {&FindField<T>, &NearMissField<T>};

template <typename T>
const ListOps kListOps = {
    [](void* list) { static_cast<List<T>*>(list)->emplace(); },
    [](void* list) { static_cast<List<T>*>(list)->reset(); },
    [](void* list) { return MakeTarget(static_cast<List<T>*>(list)->value().emplace_back()); },
};

template <typename T>
Target MakeTarget(List<T>& v) {
  return {Kind::kList, &v, nullptr, &kListOps<T>};
}

template <Record T>
Target MakeTarget(T& v) {
  return {Kind::kRecord, &v, &kRecordOps<T>, nullptr};
}

const char* Expected(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "expected a string";
    case Kind::kInt32:
      return "expected a whole number from -2147483648 to 2147483647";
    case Kind::kBool:
      return "expected true or false";
    case Kind::kList:
      return "expected an array or null";
    case Kind::kRecord:
      return "expected an object or null";
    case Kind::kSkip:
      break;
  }
  return "";
}

// nlohmann's texts read "[json.exception.<kind>.<id>] parse error at line L, column C: <why>"
// (or "[...] <why>" for a number too large for a double); the decoded text is one joined line,
// so only the byte position and the reason are kept.
std::string SyntaxMessage(size_t position, const std::exception& ex) {
  std::string_view why = ex.what();
  if (why.starts_with("[json.exception.")) {
    size_t end = why.find("] ");
    if (end != std::string_view::npos) why.remove_prefix(end + 2);
  }
  if (why.starts_with("parse error at line ")) {
    size_t colon = why.find(": ");
    if (colon != std::string_view::npos) why.remove_prefix(colon + 2);
  }
  // The token quoted after "last read" may be part of a pass phrase or a key: never show it.
  size_t quoted = why.find("; last read: ");
  if (quoted != std::string_view::npos) why = why.substr(0, quoted);
  return Format("invalid JSON at byte %d: %s", {static_cast<long long>(position), why});
}

// The SAX handler. Each open object or array the record takes is a frame; the contents of
// values no field takes (unknown keys, values of the wrong kind) are skipped by depth.
class RecordReader {
 public:
  RecordReader(Target root, std::vector<NearMissKey>* nearMisses)
      : root_(root), nearMisses_(nearMisses) {}

  Error syntaxError;
  Error firstError;

  bool null() {
    if (skipDepth_ > 0) return true;
    Target t = Next();
    if (t.kind == Kind::kList) t.list->setAbsent(t.ptr);
    return true;
  }

  bool boolean(bool value) {
    if (skipDepth_ > 0) return true;
    Target t = Next();
    if (t.kind == Kind::kBool) {
      *static_cast<bool*>(t.ptr) = value;
    } else {
      Mismatch(t, "boolean");
    }
    return true;
  }

  bool number_integer(int64_t value) {
    return Integer(value >= std::numeric_limits<int32_t>::min() &&
                       value <= std::numeric_limits<int32_t>::max(),
                   value, std::to_string(value));
  }

  bool number_unsigned(uint64_t value) {
    bool inRange = value <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    return Integer(inRange, inRange ? static_cast<int64_t>(value) : 0, std::to_string(value));
  }

  // Fractions, exponents and integers beyond 64 bits arrive here; none fits an int32 field.
  bool number_float(double, const std::string& raw) {
    if (skipDepth_ > 0) return true;
    Mismatch(Next(), "number " + raw);
    return true;
  }

  bool string(std::string& value) {
    if (skipDepth_ > 0) return true;
    Target t = Next();
    if (t.kind == Kind::kText) {
      *static_cast<std::string*>(t.ptr) = std::move(value);
    } else {
      Mismatch(t, "string");
    }
    return true;
  }

  bool binary(nlohmann::json::binary_t&) { return true; }

  bool start_object(size_t) {
    if (skipDepth_ > 0) return ++skipDepth_, true;
    Target t = Next();
    if (t.kind == Kind::kRecord) {
      stack_.push_back(Frame{t, Target{}, nullptr, 0});
    } else {
      Mismatch(t, "object");
      skipDepth_ = 1;
    }
    return true;
  }

  bool key(std::string& key) {
    if (skipDepth_ > 0) return true;
    Frame& f = stack_.back();
    f.pending = f.target.record->field(f.target.ptr, key, &f.key);
    if (f.key == nullptr && nearMisses_ != nullptr) {
      // With the key unknown, Path() names the record it stands in.
      if (const char* resembles = f.target.record->nearMiss(f.target.ptr, key))
        nearMisses_->push_back({Path(), key, resembles});
    }
    return true;
  }

  bool end_object() { return End(); }

  bool start_array(size_t) {
    if (skipDepth_ > 0) return ++skipDepth_, true;
    Target t = Next();
    if (t.kind == Kind::kList) {
      t.list->clear(t.ptr);
      stack_.push_back(Frame{t, Target{}, nullptr, 0});
    } else {
      Mismatch(t, "array");
      skipDepth_ = 1;
    }
    return true;
  }

  bool end_array() { return End(); }

  bool parse_error(size_t position, const std::string&, const nlohmann::json::exception& ex) {
    syntaxError = Error(SyntaxMessage(position, ex));
    return false;
  }

 private:
  struct Frame {
    Target target;
    Target pending;             // records: the field of the last key
    const char* key = nullptr;  // records: that field's JSON key
    size_t count = 0;           // lists: elements so far
  };

  // The target of the value that starts now: the root, the field of the last key, or a new
  // list element.
  Target Next() {
    if (stack_.empty()) return root_;
    Frame& f = stack_.back();
    if (f.target.kind == Kind::kRecord) return f.pending;
    ++f.count;
    return f.target.list->append(f.target.ptr);
  }

  bool End() {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  bool Integer(bool inRange, int64_t value, const std::string& raw) {
    if (skipDepth_ > 0) return true;
    Target t = Next();
    if (t.kind == Kind::kInt32 && inRange) {
      *static_cast<int32_t*>(t.ptr) = static_cast<int32_t>(value);
    } else {
      Mismatch(t, "number " + raw);
    }
    return true;
  }

  // The value's place as the configuration names it, as in "tunnels[0].connect.tls".
  std::string Path() const {
    std::string path;
    for (const Frame& f : stack_) {
      if (f.target.kind == Kind::kList) {
        path += "[" + std::to_string(f.count - 1) + "]";
      } else if (f.key != nullptr) {
        if (!path.empty()) path += '.';
        path += f.key;
      }
    }
    return path;
  }

  // Fields whose values are secrets: a pass phrase or key written as a number must not reach
  // the console through this message.
  bool InSecretField() const {
    if (stack_.empty() || stack_.back().target.kind != Kind::kRecord) return false;
    const char* key = stack_.back().key;
    return key != nullptr &&
           (std::strcmp(key, "passphrase") == 0 || std::strcmp(key, "key_pem") == 0);
  }

  void Mismatch(const Target& t, const std::string& what) {
    if (t.kind == Kind::kSkip || firstError) return;
    std::string place = stack_.empty() ? "the configuration" : Quote(Path());
    std::string shown = what.starts_with("number ") && InSecretField() ? "number" : what;
    firstError = Error(Format("cannot decode %s into %s: %s", {shown, place, Expected(t.kind)}));
  }

  Target root_;
  std::vector<NearMissKey>* nearMisses_;
  std::vector<Frame> stack_;
  int skipDepth_ = 0;
};

// Decodes over a copy so that a syntax error, found only when the parser gets there, leaves
// the record untouched.
template <Record T>
Error DecodeRecord(std::string_view text, T& record, std::vector<NearMissKey>* nearMisses) {
  // nlohmann's lexer takes a NUL byte for the end of the input and would ignore what follows.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Error(Format("invalid JSON at byte %d: NUL byte", {static_cast<long long>(nul + 1)}));
  }
  T work = record;
  std::vector<NearMissKey> found;
  RecordReader reader(MakeTarget(work), nearMisses ? &found : nullptr);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const std::exception& ex) {
    return Error(Format("invalid JSON: %s", {ex.what()}));
  }
  if (reader.syntaxError) return reader.syntaxError;
  if (!ok) return Error("invalid JSON");
  record = std::move(work);
  if (nearMisses) nearMisses->insert(nearMisses->end(), found.begin(), found.end());
  return reader.firstError;
}

}  // namespace

Error DecodeConfig(std::string_view text, Config& cfg, std::vector<NearMissKey>* nearMisses) {
  return DecodeRecord(text, cfg, nearMisses);
}

Error DecodeDisplayConfig(std::string_view text, DisplayConfig& cfg) {
  return DecodeRecord(text, cfg, nullptr);
}
