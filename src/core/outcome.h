#pragma once
// A command answer: either the JSON value or the one English sentence the page shows.
// Errors are values at every boundary; nothing throws across the bridge.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace tavlo {

using Json = nlohmann::json;

class Outcome {
 public:
  static Outcome ok(Json value = nullptr) { return Outcome(true, std::move(value), {}); }
  static Outcome fail(std::string sentence) { return Outcome(false, nullptr, std::move(sentence)); }

  bool is_ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Json& value() const { return value_; }
  Json& value() { return value_; }
  const std::string& error() const { return error_; }

 private:
  Outcome(bool ok, Json value, std::string error) : ok_(ok), value_(std::move(value)), error_(std::move(error)) {}
  bool ok_;
  Json value_;
  std::string error_;
};

}  // namespace tavlo
