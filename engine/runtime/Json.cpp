/*
 * Turns JSON text into a tree of JsonValue by recursive descent, and gives checked access to that
 * tree. ParseJson runs a Parser over the text: ParseValue looks at the next character and hands
 * over to the object, array, string or number method, and the first two call it again for their
 * contents. All of them advance one shared position, which Fail reports when it throws ModelError.
 * The accessors afterwards throw the same error type when a value is not what the caller asked
 * for.
 */
#include "runtime/Json.h"

#include "runtime/ModelError.h"

#include <charconv>

namespace quorvex::engine {
namespace {

// Deep enough for any manifest; keeps hostile nesting from exhausting the stack.
constexpr int kMaxDepth = 64;

// Holds a view, so the text must outlive the parser; the values it returns own copies of their
// strings and do not refer back to the text.
class Parser {
public:
    explicit Parser(std::string_view aText) : FText(aText) {}

    JsonValue ParseDocument()
    {
        JsonValue lValue = ParseValue(0);
        SkipSpace();
        // One document is one value: "1 2" parses the 1 and fails here at the 2.
        if (FPos != FText.size())
            Fail("trailing characters");
        return lValue;
    }

private:
    [[noreturn]] void Fail(const std::string &aWhat) const
    {
        throw ModelError("malformed JSON at offset " + std::to_string(FPos) + ": " + aWhat);
    }

    void SkipSpace()
    {
        while (FPos < FText.size() &&
               (FText[FPos] == ' ' || FText[FPos] == '\n' || FText[FPos] == '\r' || FText[FPos] == '\t'))
            ++FPos;
    }

    // Returns the next character after white space without consuming it. Running out of text
    // throws, so callers never have to test for the end.
    char Peek()
    {
        SkipSpace();
        if (FPos >= FText.size())
            Fail("unexpected end");
        return FText[FPos];
    }

    void Expect(char aChar)
    {
        if (Peek() != aChar)
            Fail(std::string("expected '") + aChar + "'");
        ++FPos;
    }

    // Does not skip space or check what follows the word. In "truex" it consumes "true", and the
    // leftover x is rejected by the caller's next check.
    bool ConsumeWord(std::string_view aWord)
    {
        if (FText.substr(FPos, aWord.size()) != aWord)
            return false;
        FPos += aWord.size();
        return true;
    }

    JsonValue ParseValue(int aDepth)
    {
        // The outermost value has depth 0 and each container adds one, so 65 nested empty arrays
        // pass and a 66th fails.
        if (aDepth > kMaxDepth)
            Fail("nesting too deep");
        // Leaves the position on the value's first character, which ConsumeWord and ParseNumber
        // rely on because they skip no space.
        const char lChar = Peek();
        if (lChar == '{')
            return ParseObject(aDepth);
        if (lChar == '[')
            return ParseArray(aDepth);
        if (lChar == '"')
            return JsonValue{ParseString()};
        if (ConsumeWord("true"))
            return JsonValue{true};
        if (ConsumeWord("false"))
            return JsonValue{false};
        if (ConsumeWord("null"))
            return JsonValue{nullptr};
        // Anything not recognised above lands here, which is why a failed number is reported as a
        // missing value.
        return JsonValue{ParseNumber()};
    }

    JsonValue ParseObject(int aDepth)
    {
        Expect('{');
        JsonValue::Object lObject;
        if (Peek() == '}') {
            ++FPos;
            return JsonValue{std::move(lObject)};
        }
        for (;;) {
            if (Peek() != '"')
                Fail("expected a member name");
            std::string lKey = ParseString();
            Expect(':');
            // A repeated name keeps the last value: {"a": 1, "a": 2} yields 2.
            lObject.insert_or_assign(std::move(lKey), ParseValue(aDepth + 1));
            // A comma goes back to the check for a name, so a comma right before the closing brace
            // is an error.
            if (Peek() == ',') {
                ++FPos;
                continue;
            }
            Expect('}');
            return JsonValue{std::move(lObject)};
        }
    }

