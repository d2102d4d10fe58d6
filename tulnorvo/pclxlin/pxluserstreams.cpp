// The user-defined streams of a PCL XL session: BeginStream stores the bytes
// of its ReadStream blocks in a temporary object under the stream's name,
// ExecStream pushes a reader over them onto the execution stack the operator
// loop reads from, RemoveStream forgets them.
#include "kplerror.h"
#include "kpltempstore.h"
#include "pxlparser.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pclxlin\\pxluserstreams";

enum : uint32_t { kStreamName = 0x8B, kStreamDataLength = 0x8C };
enum : uint32_t { kReadStream = 0x5C, kEndStream = 0x5D };

}  // namespace

#define PXL_RAISE(stream, text) (stream).raise((text), __LINE__)

void CPxlParser::opBeginStream(CPxlStream& stream) {
    const KPL::KPLString name = m_attributes.getWideStringAttribute(stream, kStreamName);
    checkUnused("BeginStream", stream);

    KPL::shared_ptr<KPL::IKPLTempStore> store = m_root->getTempStore();
    if (!store) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    KPL::shared_ptr<KPL::IKPLTempStoreObject> temp = store->createTempObject();
    if (!temp) KPL_THROW(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace);
    KPL::shared_ptr<KPL::IRAOutputStream> writer = temp->createWriter();
    if (!writer || !writer->tryOpen()) PXL_RAISE(stream, "BeginStream: Error opening temporary stream");

    int64_t stored = 0;
    uint32_t tag = 0;
    for (;;) {
        m_attributes.clearAttributes(stream);
        tag = m_attributes.readOperator(stream);
        if (tag != kReadStream) break;
        const uint64_t declared = m_attributes.getUIntAttribute(stream, kStreamDataLength);
        const uint32_t length = stream.readDataLength();
        // A block declared empty is passed over whole.
        uint64_t left = declared == 0 ? length : declared;
        if (declared != 0 && declared < length) PXL_RAISE(stream, "BeginStream: ExtraData");
        if (declared > length) PXL_RAISE(stream, "BeginStream: IllegalDataLength");
        uint8_t buffer[1024];
        while (left > 0) {
            const int32_t want = left < sizeof buffer ? int32_t(left) : int32_t(sizeof buffer);
            // The declared length is checked against the block, not the bytes left.
            if (stream.read(buffer, want) != want) PXL_RAISE(stream, "Unexpected EOF");
            if (declared != 0) {
                if (!writer->completeWrite(buffer, uint32_t(want)))
                    PXL_RAISE(stream, "BeginStream: error writing to temporary stream");
                stored += want;
            }
            left -= uint64_t(want);
        }
    }
    if (tag != kEndStream) PXL_RAISE(stream, "BeginStream: IllegalOperatorSequence");
    writer->close();

    KPL::shared_ptr<KPL::IRAInputStream> data = temp->createReader();
    if (!data) KPL_THROW(KPL::KPL_ERR_IO, kPlace);
    KPL::shared_ptr<CPxlUserStream> record = KPL::makeObject<CPxlUserStream>();
    record->name = name;
    record->storage = temp;
    record->storedData = data;
    record->storedLength = stored;
    // A running stream of this name keeps its record on the execution stack.
    m_streams[name] = record;
}

void CPxlParser::opExecStream(CPxlStream& stream) {
    const KPL::KPLString name = m_attributes.getWideStringAttribute(stream, kStreamName);
    auto it = m_streams.find(name);
    if (it == m_streams.end()) return;
    KPL::shared_ptr<CPxlUserStream> record = it->second;
    if (record->executing) PXL_RAISE(stream, "ExecStream: Cannot reinvoke stream that is already being executed");

    // Nothing stored: the header is missing as at the end of any stream.
    if (record->storedLength <= 0) PXL_RAISE(stream, "Unexpected EOF");
    // A view of its own, so that every run starts at the first byte.
    KPL::shared_ptr<KPL::IRAInputStream> view = KPL::IRAInputStream::createShared(m_root.get(), record->storedData);
    if (!view) KPL_THROW(KPL::KPL_ERR_IO, kPlace);
    if (!view->isOpen()) view->open();
    KPL::shared_ptr<CPxlStream> reader = KPL::makeObject<CPxlStream>();
    reader->openSubfile(m_root, view, true, 0, record->storedLength, 0);
    // The flag is set once the header has been read: a stream whose header
    // fails stays runnable, as it was before.
    const CPxlStreamHeader header = readPxlStreamHeader(*reader);
    reader->setByteOrder(header.littleEndian);
    record->executing = true;
    record->reader = reader;
    record->nested = true;
    m_execStack.push_back(record);
}

void CPxlParser::opRemoveStream(CPxlStream& stream) {
    const KPL::KPLString name = m_attributes.getWideStringAttribute(stream, kStreamName);
    auto it = m_streams.find(name);
    if (it == m_streams.end()) return;
    if (it->second->executing) PXL_RAISE(stream, "ExecStream: Cannot remove stream that is being executed");
    m_streams.erase(it);
}

}  // namespace TulnOrvo
