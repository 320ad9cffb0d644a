#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "runtime/uuid.h"

namespace varuzova {

struct SearchFilter;

// A heap-held value with deep copy, for the one sub-filter of `Not`.
template <class T>
class Box {
 public:
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

namespace filter {

struct All {
  std::vector<SearchFilter> filters;  // empty: every entry
};
struct Any {
  std::vector<SearchFilter> filters;  // empty: no entry
};
struct Not {
  Box<SearchFilter> filter;
};
struct HasUuid {
  runtime::Uuid uuid;
};
struct TimestampBetween {  // both bounds inclusive
  std::int64_t low = 0;
  std::int64_t high = 0;
};
struct SourceContains {  // every character taken literally
  std::string text;
};
struct HasTag {
  std::string tag;
};
struct LevelBetween {  // both bounds inclusive
  std::int32_t low = 0;
  std::int32_t high = 0;
};

bool operator==(const All&, const All&);
bool operator==(const Any&, const Any&);
bool operator==(const Not&, const Not&);
bool operator==(const HasUuid&, const HasUuid&);
bool operator==(const TimestampBetween&, const TimestampBetween&);
bool operator==(const SourceContains&, const SourceContains&);
bool operator==(const HasTag&, const HasTag&);
bool operator==(const LevelBetween&, const LevelBetween&);

}  // namespace filter

// A node of a filter tree; the variants are numbered 0 to 7 in this order.
struct SearchFilter {
  using Variant = std::variant<filter::All, filter::Any, filter::Not, filter::HasUuid,
                               filter::TimestampBetween, filter::SourceContains, filter::HasTag,
                               filter::LevelBetween>;
  Variant value;

  template <class V>
    requires(!std::is_same_v<std::decay_t<V>, SearchFilter>)
  SearchFilter(V v) : value(std::move(v)) {}
  SearchFilter() : value(filter::All{}) {}

  bool operator==(const SearchFilter& other) const { return value == other.value; }
};

struct SearchCondition {
  SearchFilter filter;
  bool rev = false;         // true: newest first
  std::uint64_t from = 0;   // matches each sink passes over first
  std::uint64_t limit = 0;  // the most identifiers each sink answers

  bool operator==(const SearchCondition&) const = default;
};

}  // namespace varuzova
