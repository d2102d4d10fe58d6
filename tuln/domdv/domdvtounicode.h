// The ToUnicode maps the PDF font loader hands the device before a font is
// used: the bfchar and bfrange entries of the CMap, from character code (or
// CID) to UTF-32 text, shared between fonts whose CMaps are byte-identical;
// the name Identity-H gives an identity map.
//
// Threads: the interpreter thread of the device only; no locks. The identity
// map answers every lookup in one string of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "kplrcobject.h"
#include "kplstring.h"

namespace TulnOrvo {

class IDomDvToUnicode : public virtual KPL::IRCObject {
public:
    // True when lookups take the CID, false when they take the character code.
    virtual bool isKeyedByCid() const = 0;
    // 2: the map serves simple and composite fonts alike (one-byte codes
    // only); 0 a simple font's map, 1 a composite font's.
    virtual int getCodeKind() const = 0;
    // The text of a code; empty when it is unmapped.
    virtual const KPL::U32String& lookup(uint32_t code) = 0;
};

class CDomDvToUnicode : public IDomDvToUnicode {
public:
    bool isKeyedByCid() const override { return m_predefined; }
    int getCodeKind() const override { return m_singleByteOnly ? 2 : m_simpleFont ? 0 : 1; }
    const KPL::U32String& lookup(uint32_t code) override;
    size_t size() const { return m_entries.size(); }

    // Reads the bfchar and bfrange blocks of the CMap bytes; every other
    // token is skipped. Errors: 2 without bytes; 120 for a malformed
    // entry (an invalid Unicode string among them).
    void parse(const uint8_t* bytes, size_t length, bool predefined, bool simpleFont);
    // One block each, from the current token on.
    void handleBfChar();
    void handleBfRange();

private:
    // The next token; empty at the end of the data.
    std::string nextToken();
    // A source code of at most 4 hex digits and its length in bytes (0 for a predefined map).
    uint32_t parseCode(const std::string& token, int& length) const;
    // A destination of UTF-16 code units, four hex digits each, as UTF-32.
    KPL::U32String parseUnicode(const std::string& token) const;
    void add(uint32_t code, const KPL::U32String& text) { m_entries.emplace(code, text); }

    bool m_predefined = false;
    bool m_simpleFont = false;
    bool m_singleByteOnly = true;
    std::map<uint32_t, KPL::U32String> m_entries;
    KPL::U32String m_empty;
    const uint8_t* m_at = nullptr;
    size_t m_left = 0;
};

class CDomDvIdentityToUnicode : public IDomDvToUnicode {
public:
    bool isKeyedByCid() const override { return true; }
    int getCodeKind() const override { return 2; }
    // The code itself when it is a Unicode scalar value; the string is
    // valid until the next lookup.
    const KPL::U32String& lookup(uint32_t code) override;

private:
    KPL::U32String m_answer;
};

// The content key of a map's bytes for a code kind.
uint64_t toUnicodeContentKey(uint64_t contentHash, uint32_t kind);

}  // namespace TulnOrvo
