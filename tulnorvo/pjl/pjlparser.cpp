// The PJL parser and its routines (see tulnpjl.h).
#include <cstring>
#include <string>
#include <vector>

#include "kplerror.h"
#include "tulnorvo.h"
#include "tulnpjl.h"

namespace TulnOrvo {

namespace {

// Reads the job-control text at the head of a print stream, keeps the attribute values it finds,
// and reports which page language comes next. The parse loop skips whitespace, looks at one byte
// and hands over to the UEL, PRESCRIBE or statement routine that fits it. Bytes read only to
// recognise a language go back to the stream, so the caller can read the page data from its first
// byte. Parsed statements and the setters append to the same map, m_attributes, which is keyed by
// upper-case command. The map outlives a single parse call, so values add up over several calls.
const char* const kPlace = "tulnorvo\\pjl\\pjlparser";

using KPL::KPLSysString;

// Error 125 with its text and the stream's position.
[[noreturn]] void pjlError(KPL::IKPLStream* stream, int line, const char* text) {
    KPL::CKPLError e(KPL::KPL_ERR_PJL, kPlace, line);
    e.setParameterUTF8(0, text);
    // The position is taken at the moment of the throw, so bytes already pushed back are not
    // counted: "!X" reports 0, while "%XYZ" reports 4. Without a stream it is -1.
    e.setParameterInt64(1, stream ? stream->getPos() : -1);
    throw e;
}
// A macro rather than a direct call, so that __LINE__ is the line of the failing check.
#define PJL_ERROR(stream, text) pjlError((stream), __LINE__, (text))

// Changes ASCII letters only; other bytes, UTF-8 sequences included, pass through unaltered and no
// locale is consulted.
KPLSysString upper(std::string_view s) {
    KPLSysString out(s.data(), s.size());
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

// One byte: 1 read, 0 at the end; a failed transfer is error 11.
int readOne(KPL::IInputPushbackStream* stream, uint8_t& b) {
    const int32_t n = stream->read(&b, 1);
    if (n < 0) KPL_THROW(KPL::KPL_ERR_IO, kPlace);
    return n > 0 ? 1 : 0;
}

// Pushback works like a stack: what is returned last is read first. Callers with several pieces
// must therefore return the tail before the head. A count of 0 does nothing.
void unreadOrIO(KPL::IInputPushbackStream* stream, const void* bytes, uint32_t count) {
    if (count && !stream->unread(bytes, count)) KPL_THROW(KPL::KPL_ERR_IO, kPlace);
}

// Tokens no longer carry their blanks or quotes, so a run of blanks comes out as one. A start at
// or past the end gives an empty string.
KPLSysString joined(const std::vector<KPLSysString>& tokens, size_t from) {
    KPLSysString out;
    for (size_t i = from; i < tokens.size(); ++i) {
        if (i > from) out += ' ';
        out += tokens[i];
    }
    return out;
}

}  // namespace

// --- Creation and settings ---------------------------------------------------

KPL::shared_ptr<CPjlParser> CPjlParser::create(const KPL::shared_ptr<ITulnOrvo>& root) {
    KPL::shared_ptr<CPjlParser> parser = KPL::makeObject<CPjlParser>();
    parser->setRoot(root);
    return parser;
}

void CPjlParser::setRoot(const KPL::shared_ptr<ITulnOrvo>& root) {
    if (!root) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    m_root = root;
}

// The copy shares the root but has its own attribute map, so later changes to one parser do not
// show in the other.
KPL::shared_ptr<IPJLParser> CPjlParser::clone() const {
    KPL::shared_ptr<CPjlParser> copy = create(m_root);
    copy->m_attributes = m_attributes;
    return copy;
}

// An empty name selects all values of the command, in the order they were stored. Both arguments
// are compared exactly, and commands are stored in upper case, so "set" finds nothing. An unknown
// command gives an empty list, but an empty one is an error.
IPJLParser::AttributeValues CPjlParser::getAttributeValues(std::string_view command, std::string_view name) const {
    if (command.empty()) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    AttributeValues out;
    auto it = m_attributes.find(KPLSysString(command));
    if (it == m_attributes.end()) return out;
    for (const CPjlAttributeValue& v : it->second)
        if (name.empty() || std::string_view(v.name) == name) out.push_back(v);
    return out;
}

// Unlike in getAttributeValues, an empty name is no wildcard here: it removes just the values
// stored without a name. The command's entry stays in the map even when its list becomes empty.
void CPjlParser::removeAttributeValues(std::string_view command, std::string_view name) {
    if (command.empty()) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    auto it = m_attributes.find(KPLSysString(command));
    if (it == m_attributes.end()) return;
    AttributeValues kept;
    for (const CPjlAttributeValue& v : it->second)
        if (std::string_view(v.name) != name) kept.push_back(v);
    it->second = std::move(kept);
}

// Appends and does not replace, so setting the same name twice keeps both values with the newer
// one last.
void CPjlParser::appendSet(const char* name, std::string_view value) {
    CPjlAttributeValue v;
    v.name = name;
    v.value.assign(value.data(), value.size());
    m_attributes["SET"].push_back(std::move(v));
}

void CPjlParser::setPaper(std::string_view paper) {
    // The check comes before appendSet, so a refused call leaves the stored list unchanged.
    // setCopies does the same with 0.
    if (paper.empty()) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    appendSet("PAPER", paper);
}
void CPjlParser::setOrientation(bool landscape) { appendSet("ORIENTATION", landscape ? "LANDSCAPE" : "PORTRAIT"); }
void CPjlParser::setCopies(uint32_t copies) {
    if (copies == 0) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    appendSet("COPIES", std::to_string(copies));
}
void CPjlParser::setDuplex(bool on) { appendSet("DUPLEX", on ? "ON" : "OFF"); }
void CPjlParser::setBinding(bool shortEdge) { appendSet("BINDING", shortEdge ? "SHORTEDGE" : "LONGEDGE"); }
void CPjlParser::setManualFeed(bool on) { appendSet("MANUALFEED", on ? "ON" : "OFF"); }

// --- Routines ----------------------------------------------------------------

void CPjlParser::skipWhitespace(KPL::IInputPushbackStream* stream, bool newlines) {
    if (!stream) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    // Ends at the end of input or at the first byte that is not skipped, which goes back. With
    // newlines false, a CR or LF is such a byte.
    for (;;) {
        uint8_t b = 0;
        if (!readOne(stream, b)) return;
        if (b == ' ' || b == '\t' || (newlines && (b == '\r' || b == '\n'))) continue;
        if (!stream->unreadByte(b)) KPL_THROW(KPL::KPL_ERR_IO, kPlace);
        return;
    }
}

bool CPjlParser::matchSequence(KPL::IInputPushbackStream* stream, std::string_view bytes) {
    if (!stream) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    for (size_t i = 0; i < bytes.size(); ++i) {
        uint8_t b = 0;
        // Reads directly and not through readOne, so that a failed transfer is reported as a PJL
        // error instead of an I/O error.
        const int32_t n = stream->read(&b, 1);
        if (n < 0) PJL_ERROR(stream, "Read failure while scanning for UEL");
        const bool mismatch = n > 0 && b != uint8_t(bytes[i]);
        if (n == 0 || mismatch) {
            // The differing byte goes back first so that the prefix is read before it.
            if (mismatch && !stream->unreadByte(b)) PJL_ERROR(stream, "Failed to pushback on PJL stream");
            // The i bytes matched so far equal the start of the pattern, so they can be returned
            // from there without a buffer. For ESC "%-123Q" the Q goes back first, then the six
            // bytes before it.
            if (i && !stream->unread(bytes.data(), uint32_t(i))) PJL_ERROR(stream, "Failed to pushback on PJL stream");
            return false;
        }
    }
    return true;
}

bool CPjlParser::skipUEL(KPL::IInputPushbackStream* stream) { return matchSequence(stream, kUEL); }

// Returns false with the stream unchanged if "!R!" does not come next. Once it has matched, the
// block must end in "EXIT;" or "EXIT, E;", or the call throws and what was read stays consumed.
bool CPjlParser::skipPrescribe(KPL::IInputPushbackStream* stream) {
    if (!stream) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    if (!matchSequence(stream, "!R!")) return false;
    const CKmpSearcher exitSearch("EXIT");
    for (;;) {
        if (!exitSearch.findInStream(stream)) PJL_ERROR(stream, "Unable to find PRESCRIBE exit");
        char after[4] = {};
        stream->completeReadOrThrow(after, 1);
        if (after[0] == ';') return true;
        // Counts the bytes of after that must go back if this is not the real exit. For
        // "EXIT,EXIT;" the four bytes ",EXI" are returned, and the next search finds the second
        // EXIT.
        uint32_t readCount = 1;
        if (after[0] == ',') {
            stream->completeReadOrThrow(after + 1, 3);
            readCount = 4;
            if (std::memcmp(after, ", E;", 4) == 0) {
                // The block may be the last thing in the input, and completeReadOrThrow would turn
                // that end into an error.
                if (stream->atEnd()) return true;
                uint8_t b = 0;
                stream->completeReadOrThrow(&b, 1);
                // One line end after "EXIT, E;" belongs to the block: LF, CR LF or a lone CR. For
                // CR followed by "Z", the CR is dropped and the Z goes back.
                if (b == '\r') {
                    if (stream->atEnd()) return true;
                    stream->completeReadOrThrow(&b, 1);
                }
                if (b != '\n' && !stream->unreadByte(b)) PJL_ERROR(stream, "Failed to pushback while parsing PRESCRIBE");
                return true;
            }
        }
        // An EXIT inside the block's text: its following bytes may start the real one.
        if (!stream->unread(after, readCount)) PJL_ERROR(stream, "Failed to pushback while parsing PRESCRIBE");
    }
}

// Expects the stream just behind the '@'. It first splits the line into tokens, then groups them
// into a command and its values. A bare "PJL" gives an empty command.
CPjlParser::CPjlStatement CPjlParser::parseStatement(KPL::IInputPushbackStream* stream) {
    if (!stream) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    std::vector<KPLSysString> tokens;
    KPLSysString token;
    bool inString = false;
    // Drops empty tokens, so repeated blanks leave no trace. A closing quote pushes its token
    // directly instead, which is why "" survives as an empty value.
    auto endToken = [&] {
        if (!token.empty()) tokens.push_back(token);
        token.clear();
    };
    for (;;) {
        uint8_t b = 0;
        const int32_t n = stream->read(&b, 1);
        if (n < 0) KPL_THROW(KPL::KPL_ERR_READ, kPlace);
        if (n == 0) {
            // EOJ may end the input without a line end, but only while it is still the open token.
            // In "@PJL EOJ " the blank has already closed it, so the end is an error.
            if (inString || token != "EOJ") PJL_ERROR(stream, "Unexpected EOF while parsing a PJL statement");
            endToken();
            break;
        }
        // Either byte ends the statement. After CR LF the LF is still unread, and the whitespace
        // skip in parse takes it.
        if (b == '\n' || b == '\r') {
            if (inString) PJL_ERROR(stream, "Unexpected end of line while parsing a PJL string");
            endToken();
            break;
        }
        if (b == '"') {
            if (inString) {
                tokens.push_back(token);
                token.clear();
            } else {
                endToken();
            }
            inString = !inString;
            continue;
        }
        if (inString) {
            token += char(b);
            continue;
        }
        if (b == ' ' || b == '\t') {
            endToken();
        } else if (b == '=' || b == ':') {
            endToken();
            // The separators become tokens of their own, so "COPIES=3" and "COPIES = 3" give the
            // same three tokens.
            tokens.push_back(KPLSysString(1, char(b)));
        } else if (b == 0x1B && token == "EOJ") {
            // The ESC goes back so that skipUEL can match from its first byte; the UEL is then
            // consumed together with the statement.
            if (!stream->unreadByte(b)) PJL_ERROR(stream, "Failed to pushback while parsing PJL");
            if (!skipUEL(stream)) PJL_ERROR(stream, "Invalid tokens following PJL EOJ command\n");
            endToken();
            break;
        } else {
            token += char(b);
        }
    }

    if (tokens.empty() || tokens[0] != "PJL") PJL_ERROR(stream, "Missing PJL from @ statement");
    CPjlStatement statement;
    if (tokens.size() < 2) return statement;
    statement.command = upper(tokens[1]);
    // The rest of these lines is free text, so '=' and ':' have no meaning in it: "ECHO a = b"
    // gives the single value "a = b".
    if (statement.command == "COMMENT" || statement.command == "ECHO") {
        CPjlAttributeValue v;
        v.value = joined(tokens, 2);
        statement.values.push_back(std::move(v));
        return statement;
    }
    size_t i = 2;
    const size_t n = tokens.size();
    while (i < n) {
        CPjlAttributeValue v;
        // "LPARM : PCL SYMSET = ROMAN8" uses three tokens for the qualifier LPARM:PCL and the next
        // three for the name and value. If nothing follows the qualifier, it is stored with an
        // empty name and value.
        if (n - i >= 3 && tokens[i + 1] == ":") {
            v.qualifier = upper(tokens[i] + ":" + tokens[i + 2]);
            i += 3;
        }
        if (n - i == 1) {
            v.value = tokens[i];
            i += 1;
        } else if (n - i >= 3 && tokens[i + 1] == "=") {
            v.name = upper(tokens[i]);
            v.value = tokens[i + 2];
            i += 3;
        } else if (n - i >= 2) {
            // Without '=' the name keeps its case and the value takes the rest of the line: "Paper
            // Letter Size" gives Paper and "Letter Size".
            v.name = tokens[i];
            v.value = joined(tokens, i + 1);
            i = n;
        }
        statement.values.push_back(std::move(v));
    }
    return statement;
}

// --- The parse loop ----------------------------------------------------------

int CPjlParser::parse(const KPL::shared_ptr<KPL::IInputPushbackStream>& streamRef) {
    KPL::IInputPushbackStream* stream = streamRef.get();
    if (!stream) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    for (;;) {
        skipWhitespace(stream, true);
        uint8_t b = 0;
        // Reaching the end of input is what yields eLangEndOfJob. An EOJ statement alone does not
        // stop the loop, so a new job behind it is parsed as well.
        if (!readOne(stream, b)) return eLangEndOfJob;
        switch (b) {
            case 0x1B:
                if (!stream->unreadByte(b)) PJL_ERROR(stream, "Failed to pushback while parsing PJL");
                // On a mismatch skipUEL has put everything back, so the PCL data still begins with
                // its ESC.
                if (skipUEL(stream)) continue;
                return eLangPCL5;
            case '!':
                unreadOrIO(stream, &b, 1);
                if (skipPrescribe(stream)) continue;
                PJL_ERROR(stream, "Unexpected sequence while processing PJL");
            case '%': {
                char rest[3];
                if (!stream->completeRead(rest, 3))
                    PJL_ERROR(stream, "Unexpected read size while sniffing % while processing PJL");
                int language;
                if (std::memcmp(rest, "!PS", 3) == 0) {
                    language = eLangPostScript;
                } else if (std::memcmp(rest, "PDF", 3) == 0) {
                    language = eLangPDF;
                } else {
                    PJL_ERROR(stream, "Unexpected sequence while processing PJL");
                }
                // The three bytes go back before the '%', so that the next reader sees "%PDF" or
                // "%!PS" in order.
                unreadOrIO(stream, rest, 3);
                unreadOrIO(stream, &b, 1);
                return language;
            }
            case ')': {
                char rest[11];
                if (!stream->completeRead(rest, 11))
                    PJL_ERROR(stream, "Unexpected read size while sniffing ')' while processing PJL");
                if (std::memcmp(rest, " HP-PCL XL;", 11) != 0)
                    PJL_ERROR(stream, "Unexpected sequence while processing PJL");
                unreadOrIO(stream, rest, 11);
                unreadOrIO(stream, &b, 1);
                return eLangPCLXL;
            }
            case '@': {
                CPjlStatement statement = parseStatement(stream);
                if (statement.command == "ENTER") {
                    // Exactly one value is needed: "LANGUAGE = PCL XL" parses into two, which
                    // leaves language empty and ends in the error below.
                    const KPLSysString language =
                        statement.values.size() == 1 ? upper(statement.values[0].value) : KPLSysString();
                    int result;
                    if (language == "PCLXL") {
                        result = eLangPCLXL;
                    } else if (language == "PCL") {
                        result = eLangPCL5;
                    } else if (language == "HPGL2") {
                        result = eLangHPGL2;
                    } else if (language == "POSTSCRIPT") {
                        result = eLangPostScript;
                    } else if (language == "PDF") {
                        result = eLangPDF;
                    } else {
                        PJL_ERROR(stream, "Unsupported Language encountered");
                    }
                    skipWhitespace(stream, true);
                    // PRESCRIBE blocks may stand between ENTER and the PostScript data. Whitespace
                    // is skipped after each one, because skipPrescribe needs "!R!" right at the
                    // front.
                    if (result == eLangPostScript)
                        while (skipPrescribe(stream)) skipWhitespace(stream, true);
                    return result;
                }
                if (!statement.command.empty()) {
                    // Stored only once the whole statement has been parsed, so an error in a later
                    // line leaves these values in place.
                    AttributeValues& stored = m_attributes[statement.command];
                    for (CPjlAttributeValue& v : statement.values) stored.push_back(std::move(v));
                }
                continue;
            }
            default:
                PJL_ERROR(stream, "Unexpected sequence while processing PJL");
        }
    }
}

// --- Knuth-Morris-Pratt ------------------------------------------------------

CKmpSearcher::CKmpSearcher(std::string_view pattern) : m_pattern(pattern) {
    // Entry j is the length of the longest proper prefix of the first j characters that is also
    // their suffix, and -1 in entry 0 means nothing is left to fall back to.
    m_failure.resize(uint32_t(pattern.size() + 1));
    m_failure[0] = -1;
    for (uint32_t j = 0; j < pattern.size(); ++j) {
        // For the last A of "AABAAA", k starts at 2, where B differs, falls back to 1, where A
        // matches, and the new entry is 2.
        int32_t k = m_failure[j];
        while (k >= 0 && pattern[size_t(k)] != pattern[j]) k = m_failure[uint32_t(k)];
        m_failure[j + 1] = k + 1;
    }
}

bool CKmpSearcher::findInStream(KPL::IInputStream* stream) const {
    if (!stream || m_pattern.empty()) return false;
    // Holds the number of pattern characters matched so far, so no byte is read twice or pushed
    // back. After a hit the stream stands right behind the match; after a miss the input is used
    // up.
    int32_t i = 0;
    for (;;) {
        if (stream->atEnd()) return false;
        uint8_t b = 0;
        if (stream->read(&b, 1) != 1) return false;
        while (i >= 0 && uint8_t(m_pattern[size_t(i)]) != b) i = m_failure[uint32_t(i)];
        // If even the first character differs, i is -1 here and becomes 0. In "EXEXIT" the second
        // E drops i from 2 to 0, matches there and makes it 1.
        ++i;
        if (size_t(i) == m_pattern.size()) return true;
    }
}

}  // namespace TulnOrvo
