#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltrane::sandbox {

// Why the gateway refuses a request: a gateway code and a reason fit for a console line and the
// reply's "resultCode" (it never quotes a value).
struct Refusal {
    std::string_view code;
    std::string reason;
};

// One decoded item of a request body.
struct Field {
    std::string name;
    std::string value;
};

// The decoded items in the body's order, each name once. A request carries a score of them: a
// vector is looked through faster than a tree is built.
using Fields = std::vector<Field>;

// The form-decoded items of a request body: values %-decoded ("+" is a space) and valid UTF-8.
// Empty items ("&&") are skipped. Field names must be plain (no "%" or "+"), so that the raw body
// can be masked by name for console lines. The refusal is that of the first item at fault.
std::variant<Fields, Refusal> decodeForm(std::string_view body);

// The value of `name`, empty when absent.
std::string_view fieldValue(const Fields& fields, std::string_view name);

}  // namespace veltrane::sandbox
