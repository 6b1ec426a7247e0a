// Parts: what the rows of a component table build for each other.
//
// A row names the parts it needs and the parts it gives, by type. The table
// builds a row only once every part it needs was given by an earlier row, and
// hands the row a view (Needs) that reaches those parts and no others; what
// the row builds for later rows it gives back (Gives). So a row's
// dependencies are in its declaration, not in the order of the rows or in
// members that another row happened to set.
//
//   const Row rows[] = {
//       {"redis", frame::Gives::Of<base::Redis>(), [](frame::Needs, frame::Gives& out) {
//          out.Give(std::make_shared<base::Redis>(...));
//        }},
//       {"leads", frame::Needs::Of<base::Redis>(), [](frame::Needs in, frame::Gives&) {
//          base::Redis& redis = in.Get<base::Redis>();
//          ...
//        }},
//   };
//
// Parts live as long as their owner's Parts and are released in the reverse
// order they were given, so a part goes only after every part given later
// (which may hold it) has gone.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "fmt/format.h"

namespace frame {

// The name of a part: its type.
using PartType = std::type_index;

// The parts given so far, by type; one part of each type.
class Parts {
 public:
  Parts() = default;
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  // Releases the parts last given first.
  ~Parts() {
    while (!parts_.empty()) parts_.pop_back();
  }

  bool Has(PartType t) const { return find(t) != nullptr; }
  // The part of type T, or null when none was given.
  template <class T>
  T* Find() const {
    return static_cast<T*>(find(typeid(T)).get());
  }
  // The same, shared: for a user that keeps the part itself.
  template <class T>
  std::shared_ptr<T> FindShared() const {
    return std::static_pointer_cast<T>(find(typeid(T)));
  }

  // Keeps `part` as the part of type T (replacing none: one part per type).
  template <class T>
  void Give(std::shared_ptr<T> part) {
    parts_.emplace_back(PartType(typeid(T)), std::shared_ptr<void>(std::move(part)));
  }

 private:
  std::shared_ptr<void> find(PartType t) const {
    for (const auto& [type, part] : parts_) {
      if (type == t) return part;
    }
    return nullptr;
  }
  std::vector<std::pair<PartType, std::shared_ptr<void>>> parts_;
};

// A fault of the table itself (a row that reaches a part it did not declare):
// no start can go on from it.
[[noreturn]] inline void TableFault(const std::string& what) {
  std::fprintf(stderr, "component table: %s\n", what.c_str());
  std::abort();
}

// The parts a row declared it needs, and the way to them.
class Needs {
 public:
  template <class... T>
  static std::vector<PartType> Of() {
    return {PartType(typeid(T))...};
  }

  Needs(std::string_view row, const Parts& parts, const std::vector<PartType>& declared)
      : row_(row), parts_(parts), declared_(declared) {}

  // The first declared part that no earlier row gave: the table is out of
  // order (an error for the start, naming the row and the part).
  absl::Status Missing() const {
    for (const PartType& t : declared_) {
      if (!parts_.Has(t)) {
        return absl::InternalError(
            fmt::format("component {} needs a part no earlier row gives ({})", row_, t.name()));
      }
    }
    return absl::OkStatus();
  }

  // The part of type T, which the row must have declared.
  template <class T>
  T& Get() const {
    if (!declares(typeid(T))) TableFault(fmt::format("component {} uses a part it does not declare ({})", row_, typeid(T).name()));
    return *parts_.Find<T>();
  }
  // The same, shared: for a part that keeps it (the clients built on it).
  template <class T>
  std::shared_ptr<T> Shared() const {
    Get<T>();
    return parts_.FindShared<T>();
  }

 private:
  bool declares(PartType t) const {
    for (const PartType& d : declared_) {
      if (d == t) return true;
    }
    return false;
  }
  std::string_view row_;
  const Parts& parts_;
  const std::vector<PartType>& declared_;
};

// The parts a row declared it gives, and the way to give them.
class Gives {
 public:
  template <class... T>
  static std::vector<PartType> Of() {
    return {PartType(typeid(T))...};
  }

  Gives(std::string_view row, Parts& parts, const std::vector<PartType>& declared)
      : row_(row), parts_(parts), declared_(declared) {}

  // Gives `part` to the rows after this one; the row must have declared it.
  template <class T>
  void Give(std::shared_ptr<T> part) {
    bool declared = false;
    for (const PartType& d : declared_) declared = declared || d == PartType(typeid(T));
    if (!declared) TableFault(fmt::format("component {} gives a part it does not declare ({})", row_, typeid(T).name()));
    if (parts_.Has(typeid(T))) TableFault(fmt::format("component {} gives a part given before ({})", row_, typeid(T).name()));
    parts_.Give(std::move(part));
  }

  // The first declared part the row did not give (an error for the start):
  // a row that gives nothing when a setting turns it off declares nothing.
  absl::Status Missing() const {
    for (const PartType& t : declared_) {
      if (!parts_.Has(t)) {
        return absl::InternalError(fmt::format("component {} did not give a part it declares ({})", row_, t.name()));
      }
    }
    return absl::OkStatus();
  }

 private:
  std::string_view row_;
  Parts& parts_;
  const std::vector<PartType>& declared_;
};

}  // namespace frame
