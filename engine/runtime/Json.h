// A small JSON reader, enough for the weight manifests. Throws ModelError on malformed text.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvex::engine {

struct JsonValue {
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue, std::less<>>;
    std::variant<std::nullptr_t, bool, double, std::string, Array, Object> value;

    bool isObject() const { return std::holds_alternative<Object>(value); }
    bool isArray() const { return std::holds_alternative<Array>(value); }
    bool isNumber() const { return std::holds_alternative<double>(value); }
    bool isString() const { return std::holds_alternative<std::string>(value); }

    // Typed access; a value of another type throws ModelError naming `what`.
    const Array &array(std::string_view what) const;
    const Object &object(std::string_view what) const;
    double number(std::string_view what) const;
    const std::string &string(std::string_view what) const;
    // Member of an object, or nullptr when absent.
    const JsonValue *find(std::string_view key) const;
    const JsonValue &at(std::string_view key) const;
};

JsonValue parseJson(std::string_view text);

}  // namespace quorvex::engine
