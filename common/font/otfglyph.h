// Glyph objects of the mergeable font: TrueType glyphs, name-keyed CFF glyphs
// and CID-keyed CFF glyphs, each with its outline bytes, metrics and identity
// (name or CID), hashed and compared so that equal glyphs are found rather
// than added twice; and the index of glyph IDs by glyph hash.
//
// Used by one thread at a time (the font that owns them); only the reference
// counts are atomic.
#pragma once

#include <cstdint>
#include <vector>

#include "kplrcobject.h"

namespace TulnOrvo {
class IPDFName;
}

namespace KPL {

class COTFGlyph : public virtual IRCObject {
public:
    enum eGlyphType : int32_t { eTrueType = 0, eCFF = 1, eCIDCFF = 2 };

    ~COTFGlyph() override;
    virtual shared_ptr<COTFGlyph> clone() const = 0;
    // Computes, stores and returns the hash of the glyph's content and identity.
    virtual uint32_t computeHash();
    virtual const std::vector<uint8_t>& getGlyphData();
    virtual shared_ptr<TulnOrvo::IPDFName> getGlyphName() const = 0;
    virtual void setGlyphName(const shared_ptr<TulnOrvo::IPDFName>& name) = 0;
    virtual int32_t getCID() const = 0;
    virtual void setCID(uint16_t cid) = 0;
    // Uses the stored hashes: both glyphs must be hashed after their last change.
    virtual bool isEqualTo(const COTFGlyph* other) const = 0;
    virtual bool isEmpty() const;
    virtual eGlyphType getGlyphType() const = 0;
    virtual void stripInstructions() {}

    uint32_t getHash() const { return m_hash; }

    uint16_t advance = 0;
    int16_t leftSideBearing = 0;
    bool hasVertical = false;
    uint16_t advanceHeight = 0;
    int16_t topSideBearing = 0;
    std::vector<uint8_t> data;

protected:
    COTFGlyph() = default;
    COTFGlyph(const COTFGlyph&) = default;
    bool commonEqual(const COTFGlyph* other) const;
    uint32_t hashCommon() const;
    void copyCommon(const COTFGlyph& from);
    uint32_t m_hash = 0;
};

class CTTFGlyph : public COTFGlyph {
public:
    CTTFGlyph();
    ~CTTFGlyph() override;
    shared_ptr<COTFGlyph> clone() const override;
    uint32_t computeHash() override;
    // The data with the component glyph IDs written back. A composite whose
    // components cannot all be restored reports "Incorrect number of
    // composite glyphs!" and becomes empty.
    const std::vector<uint8_t>& getGlyphData() override;
    shared_ptr<TulnOrvo::IPDFName> getGlyphName() const override;
    void setGlyphName(const shared_ptr<TulnOrvo::IPDFName>& name) override;
    int32_t getCID() const override { return m_cid; }
    // Error 99 when the glyph has a name.
    void setCID(uint16_t cid) override;
    void clearCID() { m_cid = -1; }
    bool isEqualTo(const COTFGlyph* other) const override;
    eGlyphType getGlyphType() const override { return eTrueType; }
    // Removes the hinting instructions (errors 99 and 2402 for bad data).
    void stripInstructions() override;

    // Takes glyf bytes: a composite's component IDs move into the list and
    // are zeroed in the data (error 2402 for a component record past the end).
    void setData(const uint8_t* bytes, uint32_t size);

    bool isComposite = false;
    std::vector<uint16_t> components;

private:
    shared_ptr<TulnOrvo::IPDFName> m_name;
    int32_t m_cid = -1;
    std::vector<uint8_t> m_rebuilt;
};

class CCFFGlyph : public COTFGlyph {
public:
    CCFFGlyph();
    ~CCFFGlyph() override;
    shared_ptr<COTFGlyph> clone() const override;
    uint32_t computeHash() override;
    shared_ptr<TulnOrvo::IPDFName> getGlyphName() const override;
    void setGlyphName(const shared_ptr<TulnOrvo::IPDFName>& name) override;
    int32_t getCID() const override { return -1; }
    // Error 99: a name-keyed glyph has no CID.
    void setCID(uint16_t cid) override;
    bool isEqualTo(const COTFGlyph* other) const override;
    bool isEmpty() const override;
    eGlyphType getGlyphType() const override { return eCFF; }

    // Sets the charstring and its accent flag (the endchar accent form may
    // build the glyph from other glyphs of the standard encoding).
    void setCharString(const uint8_t* bytes, uint32_t size);
    static bool charStringHasAccent(const uint8_t* bytes, uint32_t size);

    uint8_t accentFlag = 0;
    int16_t vertOriginY = 0;

private:
    shared_ptr<TulnOrvo::IPDFName> m_name;
};

class CCFFCIDGlyph : public COTFGlyph {
public:
    CCFFCIDGlyph() = default;
    ~CCFFCIDGlyph() override = default;
    shared_ptr<COTFGlyph> clone() const override;
    uint32_t computeHash() override;
    shared_ptr<TulnOrvo::IPDFName> getGlyphName() const override;
    // Error 2: a CID glyph has no name.
    void setGlyphName(const shared_ptr<TulnOrvo::IPDFName>& name) override;
    int32_t getCID() const override { return cid; }
    void setCID(uint16_t c) override { cid = c; }
    bool isEqualTo(const COTFGlyph* other) const override;
    bool isEmpty() const override;
    eGlyphType getGlyphType() const override { return eCIDCFF; }

    uint8_t fdIndex = 0;
    bool identityOrdering = false;
    uint16_t cid = 0;
    int16_t vertOriginY = 0;
};

// Glyph IDs by glyph hash: 1024 buckets on the low 10 bits, each a list of
// (hash, glyph IDs without repeats) entries, newest first.
class COTFGlyphIndexesByHash {
public:
    COTFGlyphIndexesByHash();
    virtual ~COTFGlyphIndexesByHash();
    COTFGlyphIndexesByHash(const COTFGlyphIndexesByHash&) = delete;
    COTFGlyphIndexesByHash& operator=(const COTFGlyphIndexesByHash&) = delete;

    void addGlyphIndex(uint32_t hash, uint16_t glyph);
    // In the order recorded; empty for a hash not present.
    const std::vector<uint16_t>& getGlyphIndexes(uint32_t hash) const;
    void clear();

private:
    struct CGlyphIndexHashEntry {
        uint32_t hash;
        std::vector<uint16_t> glyphs;
        CGlyphIndexHashEntry* next;
        bool ascending;
    };
    std::vector<CGlyphIndexHashEntry*> m_buckets;
    std::vector<uint16_t> m_empty;
};

}  // namespace KPL
