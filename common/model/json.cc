// Decoding of the records other services write as JSON.
#include <cctype>
#include <functional>
#include <limits>

#include "base/errors.h"
#include "base/strings.h"
#include "common/model/model.h"
#include "fmt/format.h"
#include "nlohmann/json.hpp"

namespace model {

namespace {

// Keys keep their document order, so a later key wins as it does for the producers.
using json = nlohmann::ordered_json;

// Maps a JSON value's type to the kind name used in decode errors; the three numeric types all
// read as number, and every type not listed, null included, reads as null.
const char* KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return "null";
  }
}

using Setter = std::function<absl::Status(const json&, const std::string& path)>;

// One decodable key of a record. Its setter writes through a reference to a field of a record the
// caller owns, so a Field list must not outlive that record.
struct Field {
  std::string_view key;
  Setter set;
};

// For a string in the int32 field Answer.Version this gives: json: cannot unmarshal string into
// field Answer.Version of type int32.
absl::Status WrongKind(const json& v, const std::string& path, std::string_view want) {
  return absl::InvalidArgumentError(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v), path, want));
}

// Compares byte by byte through std::tolower, so strings of different lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Walks the object's keys in document order and hands each value to the matching field's setter.
// It stops at the first failing setter, and fields set before that keep their new values.
absl::Status DecodeObject(const json& v, const std::string& path, std::string_view type,
                          const std::vector<Field>& fields) {
  if (!v.is_object()) return WrongKind(v, path, type);
  // Each key is tried exactly first, then folded, so an exact key wins: the key id in an Answer
  // finds the field Id only by folding. Two keys that reach one field both set it, and the later
  // one stays.
  for (const auto& [key, val] : v.items()) {
    const Field* f = nullptr;
    for (const Field& c : fields) {
      if (c.key == key) {
        f = &c;
        break;
      }
    }
    if (f == nullptr) {
      for (const Field& c : fields) {
        if (EqualFold(c.key, key)) {
          f = &c;
          break;
        }
      }
    }
    // An unknown key or a null value is skipped, so the field keeps its earlier value.
    if (f == nullptr || val.is_null()) continue;
    // The path names the record type and the field's own key, not the key as written: a bad
    // version in an Answer is reported as Answer.Version.
    if (absl::Status st = f->set(val, fmt::format("{}.{}", type, f->key)); !st.ok()) return st;
  }
  return absl::OkStatus();
}

// Only a JSON string is taken; numbers and booleans are not turned into text.
Setter Str(std::string& out) {
  return [&out](const json& v, const std::string& path) {
    if (!v.is_string()) return WrongKind(v, path, "string");
    out = v.get<std::string>();
    return absl::OkStatus();
  };
}

// Only true and false are taken; 0, 1 and the string true fail.
Setter Bool(bool& out) {
  return [&out](const json& v, const std::string& path) {
    if (!v.is_boolean()) return WrongKind(v, path, "bool");
    out = v.get<bool>();
    return absl::OkStatus();
  };
}

// Takes an unsigned number or a non-negative signed one; -1 and 1.5 fail with type uint64.
Setter U64(uint64_t& out) {
  return [&out](const json& v, const std::string& path) {
    if (v.is_number_unsigned()) {
      out = v.get<uint64_t>();
      return absl::OkStatus();
    }
    if (v.is_number_integer() && v.get<int64_t>() >= 0) {
      out = static_cast<uint64_t>(v.get<int64_t>());
      return absl::OkStatus();
    }
    return WrongKind(v, path, "uint64");
  };
}

// A quiz id travels as the plain number U64 reads.
Setter QuizIdF(QuizId& out) {
  // A failure keeps U64's wording, so a negative quiz id is reported with type uint64 and out
  // stays as it was.
  return [&out](const json& v, const std::string& path) {
    uint64_t n = 0;
    absl::Status st = U64(n)(v, path);
    if (st.ok()) out = QuizId(n);
    return st;
  };
}

