// The byte layer of the PCL XL input: bytes, numbers in the stream's byte
// order, embedded-data lengths, push-back, skips and sub-streams over the job
// already read. Three modes: plain (over a pushback input), copy (as plain,
// every byte consumed also written to a temporary copy, for inputs that
// cannot seek) and subfile (one stretch of a random-access stream, reporting
// positions of the whole job).
#pragma once

#include <cstdint>

#include "kplgeometry.h"
#include "kplrcobject.h"
#include "kplstream.h"
#include "kplstring.h"
#include "kplvector.h"

namespace TulnOrvo {

class ITulnOrvo;

// The stream header: byte order from the binding byte and the header line
// (without its line feed), kept but not interpreted.
struct CPxlStreamHeader {
    bool littleEndian = false;
    KPL::KPLSysString text;
};

class CPxlStream : public virtual KPL::IRCObject {
public:
    CPxlStream() = default;

    void open(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<KPL::IInputPushbackStream>& input,
              bool littleEndian);
    void openWithCopy(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<KPL::IInputPushbackStream>& input,
                      bool littleEndian, const KPL::shared_ptr<KPL::IRAInputStream>& copyReader,
                      const KPL::shared_ptr<KPL::IRAOutputStream>& copyWriter);
    void openSubfile(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<KPL::IRAInputStream>& stream,
                     bool littleEndian, int64_t offset, int64_t length, int64_t base);
    // Unbinds; the copy reader and the shared view stay.
    void close();

    void setByteOrder(bool littleEndian) { m_littleEndian = littleEndian; }
    bool isLittleEndian() const { return m_littleEndian; }
    bool atEnd();
    int64_t getPosition() const;
    KPL::shared_ptr<KPL::IInputPushbackStream> getInputStream() const;

    // Fewer than count only at the end of the input.
    int32_t read(void* buffer, int32_t count);
    uint8_t readUByte();
    uint16_t readUInt16();
    uint32_t readUInt32();
    float readReal32();
    // The length prefix of embedded data (tag 0xFB: one byte, 0xFA: 32 bits).
    uint32_t readDataLength();
    void skip(uint32_t count);
    void unread(const void* buffer, int32_t count);
    void unreadByte(uint8_t byte);
    // A stream over (position, length) of the job, positions as getPosition reports them.
    KPL::shared_ptr<KPL::IInputStream> getSubfile(int64_t position, int64_t length);
    // In plain mode: the same bytes as a random-access stream, in the
    // positions getPosition reports, for getSubfile to read from.
    void setRandomAccessSource(const KPL::shared_ptr<KPL::IRAInputStream>& source) { m_source = source; }

    // Error 123 with the text and this reader's position.
    [[noreturn]] void raise(const char* text, int line) const;

private:
    void checkBound() const;
    void readFixed(uint8_t* bytes, int32_t count);

    KPL::shared_ptr<ITulnOrvo> m_root;
    bool m_littleEndian = false;
    KPL::shared_ptr<KPL::IInputPushbackStream> m_input;
    KPL::shared_ptr<KPL::IRAOutputStream> m_copyWriter;
    KPL::shared_ptr<KPL::IRAInputStream> m_copyReader;
    int64_t m_base = 0;
    KPL::shared_ptr<KPL::IRAInputStream> m_sharedView;
    // The random-access stream below a subfile (or given in plain mode) and
    // the offset in it of position m_base.
    KPL::shared_ptr<KPL::IRAInputStream> m_source, m_sourceView;
    int64_t m_sourceOffset = 0;
};

// Moves a pushback stream over a seekable one to a position of the seekable
// one. The bytes pushed back are read off first, so that none of them is
// read after the move; false when either stream refuses.
bool seekPushbackStream(KPL::IInputPushbackStream& stream, KPL::IRAInputStream& below, int64_t position);

// Reads the stream header: the binding byte (")" low byte first, "(" high
// byte first), one byte passed over, then the text up to the line feed.
CPxlStreamHeader readPxlStreamHeader(CPxlStream& reader);

// Reads the embedded point list after a path operator: its data length, then
// count points of the type (0 ubyte, 1 sbyte, 2 uint16, 3 sint16) in the data
// source's byte order, as read. The count is checked against the length
// before anything is sized to it.
void readPxlEmbeddedPoints(CPxlStream& reader, uint32_t pointType, uint32_t count,
                           KPL::CKPLVector<KPL::PointTmpl<double>, 1>& points, bool dataLowByteFirst,
                           bool dataSourceOpen);

}  // namespace TulnOrvo
