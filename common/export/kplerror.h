// The SDK error: the one error type the SDK throws, its code table and the
// process-wide warning callback.
//
// Every SDK failure is thrown as a KPL::CKPLError (by value) and caught as
// const KPL::IKPLError&. Code 1 is the panic code: code that turns errors into
// a false or empty result must let it pass (see KPL::isPanic).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kplstring.h"

namespace KPL {

// The SDK's error codes: every code of the table, by name. Code that raises or
// tests an error uses these names; the texts are in the error module.
enum EKPLErrorCode : int {
    KPL_ERR_PANIC = 1,
    KPL_ERR_UNDEFINED = 2,
    KPL_ERR_FILE_NOT_FOUND = 4,
    KPL_ERR_CORRUPT_PNG = 5,
    KPL_ERR_OUT_OF_MEMORY = 6,
    KPL_ERR_READ = 7,
    KPL_ERR_WRITE = 10,
    KPL_ERR_IO = 11,
    KPL_ERR_COMPRESSION = 12,
    KPL_ERR_FONT_EMBEDDING = 14,
    KPL_ERR_JOB_ABORTED = 15,
    KPL_ERR_BAD_ARGUMENTS = 16,
    KPL_ERR_VECTOR_ACCESS = 17,
    KPL_ERR_FONT_MAP = 18,
    KPL_ERR_INVALID_UNICODE = 19,
    KPL_ERR_PAGE_TOO_LARGE = 20,
    KPL_ERR_GENERAL = 99,
    KPL_ERR_UNSUPPORTED = 100,
    KPL_ERR_PAGE_REVERT = 101,
    KPL_ERR_TARGET_NOT_FOUND = 102,
    KPL_ERR_OUT_OF_BOUNDS = 103,
    KPL_ERR_PAGE_NOT_FOUND = 104,
    KPL_ERR_DOCUMENT_NOT_FOUND = 105,
    KPL_ERR_DUPLICATE_FIELD_NAME = 106,
    KPL_ERR_FIELD_NOT_FOUND = 107,
    KPL_ERR_DUPLICATE_WIDGET = 108,
    KPL_ERR_WIDGET_NOT_FOUND = 109,
    KPL_ERR_CONFIGURATION = 110,
    KPL_ERR_APPEARANCE_NOT_FOUND = 111,
    KPL_ERR_ANNOTATION_NOT_FOUND = 112,
    KPL_ERR_INVALID_ANNOTATION = 113,
    KPL_ERR_SECURITY_PERMISSIONS = 114,
    KPL_ERR_FONT_NOT_FOUND = 115,
    KPL_ERR_NOT_YET_AVAILABLE = 117,
    KPL_ERR_DIRECTORY_NOT_FOUND = 118,
    KPL_ERR_BAD_TOUNICODE_CMAP = 120,
    KPL_ERR_OPTIONAL_CONTENT_GROUP_NOT_FOUND = 121,
    KPL_ERR_INVALID_OPTIONAL_CONTENT = 122,
    KPL_ERR_PCLXL = 123,
    KPL_ERR_PCL5 = 124,
    KPL_ERR_PJL = 125,
    KPL_ERR_SYMBOL_SET_NOT_FOUND = 126,
    KPL_ERR_PDF_OBJECT_NOT_FOUND = 127,
    KPL_ERR_INVALID_PDF_OBJECT = 128,
    KPL_ERR_PDF_OBJECT_TYPE = 129,
    KPL_ERR_IJPDS = 130,
    KPL_ERR_FILE_OPEN_FOR_INPUT = 131,
    KPL_ERR_TRUETYPE_INSTRUCTIONS = 132,
    KPL_ERR_VULKAN_LOADER = 133,
    KPL_ERR_NO_VULKAN_DEVICE = 134,
    KPL_ERR_DOM_PAGE_SIZE = 501,  // no text in the table
    KPL_ERR_DOM_NULL_NODE = 502,  // no text in the table
    KPL_ERR_BAD_BRUSH = 503,
    KPL_ERR_DOM_CREATE = 504,
    KPL_ERR_INVALID_DOMID = 505,
    KPL_ERR_INVALID_TYPE3_GLYPH = 506,
    KPL_ERR_TYPE3_GLYPH_NOT_FOUND = 507,
    KPL_ERR_INVALID_GLYPHS = 508,
    KPL_ERR_NODE_EDIT = 510,
    KPL_ERR_BAD_FONT = 511,
    KPL_ERR_BAD_PATH_GEOMETRY = 512,
    KPL_ERR_IMMUTABLE_GEOMETRY = 513,
    KPL_ERR_NO_COLOR_NAME = 514,
    KPL_ERR_INVALID_ZIP = 1001,
    KPL_ERR_PART_CONTENT_TYPE = 1002,
    KPL_ERR_PART_PROCESSING = 1003,
    KPL_ERR_DTD_CONTENT = 1006,
    KPL_ERR_INVALID_ATTRIBUTE = 1008,
    KPL_ERR_INVALID_URI = 1013,
    KPL_ERR_DEFLATE = 1014,
    KPL_ERR_UNKNOWN_NAMESPACE = 1018,
    KPL_ERR_XML_PARSER = 1019,
    KPL_ERR_XML_MISSING_CHILD = 1020,
    KPL_ERR_XML_REPEATED_CHILD = 1021,
    KPL_ERR_XML_INVALID_CHILD = 1022,
    KPL_ERR_XML_UNDEFINED_PREFIX = 1024,
    KPL_ERR_XML_UNPREFIXED_ATTRIBUTE = 1025,
    KPL_ERR_XML_BROKEN_SEQUENCE = 1026,
    KPL_ERR_INVALID_IMAGE = 1028,
    KPL_ERR_MISSING_XPS_PART = 1030,
    KPL_ERR_PRESERVE_NOT_IGNORABLE = 1038,
    KPL_ERR_PROCESS_CONTENT_NOT_IGNORABLE = 1042,
    KPL_ERR_DUPLICATE_URI = 1043,
    KPL_ERR_INTERNAL_RIP = 2000,
    KPL_ERR_PDF_OPEN = 2300,
    KPL_ERR_PDF_ENCRYPTED = 2301,
    KPL_ERR_FONT_PROCESSING = 2402,
    KPL_ERR_PDFA_INCOMPATIBLE = 2403,
    KPL_ERR_PDFX_INCOMPATIBLE = 2404,
    KPL_ERR_BAD_COLOR_SPACE = 2500,
    KPL_ERR_COLOR_CONVERSION = 2501,
    KPL_ERR_ENCODER_PARAMETER = 2600,
    KPL_ERR_ENCODER_RANGE = 2601,
    KPL_ERR_IMAGE_DECODE = 2602,
    KPL_ERR_IMAGE_ENCODE = 2603,
    KPL_ERR_ZIP_WRITE_ONLY = 2700,
    KPL_ERR_ZIP_ENTRY_NOT_FOUND = 2701,
};

class IKPLError {
public:
    virtual ~IKPLError() = default;
    virtual int getErrorCode() const noexcept = 0;
    // Narrow text: "KPL error " with the place and the code. Shown places
    // separate their parts with '/' (getPlace keeps them as given).
    virtual const char* what() const noexcept = 0;
    // The code's template with %1..%6 filled by parameters 0..5.
    virtual KPLString getDescription() const = 0;
    // The text shown to users: the place and line where the error was raised,
    // then the given template with the parameters filled in:
    // "dom/domnode(77): An error was encountered while manipulating a node: ...".
    virtual KPLString getErrorDescription(std::u16string_view messageTemplate) const = 0;
    // The same with the code's own template (getKPLErrorMsg).
    KPLString getErrorDescription() const;
    // The source path where the error was raised; owned by the error.
    virtual const char* getPlace() const noexcept = 0;
    virtual int getLine() const noexcept = 0;
    virtual KPLString getParameter(int index) const = 0;
};

class CKPLError : public IKPLError {
public:
    static constexpr int kMaxParameters = 6;

