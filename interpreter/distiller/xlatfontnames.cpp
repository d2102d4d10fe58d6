// The output names of the translator's font records.
#include <cstdio>
#include <new>
#include <string>

#include "vmcore.h"
#include "xlatfonts.h"

namespace {

// Draws before giving up on a name no record has: the generator would have to repeat itself for ever.
constexpr int kMaxDraws = 10000;

// Compares against the whole table except record n itself, whose old name must not block the new
// one.
bool taken(const XlatFontTable* t, int32_t n, const std::string& name) {
    for (size_t k = 0; k < t->fonts.size(); ++k)
        if (int32_t(k) != n && t->fonts[k].outputName == name) return true;
    return false;
}

// Looks only at records before n, so of two fonts with one name the earlier keeps it and the later
// has to change.
bool takenEarlier(const XlatFontTable* t, int32_t n, const std::string& name) {
    for (int32_t k = 0; k < n && size_t(k) < t->fonts.size(); ++k)
        if (t->fonts[size_t(k)].outputName == name) return true;
    return false;
}

// Drops stacked prefixes as well: "ABCDEF+GHIJKL+Foo" becomes "Foo".
std::string dropPrefixes(std::string name) {
    while (xlatHasSubsetPrefix(name)) name.erase(0, 7);
    return name;
}

int name(XlatFontTable* t, VmContext* ctx, int32_t n, const std::string& source) {
    if (n < 0 || size_t(n) >= t->fonts.size()) return E_rangecheck;
    XlatFontRecord& r = t->fonts[size_t(n)];
    const bool written = r.embed || (t->options & kXlatOptAllFonts);
    std::string s;
    // Unprintable bytes become # and two hex digits, as 0xE9 gives #E9; hex holds those three
    // characters and the terminator.
    for (unsigned char b : source) {
        if (b < 32 || b > 126) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "#%02X", b);
            s += hex;
        } else {
            s += char(b);
        }
    }
    // Records that are neither written nor Type 0 skip this step, so several of them may share the
    // name of one printer font.
    if (written || r.kind == kXlatType0) {
        if (takenEarlier(t, n, s)) {
            // Removing the old prefix is enough here, because a written font gets a fresh one
            // below: a second "ABCDEF+Foo" goes on as "Foo".
            if (written && xlatHasSubsetPrefix(s)) {
                s = dropPrefixes(s);
            } else {
                char anonymous[32];
                std::snprintf(anonymous, sizeof anonymous, "Anonymous-%d", ++t->anonymous);
                s = anonymous;
            }
        } else if (written) {
            s = dropPrefixes(s);
        }
    }
    if (r.kind == kXlatType42 && r.embed && !(t->options & kXlatOptType42)) s += "+T42";
    if (written && !xlatHasSubsetPrefix(s)) {
        std::string named;
        for (int draw = 0; draw < kMaxDraws; ++draw) {
            // Each redraw also counts in base 26 over the letters, so that the names differ even
            // when the generator repeats itself (one never seeded gives the same values).
            std::string prefix(7, '+');
            // Draw 27, for example, shifts the first two letters by one each, as 27 is 1 + 1 * 26.
            for (int k = 0, d = draw; k < 6; ++k, d /= 26)
                prefix[size_t(k)] = char('A' + (vmRandomNext(ctx) % 26 + d % 26) % 26);
            named = prefix + s;
            if (!taken(t, n, named)) break;
        }
        s = named;
    }
    // These characters would end a PostScript name or split it: "Foo (Bold)" becomes "Foo--Bold-".
    for (char& c : s)
        if (c == ' ' || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']') c = '-';
    r.outputName = s;
    return 0;
}

}  // namespace

bool xlatHasSubsetPrefix(const std::string& name) {
    // Seven characters are enough, so "ABCDEF+" with nothing after it also counts as prefixed.
    if (name.size() < 7 || name[6] != '+') return false;
    for (int k = 0; k < 6; ++k)
        if (name[size_t(k)] < 'A' || name[size_t(k)] > 'Z') return false;
    return true;
}

int xlatNameFontRecord(XlatFontTable* table, VmContext* ctx, int32_t n, const std::string& sourceName) {
    try {
        return name(table, ctx, n, sourceName);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}
