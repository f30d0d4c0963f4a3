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

    bool IsObject() const { return std::holds_alternative<Object>(value); }
    bool IsArray() const { return std::holds_alternative<Array>(value); }
    bool IsNumber() const { return std::holds_alternative<double>(value); }
    bool IsString() const { return std::holds_alternative<std::string>(value); }

    // Typed access; a value of another type throws ModelError naming `what`.
    const Array &AsArray(std::string_view aWhat) const;
    const Object &AsObject(std::string_view aWhat) const;
    double Number(std::string_view aWhat) const;
    const std::string &String(std::string_view aWhat) const;
    // Member of an object, or nullptr when absent.
    const JsonValue *Find(std::string_view aKey) const;
    const JsonValue &At(std::string_view aKey) const;
};

JsonValue ParseJson(std::string_view aText);

}  // namespace quorvex::engine
