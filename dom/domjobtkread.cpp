// Print Schema markup into job tickets, and output option strings into
// pipeline parameters.
#include <expat.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <fstream>
#include <locale>
#include <sstream>
#include <vector>

#include "domjobtkimpl.h"

namespace KPL {

namespace {

// What the parser reads in one call: the markup can be no longer.
constexpr uint64_t kMaxMarkup = uint64_t(INT_MAX);

// How the text of a Value element becomes a PValue. Text is the default and also serves for any
// declared type other than integer and decimal.
enum class ValueType { Text, Integer, Decimal };

// The state shared by the parser's callbacks, which reach it through the user pointer. It lives on
// the stack of parsePrintSchema and so must outlast the parser. No handler is set for end tags, so
// current holds until a later named Feature or ParameterInit replaces it.
struct ReadState {
    CDOMJobTkContent* content = nullptr;
    XML_Parser parser = nullptr;
    // The Feature or ParameterInit the next Option or Value belongs to.
    CQName current;
    bool valueExpected = false;
    ValueType valueType = ValueType::Text;
    std::exception_ptr error;  // an SDK error met in a handler, raised after the parse
};

// The parser delivers a qualified name as URI, '|' and local name. For the URI "urn:a" and the
// local name "Value" the match is "urn:a|Value", 5 + 1 + 5 = 11 characters. The length is compared
// first, which keeps the index of the separator in range. A name without a namespace has no
// separator and does not match.
bool nameIs(const XML_Char* name, std::string_view uri, std::string_view local) {
    const std::string_view n(name);
    return n.size() == uri.size() + 1 + local.size() && n.substr(0, uri.size()) == uri && n[uri.size()] == '|' &&
           n.substr(uri.size() + 1) == local;
}

// Runs a handler's work; an error stops the parse instead of unwinding
// through the parser.
template <class F>
void guarded(ReadState& s, F&& work) {
    // The parser may still make some calls after it has been told to stop. They do nothing here,
    // so the first error is the one kept.
    if (s.error) return;
    try {
        work();
    } catch (...) {
        s.error = std::current_exception();
        // XML_FALSE makes the stop final: the parse can't be resumed and XML_Parse reports an
        // error.
        XML_StopParser(s.parser, XML_FALSE);
    }
}

// The parser reports an element's declarations before its start tag, so a prefix declared on an
// element can already be resolved in that element's own attributes. A null prefix means the
// default namespace and is stored as empty text.
void XMLCALL onNamespace(void* user, const XML_Char* prefix, const XML_Char* uri) {
    auto& s = *static_cast<ReadState*>(user);
    if (!uri) return;  // an undeclaration
    // A clash with an earlier declaration leaves that one.
    guarded(s, [&] { s.content->createNamespace(prefix ? prefix : "", uri); });
}

// Feature and ParameterInit only set the current name, Option writes to the content at once, and
// Value prepares onText to take the text that follows. A Feature named "p:A" with an Option named
// "p:B" inside thus ends in one setFeatureOption call for A with the option p:B.
void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char** attributes) {
    auto& s = *static_cast<ReadState*>(user);
    const std::string_view psf = DOMNames::PrintSchemaFrameworkURI;
    // Only the framework's elements count, and of their attributes the first.
    const XML_Char* firstName = attributes && attributes[0] ? attributes[0] : nullptr;
    // The array alternates names and values and ends with a null, so a first name guarantees a
    // value after it.
    const XML_Char* firstValue = firstName ? attributes[1] : nullptr;
    // An attribute without a prefix arrives as its bare name, so a "name" from some namespace does
    // not match.
    const bool named = firstName && std::string_view(firstName) == "name";
    guarded(s, [&] {
        if (nameIs(name, psf, "Feature") || nameIs(name, psf, "ParameterInit")) {
            if (named) s.current = s.content->qnameFromPrefixedName(firstValue);
        } else if (nameIs(name, psf, "Option")) {
            if (!named) return;
            const CQName option = s.content->qnameFromPrefixedName(firstValue);
            // An Option outside a Feature has nothing to name.
            if (!option.getLocalName().empty() && !s.current.getLocalName().empty())
                s.content->setFeatureOption(s.current.getNamespace(), s.current.getLocalName(), option);
        } else if (nameIs(name, psf, "Value")) {
            s.valueExpected = true;
            s.valueType = ValueType::Text;
            if (firstName && nameIs(firstName, DOMNames::XMLSchemaInstanceURI, "type")) {
                // Only the local part of the type counts once its prefix is resolved:
                // "xsd:integer" gives Integer whichever prefix the document chose.
                const KPLString type = s.content->qnameFromPrefixedName(firstValue).getLocalName();
                if (type == u"integer") s.valueType = ValueType::Integer;
                if (type == u"decimal") s.valueType = ValueType::Decimal;
            }
        }
    });
}

void XMLCALL onText(void* user, const XML_Char* text, int length) {
    auto& s = *static_cast<ReadState*>(user);
    // Text outside a Value, such as the white space between elements, is passed over here.
    if (!s.valueExpected || length <= 0) return;
    s.valueExpected = false;  // the first piece of a value's text is the value
    // Without a named Feature or ParameterInit before it, the value has nothing to be stored under
    // and is dropped.
    if (s.current.getLocalName().empty()) return;
    // The parser's text has no terminating zero, so the length has to bound the copy.
    const std::string chunk(text, size_t(length));
    guarded(s, [&] {
        PValue value;
        if (s.valueType == ValueType::Text) {
            value = PValue(toKPLString(chunk));
        } else {
            // The number that leads the text, in the C locale; 0 when none does.
            std::istringstream in(chunk);
            // Keeps the program's global locale out of it: "1.5" reads as 1.5 even where a comma
            // is the decimal sign.
            in.imbue(std::locale::classic());
            if (s.valueType == ValueType::Integer) {
                int32_t n = 0;
                // "12mm" gives 12 and "abc" gives 0. A number too large for 32 bits fails as well
                // and gives 0, not the limit that the stream leaves in n.
                value = PValue((in >> n) ? n : int32_t(0));
            } else {
                double d = 0;
                value = PValue((in >> d) ? d : 0.0);
            }
        }
        s.content->setParameterInit(s.current.getNamespace(), s.current.getLocalName(), value);
    });
}

}  // namespace