Setter I64(int64_t& out) {
  return [&out](const json& v, const std::string& path) {
    // Signed integers, and unsigned ones up to INT64_MAX, are taken: 9223372036854775808 fails
    // instead of wrapping to a negative number.
    if (v.is_number_integer() &&
        (!v.is_number_unsigned() || v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
      out = v.get<int64_t>();
      return absl::OkStatus();
    }
    return WrongKind(v, path, "int64");
  };
}

Setter I32(int32_t& out) {
  return [&out](const json& v, const std::string& path) {
    if (v.is_number_integer() || v.is_number_unsigned()) {
      // The range check follows the stored form: 2147483647 and -2147483648 fit, while 2147483648
      // and -2147483649 fail, and so does any float.
      bool fits = v.is_number_unsigned()
                      ? v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                      : (v.get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                         v.get<int64_t>() <= std::numeric_limits<int32_t>::max());
      if (fits) {
        out = static_cast<int32_t>(v.get<int64_t>());
        return absl::OkStatus();
      }
    }
    return WrongKind(v, path, "int32");
  };
}

Setter TimeF(Time& out) {
  return [&out](const json& v, const std::string& path) -> absl::Status {
    if (!v.is_string()) return WrongKind(v, path, "time");
    // A ParseRFC3339 error is returned as it is, without the field path.
    auto t = ParseRFC3339(v.get<std::string>());
    if (!t.ok()) return t.status();
    out = *t;
    return absl::OkStatus();
  };
}

Setter StrMap(std::map<std::string, std::string>& out) {
  return [&out](const json& v, const std::string& path) {
    if (!v.is_object()) return WrongKind(v, path, "map[string]string");
    std::map<std::string, std::string> m;
    for (const auto& [k, e] : v.items()) {
      // A null entry stores an empty string, unlike a null field, which is skipped.
      if (e.is_null()) {
        m[k] = "";
        continue;
      }
      // A non-string entry fails with the map field's path and type string; entries are gathered
      // in m first, so on failure the field's map is left as it was.
      if (!e.is_string()) return WrongKind(e, path, "string");
      m[k] = e.get<std::string>();
    }
    // Entries merge into the map the field already holds.
    for (auto& [k, e] : m) out[k] = std::move(e);
    return absl::OkStatus();
  };
}

// The four ResultInfo keys, each bound by reference to a field of r, which must outlive the
// returned list.
std::vector<Field> ResultInfoFields(ResultInfo& r) {
  return {{"when", Str(r.When)}, {"theme", Str(r.Theme)}, {"reply", Str(r.Reply)}, {"repl_name", Str(r.ReplName)}};
}

// Parses `data` and hands the top-level value to `decode`. A top-level null
// leaves the record as it is. Every failure is the data's own (kBadData).
absl::Status Parse(std::string_view data, const std::function<absl::Status(const json&)>& decode) {
  // Input of only whitespace is rejected before parsing, as unexpected end of input.
  if (base::Trim(data).empty()) {
    return base::WithKind(absl::InvalidArgumentError("unexpected end of JSON input"), base::ErrorKind::kBadData);
  }
  json v;
  // A parse failure arrives as a json exception and becomes an error status.
  try {
    v = json::parse(data.begin(), data.end());
  } catch (const json::exception& e) {
    return base::WithKind(absl::InvalidArgumentError(fmt::format("invalid JSON: {}", e.what())),
                          base::ErrorKind::kBadData);
  }
  if (v.is_null()) return absl::OkStatus();
  // Every error decode returns, such as a field of the wrong kind, is marked kBadData here.
  return base::WithKind(decode(v), base::ErrorKind::kBadData);
}

}  // namespace

