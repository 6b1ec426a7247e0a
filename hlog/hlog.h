// Event logger: code logs typed events; the type's name picks the level, its
// origin and name make the message, and its members become the fields.
//
// An event type declares itself with HLOG_EVENT (or a hand-written
// hlog::EventInfo specialisation):
//
//   struct InfoSvcStarted {};
//   HLOG_EVENT(InfoSvcStarted, "/internal/app");
//   struct WarnSlowScan { int64_t Keys; std::chrono::nanoseconds Took; };
//   HLOG_EVENT(WarnSlowScan, "/internal/answerwc", Keys, Took);
//
// A type whose name does not start with Debug, Info, Warn or Error does not
// compile as an event. A type with `void Emit(base::Logger&) const` logs itself.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/logger.h"

namespace hlog {

// The module path in front of every event's origin.
inline constexpr std::string_view kModulePath = "zarvo-worker";

// A member of an event record: its field name and where to read it.
template <class T, class M>
struct Member {
  std::string_view name;
  M T::*ptr;
};
// A member that is private to the record: logged by name with a null value.
struct Hidden {
  std::string_view name;
};

template <class T>
struct EventInfo;  // kName, kOrigin, and for records kMembers (a tuple of Member/Hidden)

// The type's own name without its namespace qualifiers.
constexpr std::string_view BaseName(std::string_view qualified) {
  auto pos = qualified.rfind("::");
  return pos == std::string_view::npos ? qualified : qualified.substr(pos + 2);
}

// The level that the type-name prefix selects, or nothing.
constexpr std::optional<base::Level> LevelByName(std::string_view name) {
  if (name.starts_with("Debug")) return base::Level::kDebug;
  if (name.starts_with("Info")) return base::Level::kInfo;
  if (name.starts_with("Warn")) return base::Level::kWarn;
  if (name.starts_with("Error")) return base::Level::kError;
  return std::nullopt;
}

// The same test with the programming error's text, for tooling and tests.
absl::StatusOr<base::Level> LevelFor(std::string_view type_name);

template <class T>
concept SelfEmitting = requires(const T& e, base::Logger& l) { e.Emit(l); };

template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <class T>
concept Declared = requires {
  { EventInfo<T>::kName } -> std::convertible_to<std::string_view>;
  { EventInfo<T>::kOrigin } -> std::convertible_to<std::string_view>;
};

template <class T>
concept RecordEvent = Declared<T> && requires { EventInfo<T>::kMembers; };

template <class T>
concept MapEvent = Declared<T> && MapLike<T> && !RecordEvent<T>;

template <class T>
concept Event = SelfEmitting<T> || ((RecordEvent<T> || MapEvent<T>) &&
                                    LevelByName(EventInfo<T>::kName).has_value());

namespace detail {

template <class V>
base::Field::Value ToValue(const V& v) {
  using D = std::decay_t<V>;
  if constexpr (std::is_same_v<D, base::Field::Value>) {
    return v;
  } else if constexpr (std::is_same_v<D, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D>) {
    return static_cast<uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<D, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<D, absl::Status>) {
    return std::string(v.message());
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(v);
  } else if constexpr (std::is_same_v<D, base::SystemTime>) {
    return v;
  } else {
    return nlohmann::json(v);  // anything else in structured form
  }
}

template <class K>
std::string KeyText(const K& k) {
  if constexpr (std::is_convertible_v<K, std::string_view>) {
    return std::string(std::string_view(k));
  } else {
    return "<" + std::string(typeid(K).name()) + " Value>";
  }
}

template <class T>
std::string Message() {
  std::string m(kModulePath);
  m += EventInfo<T>::kOrigin;
  m += '!';
  m += EventInfo<T>::kName;
  return m;
}

template <class T>
std::vector<base::Field> Fields(const T& e) {
  std::vector<base::Field> out;
  if constexpr (RecordEvent<T>) {
    std::apply(
        [&](const auto&... m) {
          [[maybe_unused]] auto one = [&](const auto& member) {
            if constexpr (std::is_same_v<std::decay_t<decltype(member)>, Hidden>) {
              out.push_back(base::Null(std::string(member.name)));
            } else {
              out.push_back({std::string(member.name), ToValue(e.*(member.ptr))});
            }
          };
          (one(m), ...);
        },
        EventInfo<T>::kMembers);
  } else {
    for (const auto& [k, v] : e) out.push_back({KeyText(k), ToValue(v)});
  }
  return out;
}

}  // namespace detail

class Logger {
 public:
  virtual ~Logger() = default;
  // Logs `event` (any Event, or a pointer to one at any depth) and returns it.
  template <class E>
  const E& Emit(const E& event, std::source_location loc = std::source_location::current()) {
    EmitOne(event, loc);
    return event;
  }