// Runs the callbacks over the buffer, and they change this content while the parse goes on. Markup
// that breaks off or is malformed returns false without undoing what was already stored.
bool CDOMJobTkContent::parsePrintSchema(const char* data, size_t length) {
    // The length is cast to int for XML_Parse below, and this test keeps the cast from
    // overflowing.
    if (length > kMaxMarkup) return false;
    ReadState state;
    state.content = this;
    // The separator must be the same character that nameIs looks for, or no element would be
    // recognised.
    XML_Parser parser = XML_ParserCreateNS(nullptr, '|');
    if (!parser) throwKPLError(KPL_ERR_OUT_OF_MEMORY, "dom\\domjobtk", __LINE__);
    state.parser = parser;
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, &onStart, nullptr);
    XML_SetCharacterDataHandler(parser, &onText);
    XML_SetStartNamespaceDeclHandler(parser, &onNamespace);
    // No external entity is ever read (no handler is set for them either);
    // the parser's protection against entity amplification stays on.
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // XML_TRUE marks this as the last piece, so incomplete markup is an error. An empty buffer
    // fails too, because a document needs a root element; the "" only avoids passing a null
    // pointer.
    const XML_Status status = XML_Parse(parser, data ? data : "", int(length), XML_TRUE);
    // Freed before a stored error is raised again, so the paths that throw don't leak the parser.
    XML_ParserFree(parser);
    // Panic errors and lack of memory go on to the caller. Any other error raised in a callback
    // counts as a refused document and returns false.
    if (state.error) {
        try {
            std::rethrow_exception(state.error);
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
            return false;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            return false;
        }
    }
    return status == XML_STATUS_OK;
}

