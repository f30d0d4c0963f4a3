#include "runtime/Json.h"

#include "runtime/ModelError.h"

#include <charconv>

namespace quorvex::engine {
namespace {

// Deep enough for any manifest; keeps hostile nesting from exhausting the stack.
constexpr int kMaxDepth = 64;

class Parser {
public:
    explicit Parser(std::string_view aText) : FText(aText) {}

    JsonValue parseDocument()
    {
        JsonValue lValue = parseValue(0);
        skipSpace();
        if (FPos != FText.size())
            fail("trailing characters");
        return lValue;
    }

private:
    [[noreturn]] void fail(const std::string &aWhat) const
    {
        throw ModelError("malformed JSON at offset " + std::to_string(FPos) + ": " + aWhat);
    }

    void skipSpace()
    {
        while (FPos < FText.size() &&
               (FText[FPos] == ' ' || FText[FPos] == '\n' || FText[FPos] == '\r' || FText[FPos] == '\t'))
            ++FPos;
    }

    char peek()
    {
        skipSpace();
        if (FPos >= FText.size())
            fail("unexpected end");
        return FText[FPos];
    }

    void expect(char aChar)
    {
        if (peek() != aChar)
            fail(std::string("expected '") + aChar + "'");
        ++FPos;
    }

    bool consumeWord(std::string_view aWord)
    {
        if (FText.substr(FPos, aWord.size()) != aWord)
            return false;
        FPos += aWord.size();
        return true;
    }

    JsonValue parseValue(int aDepth)
    {
        if (aDepth > kMaxDepth)
            fail("nesting too deep");
        const char lChar = peek();
        if (lChar == '{')
            return parseObject(aDepth);
        if (lChar == '[')
            return parseArray(aDepth);
        if (lChar == '"')
            return JsonValue{parseString()};
        if (consumeWord("true"))
            return JsonValue{true};
        if (consumeWord("false"))
            return JsonValue{false};
        if (consumeWord("null"))
            return JsonValue{nullptr};
        return JsonValue{parseNumber()};
    }

    JsonValue parseObject(int aDepth)
    {
        expect('{');
        JsonValue::Object lObject;
        if (peek() == '}') {
            ++FPos;
            return JsonValue{std::move(lObject)};
        }
        for (;;) {
            if (peek() != '"')
                fail("expected a member name");
            std::string lKey = parseString();
            expect(':');
            lObject.insert_or_assign(std::move(lKey), parseValue(aDepth + 1));
            if (peek() == ',') {
                ++FPos;
                continue;
            }
            expect('}');
            return JsonValue{std::move(lObject)};
        }
    }

    JsonValue parseArray(int aDepth)
    {
        expect('[');
        JsonValue::Array lArray;
        if (peek() == ']') {
            ++FPos;
            return JsonValue{std::move(lArray)};
        }
        for (;;) {
            lArray.push_back(parseValue(aDepth + 1));
            if (peek() == ',') {
                ++FPos;
                continue;
            }
            expect(']');
            return JsonValue{std::move(lArray)};
        }
    }

    // Manifests hold plain ASCII names; escapes other than \uXXXX are decoded, \uXXXX is kept as '?'.
    std::string parseString()
    {
        expect('"');
        std::string lOut;
        while (FPos < FText.size() && FText[FPos] != '"') {
            char lChar = FText[FPos++];
            if (lChar == '\\') {
                if (FPos >= FText.size())
                    fail("unterminated escape");
                const char lEsc = FText[FPos++];
                switch (lEsc) {
                case 'n': lChar = '\n'; break;
                case 't': lChar = '\t'; break;
                case 'r': lChar = '\r'; break;
                case 'b': lChar = '\b'; break;
                case 'f': lChar = '\f'; break;
                case 'u':
                    if (FText.size() - FPos < 4)
                        fail("short \\u escape");
                    FPos += 4;
                    lChar = '?';
                    break;
                default: lChar = lEsc; break;
                }
            }
            lOut.push_back(lChar);
        }
        if (FPos >= FText.size())
            fail("unterminated string");
        ++FPos;
        return lOut;
    }

    double parseNumber()
    {
        const char *lBegin = FText.data() + FPos;
        const char *lEnd = FText.data() + FText.size();
        double lValue = 0;
        const auto [lPtr, lError] = std::from_chars(lBegin, lEnd, lValue);
        if (lError != std::errc() || lPtr == lBegin)
            fail("expected a value");
        FPos += static_cast<size_t>(lPtr - lBegin);
        return lValue;
    }

    std::string_view FText;
    size_t FPos = 0;
};

[[noreturn]] void wrongType(std::string_view aWhat, const char *aExpected)
{
    throw ModelError(std::string(aWhat) + ": expected " + aExpected);
}

}  // namespace

const JsonValue::Array &JsonValue::array(std::string_view aWhat) const
{
    if (!isArray())
        wrongType(aWhat, "an array");
    return std::get<Array>(value);
}

const JsonValue::Object &JsonValue::object(std::string_view aWhat) const
{
    if (!isObject())
        wrongType(aWhat, "an object");
    return std::get<Object>(value);
}

double JsonValue::number(std::string_view aWhat) const
{
    if (!isNumber())
        wrongType(aWhat, "a number");
    return std::get<double>(value);
}

const std::string &JsonValue::string(std::string_view aWhat) const
{
    if (!isString())
        wrongType(aWhat, "a string");
    return std::get<std::string>(value);
}

const JsonValue *JsonValue::find(std::string_view aKey) const
{
    if (!isObject())
        return nullptr;
    const auto &lObject = std::get<Object>(value);
    const auto lIt = lObject.find(aKey);
    return lIt == lObject.end() ? nullptr : &lIt->second;
}

const JsonValue &JsonValue::at(std::string_view aKey) const
{
    const JsonValue *lValue = find(aKey);
    if (!lValue)
        throw ModelError("missing member \"" + std::string(aKey) + "\"");
    return *lValue;
}

JsonValue parseJson(std::string_view aText)
{
    return Parser(aText).parseDocument();
}

}  // namespace quorvex::engine
