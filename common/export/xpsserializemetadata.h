// The metadata serializer: PDF dictionaries of a document (its form
// dictionary, its annotations) written as Field trees into the maker's
// annotations part. Library kplxpsmetadata, over the PDF objects.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "xpsserialize.h"

namespace KPL {

class CPDFMetadataStorage;

}  // namespace KPL

namespace TulnOrvo {
class IPDFObject;
class IPDFDictionary;
class IPDFReference;
}  // namespace TulnOrvo

namespace KPL {

// PDF dictionaries (a document's form dictionary, annotation dictionaries) as
// trees of Field elements of the maker's annotation namespace.
class CMetadataSerializer {
public:
    // At most this many Field elements per call; more fails the call.
    static constexpr uint32_t kMaxFields = 1u << 20;

    struct CSkipEntry {
        const char* name;
        int32_t level;  // -1: every level
        uint8_t keepIfAnnotation;
    };
    // Package parts already holding a stream's data, by the stream object.
    using StreamParts = std::map<const TulnOrvo::IPDFObject*, KPLSysString>;

    CMetadataSerializer(IKPLClassFactory* factory, ISerializeCallBack* callback, CPDFMetadataStorage* storage,
                        const CSkipEntry* skipTable, uint16_t skipCount, const StreamParts& streamParts,
                        uint16_t depth, const shared_ptr<IOutputStream>& stream, const char* prefix);
    virtual ~CMetadataSerializer();

    bool serializeMetadataDictionary(const shared_ptr<TulnOrvo::IPDFObject>& object);
    bool serializeDict(const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary, int32_t level);
    bool serializeSimpleTag(const KPLSysString& name, const shared_ptr<TulnOrvo::IPDFObject>& value);
    bool serializeComplexTag(const KPLSysString& name, const shared_ptr<TulnOrvo::IPDFObject>& value, int32_t level);

    static bool isAnnotation(const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary);
    static bool isOfType(const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary, std::string_view type);
    static bool isXMLSafe(std::string_view text, bool attributeMode);
    static KPLSysString makeAnnotationName(const shared_ptr<TulnOrvo::IPDFObject>& object);

private:
    enum class EResolved { ok, skip, fail };
    EResolved resolveEntry(std::string_view key, shared_ptr<TulnOrvo::IPDFObject>& value);
    bool isSimpleValue(const shared_ptr<TulnOrvo::IPDFObject>& value);
    static bool getStringOrNameText(const shared_ptr<TulnOrvo::IPDFObject>& value, KPLSysString& text);
    bool onNestedStack(const TulnOrvo::IPDFReference& reference) const;
    bool writeStreamData(const shared_ptr<TulnOrvo::IPDFObject>& value);
    void writeIndent();
    bool write(std::string_view text);

    const char* m_prefix;
    int32_t m_depth;
    shared_ptr<IOutputStream> m_stream;
    const CSkipEntry* m_skipTable;
    uint16_t m_skipCount;
    StreamParts m_streamParts;
    CPDFMetadataStorage* m_storage;
    IKPLClassFactory* m_factory;
    ISerializeCallBack* m_callback;
    // The references whose targets are being written.
    std::vector<shared_ptr<TulnOrvo::IPDFReference>> m_nested;
    uint32_t m_nesting = 0;
    // Shared objects are written once per use: a document whose objects each
    // refer twice to the next would write exponentially many elements.
    uint32_t m_fields = 0;
};

// Writes the object's entries as Field elements; error 99 "Failed to
// serialize Metadata dictionary" when an argument is missing or a value fails.
void serializeMetadata(IKPLClassFactory* factory, ISerializeCallBack* callback, CPDFMetadataStorage* storage,
                       const shared_ptr<TulnOrvo::IPDFObject>& object,
                       const CMetadataSerializer::CSkipEntry* skipTable, uint16_t skipCount,
                       const CMetadataSerializer::StreamParts& streamParts, uint16_t depth,
                       const shared_ptr<IOutputStream>& stream, const char* prefix);

}  // namespace KPL