 protected:
  virtual base::Logger& log() = 0;

 private:
  template <class E>
  void EmitOne(const E& e, const std::source_location& loc) {
    if constexpr (std::is_pointer_v<E> || requires { e.get(); *e; }) {
      if (!e) return;  // no event behind a null reference
      EmitOne(*e, loc);  // follow references
    } else {
      static_assert(Declared<E> || SelfEmitting<E>,
                    "bad kind of event: declare the type with HLOG_EVENT");
      if constexpr (SelfEmitting<E>) {
        e.Emit(log());
      } else {
        static_assert(RecordEvent<E> || MapLike<E>, "bad kind of event: not a record or a map");
        static_assert(LevelByName(EventInfo<E>::kName).has_value(),
                      "could not determine event level: the type name must start with "
                      "Debug, Info, Warn or Error");
        log().Log(*LevelByName(EventInfo<E>::kName), detail::Message<E>(), detail::Fields(e), loc);
      }
    }
  }
};

// The event logger over a structured logger (shared, not owned).
std::unique_ptr<Logger> New(std::shared_ptr<base::Logger> log);

}  // namespace hlog

#define HLOG_DETAIL_MEMBER(T, m) ::hlog::Member<T, decltype(T::m)>{#m, &T::m}
#define HLOG_DETAIL_M1(T, a) HLOG_DETAIL_MEMBER(T, a)
#define HLOG_DETAIL_M2(T, a, ...) HLOG_DETAIL_MEMBER(T, a), HLOG_DETAIL_M1(T, __VA_ARGS__)
#define HLOG_DETAIL_M3(T, a, ...) HLOG_DETAIL_MEMBER(T, a), HLOG_DETAIL_M2(T, __VA_ARGS__)
#define HLOG_DETAIL_M4(T, a, ...) HLOG_DETAIL_MEMBER(T, a), HLOG_DETAIL_M3(T, __VA_ARGS__)
#define HLOG_DETAIL_M5(T, a, ...) HLOG_DETAIL_MEMBER(T, a), HLOG_DETAIL_M4(T, __VA_ARGS__)
#define HLOG_DETAIL_M6(T, a, ...) HLOG_DETAIL_MEMBER(T, a), HLOG_DETAIL_M5(T, __VA_ARGS__)
#define HLOG_DETAIL_M7(T, a, ...) HLOG_DETAIL_MEMBER(T, a), HLOG_DETAIL_M6(T, __VA_ARGS__)
#define HLOG_DETAIL_M8(T, a, ...) HLOG_DETAIL_MEMBER(T, a), HLOG_DETAIL_M7(T, __VA_ARGS__)
#define HLOG_DETAIL_PICK(_0, _1, _2, _3, _4, _5, _6, _7, _8, N, ...) N
#define HLOG_DETAIL_MEMBERS(T, ...)                                                              \
  HLOG_DETAIL_PICK(_0 __VA_OPT__(, ) __VA_ARGS__, HLOG_DETAIL_M8, HLOG_DETAIL_M7, HLOG_DETAIL_M6, \
                   HLOG_DETAIL_M5, HLOG_DETAIL_M4, HLOG_DETAIL_M3, HLOG_DETAIL_M2, HLOG_DETAIL_M1, \
                   HLOG_DETAIL_M0)                                                               \
  (T __VA_OPT__(, ) __VA_ARGS__)
#define HLOG_DETAIL_M0(T)

// Declares a record event: its type, its origin (component path) and its members in order.
#define HLOG_EVENT(Type, Origin, ...)                                                       \
  template <>                                                                               \
  struct hlog::EventInfo<Type> {                                                            \
    static constexpr std::string_view kName = ::hlog::BaseName(#Type);                                      \
    static constexpr std::string_view kOrigin = Origin;                                     \
    static constexpr auto kMembers = std::make_tuple(HLOG_DETAIL_MEMBERS(Type, __VA_ARGS__)); \
  };                                                                                        \
  static_assert(::hlog::LevelByName(::hlog::BaseName(#Type)).has_value(),                                     \
                "could not determine event level: " #Type)

// Declares a map event (a named map type whose entries become the fields).
#define HLOG_MAP_EVENT(Type, Origin)                        \
  template <>                                               \
  struct hlog::EventInfo<Type> {                            \
    static constexpr std::string_view kName = ::hlog::BaseName(#Type);      \
    static constexpr std::string_view kOrigin = Origin;     \
  };                                                        \
  static_assert(::hlog::LevelByName(::hlog::BaseName(#Type)).has_value(),     \
                "could not determine event level: " #Type)
