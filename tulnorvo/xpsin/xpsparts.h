// The parts of an XPS package, the XML parser that reads them with its
// handler context, the job tree the structure parts build, and the child
// validators of the markup.
//
// Threads: a parser, its context and a part's stream belong to the thread
// that reads the package. Errors: the parser's and the validators' SDK
// errors pass unchanged (1020 a required child missing, 1021 a repeated
// one, 1022 one not allowed).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kplrcobject.h"
#include "kplstream.h"
#include "kpluri.h"
#include "kplxmlparser.h"

namespace KPL {

// One part of a package, or one piece of a part stored interleaved.
class IXPSPart : public virtual IRCObject {
public:
    // A new reference to the stream the part keeps; null when it has none.
    virtual shared_ptr<IInputStream> getStream() = 0;
    // Whole parts: 0 and 2; pieces: their number and 1 for the last one, else 0.
    virtual void getPieceInfo(int32_t& pieceNumber, int32_t& pieceKind) = 0;
    // The part's name; every piece of a part has the same one.
    virtual const char* getName() = 0;
};

// A part over a stream it keeps; the piece number and kind are taken from
// the entry name (".../[n].piece", ".../[n].last.piece").
class CXPSPart : public IXPSPart {
public:
    CXPSPart(std::string_view entryName, const shared_ptr<IInputStream>& stream);
    shared_ptr<IInputStream> getStream() override { return m_stream; }
    void getPieceInfo(int32_t& pieceNumber, int32_t& pieceKind) override {
        pieceNumber = m_number;
        pieceKind = m_kind;
    }
    const char* getName() override { return m_name.c_str(); }

    // Whether the name is a piece's; number and last describe it.
    static bool parsePieceName(std::string_view entryName, std::string& partName, int32_t& number, bool& last);

private:
    std::string m_name;
    int32_t m_number = 0;
    int32_t m_kind = 2;
    shared_ptr<IInputStream> m_stream;
};

// A node of the job tree: the document sequence, its documents and their
// pages, by part name.
struct XPSJobNode {
    enum EKind { eSequence, eDocument, ePage };
    explicit XPSJobNode(EKind k) : kind(k) {}
    EKind kind;
    std::string partName;  // "/..." as resolved, escapes kept
    double width = 0;      // PageContent's Width and Height (hints)
    double height = 0;
    std::vector<std::unique_ptr<XPSJobNode>> children;
};

class CXPSPartParser;

// What the element handlers read besides the parse events.
struct CXPSHandlerContext {
    void* userData = nullptr;
    XPSJobNode* jobNode = nullptr;
    CUri baseUri;
    CXPSPartParser* parser = nullptr;
};

// The parser of the package's parts; its owner pointer is its context.
class CXPSPartParser : public KplXMLParser {
public:
    CXPSPartParser() { owner = &context; }
    CXPSHandlerContext context;
    CNameSpaceTbl handlers;

    static CXPSHandlerContext& contextOf(KplXMLParser* parser) {
        return *static_cast<CXPSHandlerContext*>(parser->owner);
    }
};

// Sets the context, then parses the part's stream: a whole part (kind 2) or
// a last piece (1) finishes the document, another piece (0) leaves it open.
// False without a stream, when it does not open, or for another kind.
bool parseXPSPart(CXPSPartParser* parser, const shared_ptr<IXPSPart>& part, const CUri& baseUri, void* userData,
                  XPSJobNode* jobNode);
// A new document with the next parse; handlers and context stay.
void resetXPSPartParser(CXPSPartParser* parser);

// The most children one structure element may have: more is error 1003.
constexpr size_t kMaxXPSChildren = 1u << 20;

// A part name (or URI reference) resolved against the part it is read from:
// the absolute path, escapes kept; false for a reference that is no valid
// URI, has a scheme or authority, or resolves to no part name.
bool resolveXPSPartName(std::string_view reference, const CUri& base, std::string& out);

// --- Child validators --------------------------------------------------------------------------

// Any number of the children it is given.
class CZeroOrMoreValidation : public CChildValidation {
public:
    using CChildValidation::CChildValidation;
    bool checkChild(int32_t, CKplNameData*&) override { return true; }
    bool checkComplete() override { return true; }
};

// At most one (1021 for a second).
class CZeroOrOneValidation : public CChildValidation {
public:
    using CChildValidation::CChildValidation;
    bool checkChild(int32_t index, CKplNameData*& name) override;
    bool checkComplete() override { return true; }

protected:
    int32_t m_seen = 0;
};

// Exactly one: at most one, and 1020 at the end without any.
class COneValidation : public CZeroOrOneValidation {
public:
    explicit COneValidation(CKplNameData* parent, CKplNameData* child) : CZeroOrOneValidation(parent), m_child(child) {}
    bool checkComplete() override;

private:
    CKplNameData* m_child;
};

// At least one (1020 at the end without any).
class COneOrMoreValidation : public CChildValidation {
public:
    COneOrMoreValidation(CKplNameData* parent, CKplNameData* child) : CChildValidation(parent), m_child(child) {}
    bool checkChild(int32_t, CKplNameData*&) override {
        ++m_seen;
        return true;
    }
    bool checkComplete() override;

private:
    CKplNameData* m_child;
    int32_t m_seen = 0;
};

// At least one child out of a group (all its entries share this validator);
// the first name of the group is named when none came.
class CGroupOneOrMoreValidation : public COneOrMoreValidation {
public:
    using COneOrMoreValidation::COneOrMoreValidation;
    // Asked once per entry of the group at the end: report once.
    bool checkComplete() override;

private:
    bool m_checked = false;
};

// A gradient's stops: two or more (1020 naming the stop element otherwise).
class CGradientStopsValidation : public CChildValidation {
public:
    CGradientStopsValidation(CKplNameData* parent, CKplNameData* stop) : CChildValidation(parent), m_stop(stop) {}
    bool checkChild(int32_t, CKplNameData*&) override {
        ++m_seen;
        return true;
    }
    bool checkComplete() override;

private:
    CKplNameData* m_stop;
    int32_t m_seen = 0;
};

// Markup compatibility alternatives: one or more Choice, then at most one
// Fallback after them (1026 for a Choice after the Fallback, 1021 for a
// second Fallback, 1020 without a Choice).
class CChoiceFallbackValidation : public CChildValidation {
public:
    CChoiceFallbackValidation(CKplNameData* parent, CKplNameData* choice, CKplNameData* fallback)
        : CChildValidation(parent), m_choice(choice), m_fallback(fallback) {}
    bool checkChild(int32_t index, CKplNameData*& name) override;
    bool checkComplete() override;

private:
    CKplNameData* m_choice;
    CKplNameData* m_fallback;
    int32_t m_choices = 0;
    bool m_fallbackSeen = false;
};

// None at all (1022 for any).
class CZeroValidation : public CChildValidation {
public:
    using CChildValidation::CChildValidation;
    bool checkChild(int32_t index, CKplNameData*& name) override;
    bool checkComplete() override { return true; }
};

}  // namespace KPL