    CKPLError(int code, const char* place, int line);
    CKPLError(const CKPLError&) = default;
    CKPLError& operator=(const CKPLError&) = default;
    ~CKPLError() override = default;

    int getErrorCode() const noexcept override { return m_code; }
    const char* what() const noexcept override { return m_what.c_str(); }
    KPLString getDescription() const override;
    using IKPLError::getErrorDescription;
    KPLString getErrorDescription(std::u16string_view messageTemplate) const override;
    const char* getPlace() const noexcept override { return m_place.c_str(); }
    int getLine() const noexcept override { return m_line; }
    KPLString getParameter(int index) const override;

    // Parameter setters; an index outside 0..5 is ignored.
    CKPLError& setParameter(int index, std::u16string_view text);
    CKPLError& setParameterUTF8(int index, std::string_view utf8);
    CKPLError& setParameterInt(int index, int32_t value);
    CKPLError& setParameterInt64(int index, int64_t value);

private:
    int m_code;
    std::string m_place;
    int m_line;
    std::string m_what;
    KPLString m_parameters[kMaxParameters];
};

// The code's message template (empty when the code has none).
KPLString getKPLErrorMsg(int code);
// Fills %1..%6 of a template with the given parameters (missing ones are empty).
KPLString fillKPLErrorTemplate(std::u16string_view tmpl, const KPLString* parameters, int count);

inline bool isPanic(const IKPLError& e) noexcept { return e.getErrorCode() == KPL_ERR_PANIC; }

// Raise helpers. The place is a source path without extension, such as "dom\\domnode".
[[noreturn]] void throwKPLError(int code);
[[noreturn]] void throwKPLError(int code, const char* place, int line);
[[noreturn]] void throwKPLErrorWithMessage(int code, std::u16string_view message);
[[noreturn]] void throwKPLErrorWithMessage(int code, const char* place, int line, std::string_view utf8Message);
[[noreturn]] void throwVectorAccessError();
[[noreturn]] void throwOutOfMemory();

// --- Warnings ---------------------------------------------------------------
// The process-wide warning callback: (user value, function name, message) -> result.
using KPLWarningCallback = int (*)(void* user, const char* function, const char* message);
void setWarningCallback(KPLWarningCallback callback, void* user);
// Hands the pair to the callback when one is installed and both texts are set;
// returns the callback's result, else 0. Never throws.
int reportWarningMessage(const char* function, const char* message) noexcept;
// printf-style form: at most 1023 characters are formatted.
void reportWarning(const char* function, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

}  // namespace KPL

// Raises an SDK error with the current line; place is the source path without extension.
#define KPL_THROW(code, place) ::KPL::throwKPLError((code), (place), __LINE__)