absl::Status FromJSON(std::string_view data, Answer* out) {
  Answer a;
  // The record is decoded into a local Answer and moved into *out only when every field succeeds,
  // so a failure leaves *out as it was.
  absl::Status st = Parse(data, [&](const json& v) {
    return DecodeObject(v, "Answer", "Answer",
                        {{"Id", U64(a.Id)},
                         {"content", Str(a.Content)},
                         {"question_id", U64(a.QuestionId)},
                         {"QuizId", QuizIdF(a.QuizId)},
                         {"Fingerprint", Str(a.Fingerprint)},
                         {"Session", Str(a.Session)},
                         {"Result", Bool(a.Result)},
                         {"CreatedAt", TimeF(a.CreatedAt)},
                         {"new", Bool(a.New)},
                         {"Deleted", Bool(a.Deleted)},
                         {"Email", Str(a.Email)},
                         {"DeviceType", Str(a.DeviceType)},
                         {"Device", Str(a.Device)},
                         {"Browser", Str(a.Browser)},
                         {"IP", Str(a.IP)},
                         {"OS", Str(a.OS)},
                         {"Start", Bool(a.Start)},
                         {"Utm", StrMap(a.Utm)},
                         {"Version", I32(a.Version)}});
  });
  if (st.ok()) *out = std::move(a);
  return st;
}

// The same pattern as the Answer decoder: a fresh record, moved out only when every field decoded.
absl::Status FromJSON(std::string_view data, ResultContent* out) {
  ResultContent r;
  absl::Status st = Parse(data, [&](const json& v) {
    return DecodeObject(v, "ResultContent", "ResultContent",
                        {{"text", Str(r.Text)},
                         {"name", Str(r.Name)},
                         {"email", Str(r.Email)},
                         {"phone", Str(r.Phone)},
                         {"address", Str(r.Address)},
                         {"telegram", Str(r.Telegram)},
                         {"wechat", Str(r.Wechat)},
                         {"viber", Str(r.Viber)},
                         {"vk", Str(r.Vk)},
                         {"skype", Str(r.Skype)},
                         {"whatsup", Str(r.Whatsup)},
                         {"messenger", Str(r.Messenger)},
                         {"customs", StrMap(r.Custom)},
                         {"start", Bool(r.Start)}});
  });
  if (st.ok()) *out = std::move(r);
  return st;
}

// Only Description and Image are read; every other key is ignored.
absl::Status FromJSON(std::string_view data, ImageContent* out) {
  ImageContent r;
  absl::Status st = Parse(data, [&](const json& v) {
    return DecodeObject(v, "ImageContent", "ImageContent",
                        {{"Description", Str(r.Description)}, {"Image", Str(r.Image)}});
  });
  if (st.ok()) *out = std::move(r);
  return st;
}

absl::Status FromJSON(std::string_view data, QuizConfig* out) {
  QuizConfig c;
  absl::Status st = Parse(data, [&](const json& v) {
    return DecodeObject(v, "QuizConfig", "QuizConfig",
                        {{"resultInfo", [&](const json& inner, const std::string& path) {
                            return DecodeObject(inner, path, "ResultInfo", ResultInfoFields(c.Mailing));
                          }}});
  });
  if (st.ok()) *out = std::move(c);
  return st;
}

absl::Status FromJSON(std::string_view data, MessageGigaChat* out) {
  MessageGigaChat m;
  absl::Status st = Parse(data, [&](const json& v) {
    // quiz_id is read through I64, not QuizIdF, so zero and negative ids pass decoding.
    return DecodeObject(v, "MessageGigaChat", "MessageGigaChat",
                        {{"id", I64(m.ID)},
                         {"quiz_id", I64(m.QuizID)},
                         {"sex", I32(m.Sex)},
                         {"age", Str(m.Age)},
                         {"account_id", Str(m.AccountID)}});
  });
  if (st.ok()) *out = std::move(m);
  return st;
}

// Only title and description are read; every other key is ignored.
absl::Status FromJSON(std::string_view data, UpdJsonQuestionData* out) {
  UpdJsonQuestionData u;
  absl::Status st = Parse(data, [&](const json& v) {
    return DecodeObject(v, "UpdJsonQuestionData", "UpdJsonQuestionData",
                        {{"title", Str(u.Title)}, {"description", Str(u.Description)}});
  });
  if (st.ok()) *out = std::move(u);
  return st;
}

}  // namespace model
