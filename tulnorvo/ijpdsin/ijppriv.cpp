// The IJPDS record layer (see ijppriv.h).
#include "ijppriv.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kplerror.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\ijpdsin\\ijppriv";
const char* const kInvalidLength = "Invalid record length";

// Indexed by the source byte itself: it has 256 entries, so a uint8_t index needs no range check.
const uint8_t kEbcdic[256] = {
    0x00, 0x01, 0x02, 0x03, 0x1A, 0x09, 0x1A, 0x7F, 0x1A, 0x1A, 0x1A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x1A, 0x1A, 0x08, 0x1A, 0x18, 0x19, 0x1A, 0x1A, 0x1C, 0x1D, 0x1E, 0x1F,
    0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x0A, 0x17, 0x1B, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x05, 0x06, 0x07,
    0x1A, 0x1A, 0x16, 0x1A, 0x1A, 0x1A, 0x1A, 0x04, 0x1A, 0x1A, 0x1A, 0x1A, 0x14, 0x15, 0x1A, 0x1A,
    0x20, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x5B, 0x2E, 0x3C, 0x28, 0x2B, 0x21,
    0x26, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x5D, 0x24, 0x2A, 0x29, 0x3B, 0x5E,
    0x2D, 0x2F, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x7C, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,
    0x1A, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x1A, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x1A, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x5C, 0x1A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
};

// Lengths in the stream have their high byte first: 0x01 0x2C reads as 300 on any host.
uint16_t bigEndian16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Overwrites the first two bytes with the length in the host's byte order, the form
// ijpRecordLength reads. The record's other multi-byte fields keep their high byte first.
void setHostLength(uint8_t* record, uint16_t length) { std::memcpy(record, &length, 2); }

}  // namespace

// Never returns. With a negative position the second parameter is left unset, as for errors that
// belong to no record in the job.
void raiseIJPError(const char* text, const char* place, int line, int64_t position) {
    KPL::CKPLError e(KPL::KPL_ERR_IJPDS, place, line);
    e.setParameterUTF8(0, text);
    if (position >= 0) e.setParameterInt64(1, position);
    throw e;
}

// Valid only once readRecordHeader has put the length into host order. The memcpy lets the record
// start at any address, aligned or not.
uint16_t ijpRecordLength(const uint8_t* record) {
    uint16_t length = 0;
    std::memcpy(&length, record, 2);
    return length;
}

uint8_t ijpEbcdicToAscii(uint8_t code) { return kEbcdic[code]; }

// The result has exactly count characters: NULs and padding are converted too, not trimmed.
std::string ijpEbcdicText(const uint8_t* bytes, size_t count) {
    std::string out(count, '\0');
    for (size_t i = 0; i < count; ++i) out[i] = char(kEbcdic[bytes[i]]);
    return out;
}

// --- Trace -----------------------------------------------------------------------

