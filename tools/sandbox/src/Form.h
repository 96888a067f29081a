#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace veltrane::sandbox {

// Why the gateway refuses a request: a gateway code and a reason fit for a console line and the
// reply's "resultCode" (it never quotes a value).
struct Refusal {
    std::string_view code;
    std::string reason;
};

using Fields = std::map<std::string, std::string, std::less<>>;

// The form-decoded items of a request body, by field name: values %-decoded ("+" is a space) and
// valid UTF-8. Empty items ("&&") are skipped. Field names must be plain (no "%" or "+"), so that
// the raw body can be masked by name for console lines.
std::variant<Fields, Refusal> decodeForm(std::string_view body);

// The value of `name`, empty when absent.
std::string_view fieldValue(const Fields& fields, std::string_view name);

}  // namespace veltrane::sandbox
