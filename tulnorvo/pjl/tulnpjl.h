// The PJL wrapper of printer jobs: the parser that reads "@PJL" lines up to
// the printer-language data and keeps what they set, its routines for the
// UEL, whitespace and PRESCRIBE blocks (shared by the inputs of printer
// jobs), and the Knuth-Morris-Pratt searcher the PRESCRIBE skip uses.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include "kplrcobject.h"
#include "kplstream.h"
#include "kplstring.h"
#include "kplvector.h"

namespace TulnOrvo {

class ITulnOrvo;

class IPJLParser : public virtual KPL::IRCObject {
public:
    // One value of a PJL command: qualifier (WORD:WORD, upper case) or empty,
    // name (upper case when written name = value) or empty for a bare value,
    // and the value text as written.
    struct CPjlAttributeValue {
        KPL::KPLSysString qualifier;
        KPL::KPLSysString name;
        KPL::KPLSysString value;
    };
    using AttributeValues = KPL::CKPLVector<CPjlAttributeValue, 1>;

    // The language that follows the PJL, as parse answers it.
    enum : int {
        eLangPCLXL = 0,
        eLangPCL5 = 1,
        eLangPostScript = 2,
        eLangPDF = 3,
        eLangHPGL2 = 4,
        eLangEndOfJob = 5,
    };

    virtual KPL::shared_ptr<IPJLParser> clone() const = 0;
    virtual int parse(const KPL::shared_ptr<KPL::IInputPushbackStream>& stream) = 0;
    virtual AttributeValues getAttributeValues(std::string_view command, std::string_view name) const = 0;
    virtual void setPaper(std::string_view paper) = 0;
    virtual void setOrientation(bool landscape) = 0;
    virtual void setCopies(uint32_t copies) = 0;
    virtual void setDuplex(bool on) = 0;
    virtual void setBinding(bool shortEdge) = 0;
    virtual void setManualFeed(bool on) = 0;
    virtual void removeAttributeValues(std::string_view command, std::string_view name) = 0;
};

class CPjlParser : public IPJLParser {
public:
    // A parsed "@PJL" line: its command (upper case, empty for "@PJL" alone) and values.
    struct CPjlStatement {
        KPL::KPLSysString command;
        AttributeValues values;
    };

    // Error 16 without a root.
    static KPL::shared_ptr<CPjlParser> create(const KPL::shared_ptr<ITulnOrvo>& root);

    KPL::shared_ptr<IPJLParser> clone() const override;
    int parse(const KPL::shared_ptr<KPL::IInputPushbackStream>& stream) override;
    AttributeValues getAttributeValues(std::string_view command, std::string_view name) const override;
    void setPaper(std::string_view paper) override;
    void setOrientation(bool landscape) override;
    void setCopies(uint32_t copies) override;
    void setDuplex(bool on) override;
    void setBinding(bool shortEdge) override;
    void setManualFeed(bool on) override;
    void removeAttributeValues(std::string_view command, std::string_view name) override;

    void setRoot(const KPL::shared_ptr<ITulnOrvo>& root);

    // The routines of the PJL module; each raises error 16 without a stream.
    // Consumes blanks and tabs (and CR and LF when newlines is set).
    static void skipWhitespace(KPL::IInputPushbackStream* stream, bool newlines);
    // True when the bytes come next (they are then consumed); otherwise
    // every byte read is pushed back.
    static bool matchSequence(KPL::IInputPushbackStream* stream, std::string_view bytes);
    static bool skipUEL(KPL::IInputPushbackStream* stream);
    // False when "!R!" does not come next; true after a whole block through its exit.
    static bool skipPrescribe(KPL::IInputPushbackStream* stream);
    // One statement, its "@" already read.
    static CPjlStatement parseStatement(KPL::IInputPushbackStream* stream);

protected:
    CPjlParser() = default;

private:
    void appendSet(const char* name, std::string_view value);

    KPL::shared_ptr<ITulnOrvo> m_root;
    std::map<KPL::KPLSysString, AttributeValues> m_attributes;
};

// Finds a byte pattern in a stream with the Knuth-Morris-Pratt failure table.
// The pattern is not copied: it must outlive the searcher.
class CKmpSearcher {
public:
    explicit CKmpSearcher(std::string_view pattern);
    // True with the stream just past the pattern's last byte; false at the
    // end of the stream (or without a stream).
    bool findInStream(KPL::IInputStream* stream) const;
    const KPL::CKPLVector<int32_t, 1>& failureTable() const { return m_failure; }

private:
    std::string_view m_pattern;
    KPL::CKPLVector<int32_t, 1> m_failure;
};

// The Universal Exit Language sequence.
inline constexpr std::string_view kUEL{"\x1b%-12345X", 9};

}  // namespace TulnOrvo