namespace {

// The fields of a record, read as zero outside its length.
class Fields {
public:
    // Every bound in this class comes from the record's own length field, so that field must be in
    // host order and the memory behind it must reach as far as the fields being read.
    explicit Fields(const uint8_t* record) : m_record(record), m_length(ijpRecordLength(record)) {}
    uint32_t length() const { return m_length; }
    // The wider readers are built from this one, so a field cut off by the record's end keeps the
    // bytes it has: with length 5, u16(4) gives byte 4 shifted up by 8 and a zero low byte.
    uint32_t u8(uint32_t at) const { return at < m_length ? m_record[at] : 0; }
    uint32_t u16(uint32_t at) const { return u8(at) << 8 | u8(at + 1); }
    // The narrowing to 16 bits makes the sign: bytes 0xFF 0xF6 give -10.
    int32_t s16(uint32_t at) const { return int16_t(uint16_t(u16(at))); }
    int32_t s32(uint32_t at) const { return int32_t(u16(at) << 16 | u16(at + 2)); }
    // Bytes from at up to the record's end or a NUL, as they are or converted from EBCDIC.
    std::string text(uint32_t at, uint32_t count, bool ebcdic) const {
        std::string out;
        // Comparing i - at with count, not i with at + count, lets callers pass f.length() as a
        // count meaning "to the end of the record" without working out what is left.
        for (uint32_t i = at; i < m_length && i - at < count; ++i) {
            // Only unconverted text ends at a NUL. Converted text keeps such bytes, so the
            // resulting string may contain NULs.
            if (!ebcdic && m_record[i] == 0) break;
            out += ebcdic ? char(ijpEbcdicToAscii(m_record[i])) : char(m_record[i]);
        }
        return out;
    }

private:
    const uint8_t* m_record;
    uint32_t m_length;
};

// The null result for an unlisted code makes ijpTraceLine raise an error, so a new record type
// needs an entry here before it can be traced.
const char* mnemonicOf(uint32_t code) {
    switch (code) {
    case 1: return "LFF";
    case 2: return "EFF";
    case 5:
    case 17: return "SDC";
    case 9: return "EOJ";
    case 10: return "MSG";
    case 11: return "SFI";
    case 12: return "IML";
    case 14: return "RFF";
    case 15: return "GFF";
    case 19: return "FDR";
    case 20: return "CDR";
    case 33: return "SPO";
    case 34: return "NOP";
    case 35: return "RIP";
    case 36: return "JC2";
    case 37: return "FAR";
    case 38: return "PHR";
    case 39: return "BOX";
    case 40: return "SLF";
    case 41: return "IBM";
    case 43: return "SIL";
    case 44: return "SFT";
    case 46: return "FDM";
    case 47: return "SFM";
    case 48: return "CDM";
    case 52: return "SOR";
    case 58: return "SPL";
    case 59: return "PLR";
    case 61: return "CCD";
    case 62: return "CBM";
    case 63: return "RSRC";
    default: return nullptr;
    }
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    // Formatted output is cut at 511 characters. Record text of free length is therefore appended
    // to the line as a string and not passed through here.
    char line[512];
    va_list args;
    va_start(args, pattern);
    const int n = std::vsnprintf(line, sizeof line, pattern, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, which can exceed the buffer,
    // hence the cap.
    return n < 0 ? std::string() : std::string(line, std::min<size_t>(size_t(n), sizeof line - 1));
}

}  // namespace

// ripNumber counts from 0 and is printed from 1; a negative value means no RIP and drops the "R"
// prefix. The result may be empty, hold one line, or hold several when a record lists fonts.
std::string ijpTraceLine(const uint8_t* record, int32_t ripNumber) {
    if (!record) raiseIJPError("Record pointer is required.", kPlace, __LINE__);
    // A start of page is traced from a copy of 24 bytes, zero beyond its length.
    uint8_t copy[24] = {};
    // Byte 2 of a record is its count and byte 3 its control code, after the two length bytes.
    const uint32_t code = record[3];
    if (code == 5 || code == 17) {
        // The copy keeps the original length field, which may be above 24, so Fields does not stop
        // reads at the copy's end. Fields read for codes 5 and 17 must stay below offset 24; the
        // last one, the job ID, takes bytes 16 to 23.
        std::memcpy(copy, record, std::min<size_t>(ijpRecordLength(record), sizeof copy));
        record = copy;
    }
    const Fields f(record);
    const char* mnemonic = mnemonicOf(code);
    if (!mnemonic) raiseIJPError("Unimplemented control code.", kPlace, __LINE__);
    const int32_t length = int32_t(f.length()), count = int32_t(f.u8(2));
    const bool rip = ripNumber >= 0;
    // Ends in a comma and space, for records that leave through the early returns. The general
    // line with a RIP has no such ending, because each case below begins its own fields with a
    // comma.
    auto fixedPrefix = [&] {
        return format("R%d: %s-Len:%d, Count:%d, Code:%d, ", ripNumber + 1, mnemonic, length, count, int32_t(code));
    };
    // EOJ, SOR and EFF give no line at all without a RIP. Of the three only EOJ shows content, its
    // converted text from byte 4.
    if (code == 9 || code == 52 || code == 2) {
        if (!rip) return std::string();
        return fixedPrefix() + (code == 9 ? f.text(4, f.length(), true) : std::string()) + "\n";
    }
    if (code == 34 && rip) return fixedPrefix() + "\n";
    std::string line = rip ? format("R%d: %s-Len:%d, Count:%d, Code:%d", ripNumber + 1, mnemonic, length, count,
                                    int32_t(code))
                           : format("%s-Len:%d, Count:%d, Code:%d, ", mnemonic, length, count, int32_t(code));
    // Collects whole lines that must follow the main line's newline; only the font list of code 37
    // fills it.
    std::string after;
    switch (code) {
    case 1: line += format(", FixedFile#:%d", f.u16(4)); break;
    case 5:
    case 17:
        line += format(", VertSpace:%d", f.u16(4));
        line += format(", Document#:%d", f.s32(6));
        line += format(", UserOutputSignal:%02x", f.u16(10));
        line += format(", Font#:%d, ILS:%d, FixedFile#:%d", f.u8(12), f.u8(13), f.u8(14));
        if (code == 17) line += ", JobID:" + f.text(16, 8, true);
        break;
    case 11:
        line += format(", Font#:%d, ILS:%d", f.u8(4), f.u8(5)) + ", PrintLine:" + f.text(6, f.length(), false);
        break;
    case 12:
    case 43: line += format(", Len:%d", length - 4) + ", Text:" + f.text(4, f.length(), false); break;
    case 14: line += format(", iRecord:%d, Count:%d, iFile:%d", f.u8(4), f.u8(5), f.u8(7)); break;
    case 15: line += format(", RecordReplacement:%d, RecordsExecuted:%d", f.u8(4), f.u8(5)); break;
    case 19:
        line += format(", Number: %d", f.u8(9)) + ", Name: " + f.text(10, 8, true) +
                format(", Rot: %d, RowCount: %d, ils: %d", f.u8(8), f.u16(4), f.u8(7));
        break;
    case 20:
        // Only the low six bits of byte 7 are shown: 0xC5 prints as 5.
        line += format(", ID: %d, EquvID: %d, #Segments: %d,FnlSegW:  %d", f.u8(4), f.u8(5), f.u8(6), f.u8(7) & 0x3F);
        break;
    case 33: line += format(", xPos:%d, yPos:%d", f.s16(4), f.s16(6)); break;
    case 35: line += format(", ID:%d", f.u8(4)); break;
    case 37: {
        // Entries take 10 bytes from offset 8, a 16-bit number and an 8-byte name. A record of
        // length 28 claiming 5 fonts lists two, at 8 and 18, since a third would end at 38.
        line += format(", DefaultFont: %d, #Fonts: %d", f.u16(6), f.u16(4));
        // Entries the record holds, however many it claims.
        for (uint32_t i = 0, at = 8; i < f.u16(4) && at + 10 <= f.length(); ++i, at += 10)
            after += format("  Number: %d, Name: ", f.u16(at)) + f.text(at + 2, 8, true) + "\n";
        break;
    }
    case 38:
        line += format(", ResX: %d, ResY: %d", f.u16(4), f.u16(6));
        // Entries are 8 bytes apart but only their first 6 are read, so the last may lack its
        // final two: length 24 still gives two entries, at 10 and 18.
        for (uint32_t i = 0, at = 10; i < f.u16(8) && at + 6 <= f.length(); ++i, at += 8)
            line += format(", #Printhead: %d #Jets: %d, #Drops: %d, Position: %d", i + 1, f.u16(at), f.u16(at + 2),
                           f.u16(at + 4));
        break;
    case 39: line += format(", Width:%d, Height:%d, FillPattern:%d", f.u16(6), f.u16(4), f.u8(8)); break;
    case 40: line += format(", LogicalFunction:%d", f.u8(4)); break;
    case 44: line += format(", Font#:%d, ILS:%d", f.u8(4), f.u8(5)); break;
    case 46:
    case 47:
        line += format(", Number: %d", f.u8(13)) + ", Name: " + f.text(14, 8, true) +
                format(", Rot: %d, xEsc: %d, yEsc: %d", f.u8(12), f.s32(4), f.s32(8));
        break;
    case 48:
    // Both codes share the layout up to byte 27; only code 61 goes on to read an algorithm and a
    // parameter.
    case 61:
        line += format(", ID: %d, Options: %d, Width: %d, Height: %d, xOffset: %d, yOffset: %d, xEsc: %d, yEsc: %d",
                       f.u16(4), f.u8(6), f.u16(8), f.u16(10), f.s32(12), f.s32(16), f.s32(20), f.s32(24));
        if (code == 61) line += format(", Algorithm: %d, Parameter: %d", f.u16(30), f.s32(32));
        break;
    case 58: line += format(", PageLength:%d", f.u16(4)); break;
    case 59: line += format(", PageLength:%d", f.s32(4)); break;
    case 63: line += ", ResourceName:" + f.text(8, f.length(), false); break;
    default: break;  // MSG, NOP without a RIP, JC2, IBM and CBM show no fields
    }
    return line + "\n" + after;
}

// Written by size and not as a C string, because converted text can contain NULs. The flush gets
// the line out before the record is acted on, so it survives a failure there.
void ijpWriteTrace(const uint8_t* record, int32_t ripNumber) {
    const std::string line = ijpTraceLine(record, ripNumber);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// --- Stream ----------------------------------------------------------------------

KPL::shared_ptr<IJPStream> IJPStream::create(KPL::IKPLClassFactory* factory,
                                             const KPL::shared_ptr<KPL::IInputStream>& input, bool unblocked) {
    if (!factory || !input) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (unblocked) {
        // Only the unblocked form can return null, when the input does not open, so callers asking
        // for it must test the result.
        if (!input->tryOpen()) return nullptr;
    } else {
        input->open();
    }
    KPL::shared_ptr<IJPStream> s = KPL::makeObject<IJPStream>();
    s->m_factory = KPL::shared_ptr<KPL::IKPLClassFactory>(factory);
    s->m_input = input;
    s->m_blocked = !unblocked;
    return s;
}

// Closes the input that create opened. An exception leaving a destructor would end the program, so
// a failing close is swallowed.
IJPStream::~IJPStream() {
    if (m_input) {
        try {
            m_input->close();
        } catch (...) {
        }
    }
}

// A single read may deliver less than asked, so it repeats until count is reached. False covers
// both end and failure; the bytes already read are then consumed and the buffer is partly filled.
bool IJPStream::readExactly(uint8_t* to, uint32_t count) {
    uint32_t got = 0;
    while (got < count) {
        const int32_t n = m_input->read(to + got, count - got);
        if (n <= 0) return false;
        got += uint32_t(n);
    }
    return true;
}

// Reads the four header bytes and turns the length into host order. Null means no further record:
// end of input, a short read or a zero length; a malformed length throws. The body must be read
// with readRecordBody before the next call, or body bytes would be taken for a header.
uint8_t* IJPStream::readRecordHeader(uint8_t* buffer) {
    if (!buffer) raiseIJPError("Need a place to store the record to", kPlace, __LINE__);
    if (!m_blocked) {
        // Without blocks the record is its own block at offset 0, so block start plus record
        // offset locates it in either mode.
        m_blockStart = m_input->getPos();
        m_recordOffset = 0;
        if (m_input->atEnd() || !readExactly(buffer, 4)) return nullptr;
        const uint16_t length = bigEndian16(buffer);
        if (length == 0) return nullptr;
        // A record is read into a buffer of 4096 bytes and must hold its header.
        if (length < 4 || length > kIJPMaxRecordLength)
            raiseIJPError(kInvalidLength, kPlace, __LINE__, recordPosition());
        setHostLength(buffer, length);
        return buffer;
    }
    // Fewer than 4 bytes cannot hold a header, so the rest of the block is given up and the next
    // one begins.
    if (m_dataLeft < 4) {
        if (m_input->atEnd()) return nullptr;
        // What is left of the block, data too short for a record and padding, is skipped.
        for (uint32_t skip = m_dataLeft + m_padding; skip > 0;) {
            uint8_t scratch[512];
            const uint32_t n = std::min<uint32_t>(skip, sizeof scratch);
            if (!readExactly(scratch, n)) return nullptr;
            skip -= n;
        }
        m_dataLeft = m_padding = 0;
        m_blockStart = m_input->getPos();
        uint8_t lengthBytes[2];
        if (!readExactly(lengthBytes, 2)) return nullptr;
        const uint32_t blockLength = bigEndian16(lengthBytes);
        // Must come before the padding is computed, as the unsigned subtraction would wrap for a
        // larger block.
        if (blockLength > kIJPBlockSize) raiseIJPError("Invalid block length", kPlace, __LINE__, m_blockStart);
        // A block too small for its own 2-byte length and one record header counts as the end of
        // the input, not as an error.
        if (blockLength < 2 + 4) return nullptr;
        // The block length includes its own two bytes: a block length of 100 leaves 98 bytes of
        // records, and the rest of the fixed block size is padding. The first record thus starts
        // at offset 2.
        m_dataLeft = blockLength - 2;
        m_padding = kIJPBlockSize - blockLength;
        m_used = 2;
    }
    m_recordOffset = m_used;
    if (m_input->atEnd() || !readExactly(buffer, 4)) return nullptr;
    // Cannot wrap: at least 4 bytes remain here, either from the current block or because a new
    // one holds at least 6.
    m_dataLeft -= 4;
    m_used += 4;
    const uint16_t length = bigEndian16(buffer);
    if (length == 0) return nullptr;
    // Records never cross a block: one that would runs into the next block's length.
    if (length < 4 || length > kIJPMaxRecordLength || uint32_t(length - 4) > m_dataLeft)
        raiseIJPError(kInvalidLength, kPlace, __LINE__, recordPosition());
    setHostLength(buffer, length);
    return buffer;
}

// Takes the buffer as readRecordHeader left it and needs room for the whole record. A record of
// length 4 has no body and succeeds without reading.
bool IJPStream::readRecordBody(uint8_t* record) {
    if (!record) raiseIJPError("Need a place to store the record to", kPlace, __LINE__);
    const uint16_t length = ijpRecordLength(record);
    if (length < 4 || length > kIJPMaxRecordLength) raiseIJPError(kInvalidLength, kPlace, __LINE__, recordPosition());
    const uint32_t body = length - 4u;
    if (m_blocked) {
        // Checked again because the length is taken from the caller's buffer; a larger one would
        // make m_dataLeft wrap.
        if (body > m_dataLeft) raiseIJPError(kInvalidLength, kPlace, __LINE__, recordPosition());
        m_dataLeft -= body;
        m_used += body;
    }
    return readExactly(record + 4, body);
}

// False does not promise another record: the last block's padding may still be unread, and
// readRecordHeader then returns null.
bool IJPStream::isExhausted() { return (!m_blocked || m_dataLeft < 4) && m_input->atEnd(); }

// --- Data bundle -----------------------------------------------------------------

KPL::shared_ptr<IJPDataBundle> IJPDataBundle::create(KPL::IKPLClassFactory* factory,
                                                     const KPL::shared_ptr<IJPStream>& stream) {
    if (!factory || !stream) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    KPL::shared_ptr<IJPDataBundle> b = KPL::makeObject<IJPDataBundle>();
    b->m_factory = KPL::shared_ptr<KPL::IKPLClassFactory>(factory);
    b->m_stream = stream;
    return b;
}

IJPDataBundle::~IJPDataBundle() {
    // The stream first, then the root.
    m_stream = nullptr;
    // Releasing both by hand fixes the order whatever the order in which the members are declared.
    m_factory = nullptr;
}

// --- Record store ----------------------------------------------------------------

KPL::shared_ptr<CIJPFixedFile> CIJPFixedFile::create(KPL::IKPLClassFactory* factory) {
    if (!factory) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    KPL::shared_ptr<CIJPFixedFile> f = KPL::makeObject<CIJPFixedFile>();
    f->m_factory = KPL::shared_ptr<KPL::IKPLClassFactory>(factory);
    // Only saves early regrowth of the index; a store may hold more than 256 records.
    f->m_index.reserve(256);
    return f;
}

CIJPFixedFile::~CIJPFixedFile() = default;

// A chunk's start is the count of bytes committed before it, leaving out unused tails: after 1000
// committed bytes the next chunk starts at 1000 however much room the old one had. Chunks are held
// by pointer, so growing the list does not move records already handed out.
CIJPFixedFile::Chunk& CIJPFixedFile::newChunk() {
    auto chunk = std::make_unique<Chunk>();
    chunk->start = m_bytes;
    chunk->size = kChunkSize;
    chunk->free = kChunkSize;
    chunk->data = std::make_unique<uint8_t[]>(kChunkSize);
    m_chunks.push_back(std::move(chunk));
    m_current = m_chunks.back().get();
    return *m_current;
}

// Hands out room for one record, which the caller fills and then commits. Nothing is stored until
// then, and a second reserve before the commit replaces the first.
uint8_t* CIJPFixedFile::reserve(uint32_t length) {
    if (length > kChunkSize) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // A record is never split: one that does not fit starts a chunk of its own.
    if (!m_current || m_current->free < length) newChunk();
    m_reserved = m_current->data.get() + (m_current->size - m_current->free);
    m_reservedLength = length;
    return m_reserved;
}

// The record must carry its length in host order, equal to the length reserved, before this call.
// The null test matters because m_reserved is null after a commit.
void CIJPFixedFile::commit(const uint8_t* record) {
    if (!record || record != m_reserved) raiseIJPError("Record being commited was not allocated", kPlace, __LINE__);
    const uint32_t length = ijpRecordLength(record);
    if (length != m_reservedLength)
        raiseIJPError("Record being commited not the same size as the one allocated", kPlace, __LINE__);
    if (!m_current || m_reservedLength > m_current->free)
        raiseIJPError("Record being commited is too large", kPlace, __LINE__);
    m_index.push_back(m_nextOffset);
    ++m_count;
    // Writing leaves the cursor at the end, so a reader must seek before next returns anything.
    m_cursor = m_count;
    m_nextOffset += length;
    m_current->free -= length;
    m_bytes += length;
    // Makes a second commit of the same record fail.
    m_reserved = nullptr;
    m_reservedLength = 0;
}

// Returns the record at the cursor and moves on, or null after the last. The pointer refers to the
// store's own memory, not to a copy.
const uint8_t* CIJPFixedFile::next() {
    if (m_cursor >= m_count) return nullptr;
    const uint64_t offset = m_index[m_cursor];
    // The chunk holding the offset: the last one starting at or before it.
    auto it = std::upper_bound(m_chunks.begin(), m_chunks.end(), offset,
                               [](uint64_t o, const std::unique_ptr<Chunk>& c) { return o < c->start; });
    if (it == m_chunks.begin()) raiseIJPError(kInvalidLength, kPlace, __LINE__);
    // With chunks starting at 0 and 1000, offset 1200 lies 200 bytes into the second; offset 1000
    // also picks the second.
    const Chunk& chunk = **(it - 1);
    // The header must lie inside the chunk before its length can be read; the full length is
    // checked after that.
    if (offset - chunk.start + 4 > chunk.size) raiseIJPError(kInvalidLength, kPlace, __LINE__);
    const uint8_t* record = chunk.data.get() + (offset - chunk.start);
    const uint16_t length = ijpRecordLength(record);
    if (length < 4 || length > kIJPMaxRecordLength || offset - chunk.start + length > chunk.size)
        raiseIJPError(kInvalidLength, kPlace, __LINE__);
    // Advanced only after the checks, so an error leaves the cursor on the record that caused it.
    ++m_cursor;
    return record;
}

// Index 0 is accepted on an empty store so that rewinding works there too. The index equal to the
// count is refused: the end is reached only by reading or committing.
void CIJPFixedFile::seek(int32_t index) {
    if (m_count == 0 && index == 0) return;
    if (index < 0 || uint32_t(index) >= m_count) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    m_cursor = uint32_t(index);
}

}  // namespace TulnOrvo
