#pragma once
// A value or the one English sentence that explains why there is none. The file helpers and the
// storage bodies pass these up unchanged until the bridge turns them into an answer.
#include <optional>
#include <string>
#include <utility>

namespace tavlo {

struct Failure {
  std::string sentence;
};

inline Failure failure(std::string sentence) { return Failure{std::move(sentence)}; }

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Failure f) : error_(std::move(f.sentence)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

// Success carries nothing.
class Status {
 public:
  Status() = default;
  Status(Failure f) : failed_(true), error_(std::move(f.sentence)) {}
  static Status success() { return Status(); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

}  // namespace tavlo