    JsonValue ParseArray(int aDepth)
    {
        Expect('[');
        JsonValue::Array lArray;
        if (Peek() == ']') {
            ++FPos;
            return JsonValue{std::move(lArray)};
        }
        for (;;) {
            lArray.push_back(ParseValue(aDepth + 1));
            if (Peek() == ',') {
                ++FPos;
                continue;
            }
            Expect(']');
            return JsonValue{std::move(lArray)};
        }
    }

    // Manifests hold plain ASCII names; escapes other than \uXXXX are decoded, \uXXXX is kept as '?'.
    std::string ParseString()
    {
        Expect('"');
        std::string lOut;
        // Reads the text directly instead of through Peek, which would drop spaces inside the
        // string.
        while (FPos < FText.size() && FText[FPos] != '"') {
            char lChar = FText[FPos++];
            if (lChar == '\\') {
                if (FPos >= FText.size())
                    Fail("unterminated escape");
                const char lEsc = FText[FPos++];
                switch (lEsc) {
                case 'n': lChar = '\n'; break;
                case 't': lChar = '\t'; break;
                case 'r': lChar = '\r'; break;
                case 'b': lChar = '\b'; break;
                case 'f': lChar = '\f'; break;
                case 'u':
                    // Subtracting cannot wrap, as the position never passes the end of the text.
                    if (FText.size() - FPos < 4)
                        Fail("short \\u escape");
                    FPos += 4;
                    lChar = '?';
                    break;
                // Covers the quote, the backslash and the slash, which stand for themselves; an
                // unknown escape likewise yields its own character.
                default: lChar = lEsc; break;
                }
            }
            lOut.push_back(lChar);
        }
        if (FPos >= FText.size())
            Fail("unterminated string");
        ++FPos;
        return lOut;
    }

    double ParseNumber()
    {
        const char *lBegin = FText.data() + FPos;
        const char *lEnd = FText.data() + FText.size();
        double lValue = 0;
        // Independent of the locale, so the decimal separator is a point everywhere. A number too
        // large for a double, such as 1e999, returns an error and fails below.
        const auto [lPtr, lError] = std::from_chars(lBegin, lEnd, lValue);
        if (lError != std::errc() || lPtr == lBegin)
            Fail("expected a value");
        FPos += static_cast<size_t>(lPtr - lBegin);
        return lValue;
    }

    std::string_view FText;
    size_t FPos = 0;
};

[[noreturn]] void WrongType(std::string_view aWhat, const char *aExpected)
{
    throw ModelError(std::string(aWhat) + ": expected " + aExpected);
}

}  // namespace

const JsonValue::Array &JsonValue::AsArray(std::string_view aWhat) const
{
    if (!IsArray())
        WrongType(aWhat, "an array");
    return std::get<Array>(value);
}

const JsonValue::Object &JsonValue::AsObject(std::string_view aWhat) const
{
    if (!IsObject())
        WrongType(aWhat, "an object");
    return std::get<Object>(value);
}

double JsonValue::Number(std::string_view aWhat) const
{
    if (!IsNumber())
        WrongType(aWhat, "a number");
    return std::get<double>(value);
}

const std::string &JsonValue::String(std::string_view aWhat) const
{
    if (!IsString())
        WrongType(aWhat, "a string");
    return std::get<std::string>(value);
}

// A value that is not an object also gives nullptr. A member whose value is JSON null is present,
// so it gives a valid pointer. The pointer stays owned by this value.
const JsonValue *JsonValue::Find(std::string_view aKey) const
{
    if (!IsObject())
        return nullptr;
    const auto &lObject = std::get<Object>(value);
    // The map's transparent comparator accepts the string_view directly, without building a
    // std::string.
    const auto lIt = lObject.find(aKey);
    return lIt == lObject.end() ? nullptr : &lIt->second;
}

const JsonValue &JsonValue::At(std::string_view aKey) const
{
    const JsonValue *lValue = Find(aKey);
    // Called on something other than an object, this too reports a missing member, since Find does
    // not tell the two apart.
    if (!lValue)
        throw ModelError("missing member \"" + std::string(aKey) + "\"");
    return *lValue;
}

JsonValue ParseJson(std::string_view aText)
{
    return Parser(aText).ParseDocument();
}

}  // namespace quorvex::engine
