#pragma once
// Errors as values: a user-facing text and an optional numeric code of a named domain.

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velnor::platform {

// The code space of an Error::code. Each domain is one object and errors name it by address,
// so equal numbers of two domains (a key-parsing code and an SFTP status) never match.
struct ErrorDomain {
  const char* name;
};

struct Error {
  std::string message;
  int code = 0;
  // Null: the code is 0 or a number its producer documents (errno for files).
  const ErrorDomain* domain = nullptr;
};

// True when `error` carries `code` of `domain`.
inline bool hasCode(const Error& error, const ErrorDomain& domain, int code) {
  return error.domain == &domain && error.code == code;
}

// Either a value or an Error. Thread safety: a plain value type.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

}  // namespace velnor::platform
