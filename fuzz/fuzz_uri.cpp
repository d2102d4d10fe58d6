// URIs over arbitrary bytes: the input is a base and a reference (split at
// the first line feed), parsed in place and copied, the reference resolved
// against the base and recomposed, and the same through CUri.
#include <string_view>

#include "fuzzcommon.h"
#include "kpluri.h"

using namespace KPL;

namespace {

// A component with null text counts as absent. Others must lie inside the record's text; one may
// start at its very end if its length is 0.
void checkRanges(const UriRecord* r) {
    if (!r) return;
    const char* begin = r->text;
    const char* end = r->text + r->textLength;
    for (const UriTextRange* c : {&r->scheme, &r->authority, &r->host, &r->userInfo, &r->port, &r->path, &r->query,
                                  &r->fragment})
        if (c->text && (c->text < begin || c->text + c->length > end)) fuzz::finding("a component outside its text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // This limit also keeps the later casts of lengths to uint32_t lossless.
    if (size > 65536) return 0;
    static const bool started = initUri();
    if (!started) fuzz::finding("no URI engine");
    const UriEngine* engine = currentUriEngine();
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const size_t cut = all.find('\n');
    const std::string_view baseText = all.substr(0, cut);
    // "a\nb" gives "a" and "b"; later line feeds stay in the reference. Without one, the base is
    // the whole input, and the test for npos matters because npos + 1 wraps to 0 and would select
    // everything again.
    const std::string_view referenceText = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);

    UriRecord* base = nullptr;
    UriRecord* reference = nullptr;
    if (uriParse(engine, base, baseText.data(), uint32_t(baseText.size()), false)) checkRanges(base);
    if (uriParse(engine, reference, referenceText.data(), uint32_t(referenceText.size()), true)) checkRanges(reference);
    if (base) {
        UriRecord* copy = nullptr;
        if (uriCopy(engine, base, copy)) {
            checkRanges(copy);
            if (copy->textLength != base->textLength) fuzz::finding("a copy of another length");
            if (uriRecompose(engine, copy)) checkRanges(copy);
            uriFree(copy);
        }
        UriRecord* resolved = nullptr;
        // Takes the reference as text, not as the parsed record, so it runs even if that parse
        // failed.
        if (uriResolve(engine, resolved, base, referenceText.data(), uint32_t(referenceText.size()))) {
            checkRanges(resolved);
            if (!resolved->path.text) fuzz::finding("a resolved URI without a path");
            // The ranges are checked again because recomposing works on the record itself.
            if (uriRecompose(engine, resolved)) checkRanges(resolved);
            uriFree(resolved);
        }
    }
    uriFree(base);
    uriFree(reference);

    // The braces matter: with parentheses this would declare a function named b.
    const CUri b{KPLSysString(baseText)};
    const CUri r(KPLSysString(referenceText), b);
    CUri copy(r);
    copy = b;
    // Self-assignment goes through a reference, after copy has been built from r and overwritten
    // with b.
    CUri& same = copy;
    copy = same;
    KPLSysString part;
    (void)r.getPath(part);
    (void)r.getScheme(part);
    (void)r.getFragment(part);
    return 0;
}
