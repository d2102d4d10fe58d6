// The metadata serializer: PDF dictionaries of a document (its form
// dictionary, its annotations) written as Field trees into the maker's
// annotations part. Library kplxpsmetadata, over the PDF objects.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "kplgeometry.h"
#include "pvalue.h"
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
    // The references whose targets are being written, innermost last.
    class CNestedReferences : public std::vector<shared_ptr<TulnOrvo::IPDFReference>> {
    public:
        virtual ~CNestedReferences() = default;
    };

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
    CNestedReferences m_nested;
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


class IDOMAnnotation;
class IDOMPathFigure;
class IFileSpecAsEmbeddedData;

// The page serializer that writes annotation canvases (flag 0x8) into the
// maker's annotations part instead of the page: an Annotation element per
// annotation with its Fields (the PDF dictionary, coordinates mapped into
// the page) and its appearance states as FixedPage markup. Sounds and
// embedded files of annotations become parts of their own.
// Errors: place "common\\support\\serialize"; 99 with a message, 2 for an
// annotation without storage or reference.
class CXPSDOMNodeAndAnnotationSerializer : public CXPSDOMNodeSerializer {
public:
    CXPSDOMNodeAndAnnotationSerializer(const shared_ptr<IOutputStream>& output, ISerializeCallBack* callback,
                                       const shared_ptr<ISession>& root, int32_t pageNumber);
    ~CXPSDOMNodeAndAnnotationSerializer() override;

    void serializeNode(const shared_ptr<IDOMNode>& node, uint32_t flags) override;
    void serializeAnnotationCanvas(const shared_ptr<IDOMNode>& canvas, const PValue& value, uint32_t flags);
    void serializeAnnotation(const shared_ptr<IDOMAnnotation>& annotation);
    void serializeAppearanceState(const shared_ptr<IDOMAnnotation>& annotation, const shared_ptr<IDOMNode>& group,
                                  int32_t index, uint32_t flags);
    bool getAnnotationTypeAsKPLSysString(const shared_ptr<IDOMAnnotation>& annotation, KPLSysString& out);

    void serializeAnnotationObject(const shared_ptr<IDOMAnnotation>& annotation, const char* prefix,
                                   const KPLSysString& extraKey);
    void writeRealField(const char* name, double value);
    void writePointsField(const char* name, const std::vector<double>& values, const CTransformMatrix<double>& m,
                          const RectTmpl<double>& box);
    void writeInkListField(const shared_ptr<IDOMPathFigure>& figure, const CTransformMatrix<double>& m,
                           const RectTmpl<double>& box);
    void serializeSoundResource(const shared_ptr<IDOMAnnotation>& sound);
    void serializeEmbeddedFile(const shared_ptr<IFileSpecAsEmbeddedData>& file,
                               const shared_ptr<IDOMAnnotation>& annotation);
    static shared_ptr<TulnOrvo::IPDFReference> getAnnotationReference(const shared_ptr<IDOMAnnotation>& annotation);

    const KPLSysString& annotationTag() const { return m_annotationTag; }
    // The tag of a UUID's 16 bytes.
    static KPLSysString formatAnnotationTag(const unsigned char bytes[16]);

protected:
    void writeAnnotationIndent();
    void writeNumberList(const double* values, uint32_t count);
    void writeAnnotation(std::string_view text);

private:
    // The annotation's PDF dictionary (or stream); null without one.
    shared_ptr<TulnOrvo::IPDFDictionary> annotationDictionary(const shared_ptr<IDOMAnnotation>& annotation);
    // Records the part holding the data of the dictionary's stream under key.
    void recordStreamPart(const shared_ptr<IDOMAnnotation>& annotation, const char* key, bool throughFile,
                          const KPLSysString& part);
    // Records the part holding the data of the embedded-file dictionary named
    // fileName below the annotation's dictionary.
    void recordNamedStreamPart(const shared_ptr<IDOMAnnotation>& annotation, const KPLSysString& fileName,
                               const KPLSysString& part);

    const char* m_annotationPrefix = "wbav1";
    shared_ptr<IOutputStream> m_annotationStream;
    int32_t m_annotationIndentLevel = 0;
    int32_t m_lastAnnotationId = -1;
    KPLSysString m_annotationTag;
    CMetadataSerializer::StreamParts m_streamParts;
    // Keeps the stream objects keyed in m_streamParts alive.
    std::vector<shared_ptr<TulnOrvo::IPDFObject>> m_streamHeld;
};

}  // namespace KPL