bool CDOMJobTkContent::loadFromFile(std::string_view utf8Path) {
    // Binary mode avoids newline translation, so the size measured below equals the bytes that
    // read delivers.
    std::ifstream in(std::string(utf8Path), std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg gives -1 when it fails, which the first test catches before the size is used for the
    // buffer.
    if (size < 0 || uint64_t(size) > kMaxMarkup) return false;
    in.seekg(0, std::ios::beg);
    std::vector<char> bytes(static_cast<size_t>(size));
    if (size && !in.read(bytes.data(), size)) return false;
    return parsePrintSchema(bytes.data(), bytes.size());
}

bool CDOMJobTkContent::loadFromStream(const shared_ptr<IRAInputStream>& stream) {
    if (!stream) return false;
    // The closer is built only after open has returned, so an open that throws is not followed by
    // a close. From then on every way out, exceptions included, closes the stream.
    stream->open();
    struct Closer {
        IInputStream* s;
        ~Closer() { s->close(); }
    } closer{stream.get()};
    const int64_t length = stream->getLength();
    if (length < 0 || uint64_t(length) > kMaxMarkup) return false;
    // The buffer grows with what arrives, not with what the stream claims.
    std::vector<char> bytes;
    // Reserves 1 MiB at most, so a stream that claims 2 GB costs little until its data really
    // arrives.
    bytes.reserve(size_t(std::min<int64_t>(length, 1 << 20)));
    char block[65536];
    while (bytes.size() < uint64_t(length)) {
        // Never asks for more than the stated length: 70000 bytes are requested as 65536 and,
        // after a full first block, 4464.
        const uint32_t want = uint32_t(std::min<uint64_t>(sizeof block, uint64_t(length) - bytes.size()));
        const int32_t n = stream->read(block, want);
        if (n < 0) throwKPLError(KPL_ERR_READ, "dom\\domjobtk", __LINE__);
        if (n == 0) return false;  // shorter than it said
        bytes.insert(bytes.end(), block, block + n);
    }
    return parsePrintSchema(bytes.data(), bytes.size());
}

// --- Option strings -----------------------------------------------------------------

namespace {

// Pairs the ending of a feature or parameter name with the ending of an option key. The first
// entry is empty on both sides and stands for keys without a suffix.
struct ImageKind {
    std::u16string_view name;
    std::string_view suffix;
};
constexpr ImageKind kImageKinds[] = {{u"", ""}, {u"Gray", "_g"}, {u"Color", "_c"}, {u"Synthetic", "_s"}, {u"Mono", "_m"}};

// The items of the string: ";" ends one unless a "\\" takes it literally.
std::vector<std::string> optionItems(std::string_view options) {
    // The text a\;b;c gives the two items "a;b" and "c". The backslash itself is removed, so later
    // steps can't tell which characters were escaped.
    std::vector<std::string> items;
    std::string item;
    for (size_t i = 0; i < options.size(); ++i) {
        const char c = options[i];
        if (c == '\\') {
            // A backslash at the very end has nothing to protect and is dropped.
            if (i + 1 < options.size()) item += options[++i];
        } else if (c == ';') {
            items.push_back(std::move(item));
            // A moved-from string has no guaranteed content, so it is cleared before the next item
            // is collected.
            item.clear();
        } else {
            item += c;
        }
    }
    // The last item needs no closing semicolon. An empty string therefore gives one empty item,
    // which setPipelineOptions skips.
    items.push_back(std::move(item));
    return items;
}

KPLString wide(std::string_view utf8) { return toKPLString(utf8); }
KPLString wide(std::u16string_view a, std::u16string_view b) {
    KPLString s(a.data(), a.size());
    s.append(b.data(), b.size());
    return s;
}

}  // namespace

// Applies the items from left to right, each as a feature or a parameter in the pipeline
// namespace, which is created when the content lacks it. Only a missing namespace gives false; an
// unknown item is not an error.
bool CDOMJobTkContent::setPipelineOptions(std::string_view options) {
    shared_ptr<IKPLNamespace> ns = findNamespaceByUri(DOMNames::PipelineURI);
    if (!ns) ns = createNamespace(DOMNames::PipelinePrefix, DOMNames::PipelineURI);
    if (!ns) return false;
    auto feature = [&](std::u16string_view name, const KPLString& option) {
        setFeatureOption(ns, name, CQName(ns, option));
    };
    auto parameter = [&](std::u16string_view name, std::string_view value) {
        setParameterInit(ns, name, PValue(wide(value)));
    };
    static constexpr std::string_view kCompressions[] = {"rle", "dct", "lzw", "flate", "ccitt"};
    static constexpr std::string_view kDownsamplings[] = {"average", "subsample", "bicubic"};
    for (const std::string& item : optionItems(options)) {
        // Text that is not UTF-8 names nothing.
        if (item.empty() || !isValidUTF8(item)) continue;
        const size_t equals = item.find('=');
        if (equals == std::string::npos) {
            // Takes exactly one character after the word: "level2" sets Level to 2, while
            // "level10" falls through and becomes a feature of that name with the option ON.
            if (item.size() == 6 && item.compare(0, 5, "level") == 0) {
                feature(u"Level", wide(item.substr(5)));
            } else if (item == "nomask" || item == "usebmask") {
                feature(u"MaskedImages", wide(item));
            } else {
                bool done = false;
                // The whole item has to match a word plus a suffix, so "dct" and "dct_g" can't be
                // confused. "flate_c" matches at Color and sets ImageCompressionColor to flate.
                for (const ImageKind& k : kImageKinds) {
                    for (std::string_view c : kCompressions)
                        if (!done && item == std::string(c) + std::string(k.suffix)) {
                            feature(wide(u"ImageCompression", k.name), wide(c));
                            done = true;
                        }
                    for (std::string_view d : kDownsamplings)
                        if (!done && item == std::string(d) + std::string(k.suffix)) {
                            feature(wide(u"ImageDownsampleMode", k.name), wide(d));
                            done = true;
                        }
                    if (!done && item == "predictor" + std::string(k.suffix)) {
                        feature(wide(u"Predictor", k.name), KPLString(u"ON"));
                        done = true;
                    }
                    if (done) break;
                }
                // Any other bare word becomes a feature under its own name, switched on.
                if (!done) feature(wide(item), KPLString(u"ON"));
            }
            continue;
        }
        // The first equals sign divides the item and later ones stay in the value: "a=b=c" gives
        // the key "a" and the value "b=c".
        const std::string key = item.substr(0, equals), value = item.substr(equals + 1);
        if (key == "autorotatepages") {
            KPLSysString v = sysStr(value);
            toLowerInPlace(v);
            // Case doesn't matter, so "Yes" and "TRUE" give ON. Anything else, an empty value
            // included, gives OFF.
            const bool on = v == "yes" || v == "on" || v == "true" || v == "1";
            feature(u"autorotatepages", KPLString(on ? u"ON" : u"OFF"));
            continue;
        }
        bool done = false;
        for (const ImageKind& k : kImageKinds) {
            const std::string s(k.suffix);
            // "res_c=150" sets the parameter ImageDownsampleResColor to the text "150". The final
            // else skips the two lines that mark the item as done, so the search moves on to the
            // next suffix.
            if (key == "res" + s) parameter(wide(u"ImageDownsampleRes", k.name), value);
            else if (key == "downsamplethresh" + s) parameter(wide(u"ImageDownsampleThresh", k.name), value);
            else if (key == "jpegquality" + s) parameter(wide(u"JPEGQuality", k.name), value);
            else continue;
            done = true;
            break;
        }
        // An item such as "=5" has no key to name anything and is ignored.
        if (done || key.empty()) continue;
        const KPLString name = wide(key);
        // What the ticket already holds decides the kind, so the order of items matters. "foo=x"
        // alone sets a parameter, but in "foo;foo=x" the first item has made foo a feature and the
        // second gives it the option x.
        if (findNode(eJobTkFeature, CQName(ns, name)))
            feature(name, wide(value));
        else
            parameter(name, value);
    }
    return true;
}

}  // namespace KPL
