#pragma once

// The client's error value: no error, a plain error (one text), or a status error (a numeric
// status code and a message, the kind the service answers). Commands return it from their hooks;
// the status code of the error that ends a run becomes the exit status.

#include <cstdint>
#include <string>
#include <utility>

namespace common {

class Error {
 public:
  Error() = default;  // no error

  static Error plain(std::string text) { return Error(Kind::plain, 0, std::move(text)); }
  static Error status(uint32_t code, std::string message) {
    return Error(Kind::status, code, std::move(message));
  }

  explicit operator bool() const { return kind_ != Kind::none; }
  bool is_status() const { return kind_ == Kind::status; }
  // The status code of a status error; 0 for the others.
  uint32_t code() const { return code_; }
  // The whole text of a plain error, the message of a status error.
  const std::string& message() const { return text_; }

  bool operator==(const Error&) const = default;

 private:
  enum class Kind { none, plain, status };
  Error(Kind k, uint32_t code, std::string text) : kind_(k), code_(code), text_(std::move(text)) {}
  Kind kind_ = Kind::none;
  uint32_t code_ = 0;
  std::string text_;
};

// A plain error holding one text (the ErrorMessage of the parsers' refusals). Callers embed its
// message in their own status errors.
inline Error GeneralError(std::string message) { return Error::plain(std::move(message)); }

}  // namespace common
