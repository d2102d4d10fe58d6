// Helpers of the cache template: the bucket ladder and the names under which
// caches report their warnings.
#include "kplcache.h"

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

namespace KPL {

namespace detail {

// Up to 256 entries get 16 buckets, 257 to 4096 get 256, and anything above gets 65535. A cache
// for 300 entries thus has 256 buckets.
uint32_t cacheBucketCount(uint64_t entries) noexcept {
    if (entries > 4096) return 65535;
    if (entries > 256) return 256;
    return 16;
}

namespace {

// The colon counts as part of a word so that a qualified name is gathered in one piece. The cast
// is needed because isalnum is undefined for negative char values.
bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }

// Builtin spellings: the compiler's order of words mapped to the one the
// warnings use.
std::string_view builtinName(std::string_view words) {
    static const struct {
        std::string_view from, to;
    } kMap[] = {
        {"bool", "bool"},
        {"char", "char"},
        {"signed char", "signed char"},
        {"unsigned char", "unsigned char"},
        {"short int", "short"},
        {"short unsigned int", "unsigned short"},
        {"int", "int"},
        {"unsigned int", "unsigned int"},
        {"long int", "__int64"},
        {"long unsigned int", "unsigned __int64"},
        {"long long int", "__int64"},
        {"long long unsigned int", "unsigned __int64"},
        {"float", "float"},
        {"double", "double"},
        {"long double", "long double"},
        {"char16_t", "char16_t"},
        {"char32_t", "char32_t"},
        {"wchar_t", "wchar_t"},
        {"void", "void"},
    };
    for (const auto& m : kMap)
        if (m.from == words) return m.to;
    // An empty result means the words are not in the table; convertType then writes them as they
    // came.
    return {};
}

// const and volatile count as builtin too, which keeps "const int" from being written with "class"
// in front.
bool isBuiltinWord(std::string_view w) {
    return w == "unsigned" || w == "signed" || w == "long" || w == "short" || w == "int" || w == "char" ||
           w == "bool" || w == "float" || w == "double" || w == "void" || w == "char16_t" || w == "char32_t" ||
           w == "wchar_t" || w == "const" || w == "volatile";
}

bool isNumber(std::string_view w) {
    return !w.empty() && (std::isdigit(static_cast<unsigned char>(w[0])) || w[0] == '-');
}

// Rewrites a type as "class A::B<class C,1>", with a space between two closing brackets.
void convertType(std::string_view in, size_t& pos, std::string& out);

// Writes a bracketed list, calling convertType for each argument, which calls back here for nested
// lists. pos is shared through the recursion and ends behind the closing bracket.
void convertArguments(std::string_view in, size_t& pos, std::string& out) {
    // At '<'.
    out += '<';
    ++pos;
    for (;;) {
        while (pos < in.size() && in[pos] == ' ') ++pos;
        // Text that ends inside the list returns without a closing bracket.
        if (pos >= in.size()) return;
        if (in[pos] == '>') break;
        convertType(in, pos, out);
        while (pos < in.size() && in[pos] == ' ') ++pos;
        if (pos < in.size() && in[pos] == ',') {
            out += ',';
            ++pos;
        }
    }
    if (!out.empty() && out.back() == '>') out += ' ';
    out += '>';
    ++pos;
}

// Handles one type or number and leaves pos at the comma, bracket or end that stopped it.
// "KPL::A<int, 16u>" becomes "class KPL::A<int,16>": the name gets its prefix, int is found in the
// table, and 16u loses its suffix.
void convertType(std::string_view in, size_t& pos, std::string& out) {
    // Gather words up to a bracket, comma or end.
    std::string words;
    bool builtin = true;
    while (pos < in.size() && in[pos] != '<' && in[pos] != '>' && in[pos] != ',') {
        if (in[pos] == ' ') {
            ++pos;
            continue;
        }
        size_t b = pos;
        while (pos < in.size() && isIdentChar(in[pos])) ++pos;
        if (pos == b) {  // '*', '&' and the like
            // Written at once, while words wait until the loop ends. For "-5" the sign goes out
            // here and the 5 follows as a number. pos has to advance, or the loop would stay on
            // this character.
            out += in[pos++];
            continue;
        }
        std::string_view w = in.substr(b, pos - b);
        if (!isBuiltinWord(w)) builtin = false;
        if (!words.empty()) words += ' ';
        words += w;
    }
    if (words.empty()) return;
    if (isNumber(words)) {
        // Literal suffixes are dropped, so 16, 16u and 16ul all give the same name.
        while (!words.empty() && (words.back() == 'u' || words.back() == 'U' || words.back() == 'l' ||
                                  words.back() == 'L'))
            words.pop_back();
        out += words;
    } else if (builtin) {
        std::string_view mapped = builtinName(words);
        out += mapped.empty() ? std::string_view(words) : mapped;
    } else {
        // The standard pair is declared a struct; every other type here a class.
        out += words == "std::pair" ? "struct " : "class ";
        out += words;
    }
    if (pos < in.size() && in[pos] == '<') convertArguments(in, pos, out);
    // Trailing qualifiers of a nested name after the arguments (A<B>::C).
    while (pos < in.size() && in[pos] == ':') {
        size_t b = pos;
        while (pos < in.size() && isIdentChar(in[pos])) ++pos;
        out.append(in.substr(b, pos - b));
        if (pos < in.size() && in[pos] == '<') convertArguments(in, pos, out);
    }
}

}  // namespace

// Takes the type from the "[with T = ...]" part that GCC adds to its function text. A type of int
// with the operation "add" gives "KPL::CKPLCache<int>::add"; without that part the brackets stay
// empty.
KPLSysString cacheFunctionName(const char* prettyFunction, const char* operation) {
    std::string_view pf(prettyFunction ? prettyFunction : "");
    std::string arg;
    size_t with = pf.find("[with T = ");
    if (with != std::string_view::npos) {
        size_t b = with + std::strlen("[with T = ");
        // Searched from the end, so that a bracket inside the type, as in an array, does not cut
        // it short.
        size_t e = pf.rfind(']');
        std::string_view type = pf.substr(b, e == std::string_view::npos || e < b ? std::string_view::npos : e - b);
        // Drop any later template parameters ("; ...").
        size_t semi = type.find(';');
        if (semi != std::string_view::npos) type = type.substr(0, semi);
        size_t pos = 0;
        convertType(type, pos, arg);
    }
    std::string name = "KPL::CKPLCache<";
    name += arg;
    // Keeps two closing brackets apart, as convertArguments does for nested types.
    if (!arg.empty() && arg.back() == '>') name += ' ';
    name += ">::";
    name += operation ? operation : "";
    return KPLSysString(name.data(), name.size());
}

}  // namespace detail

}  // namespace KPL
