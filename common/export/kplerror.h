// The SDK error: the one error type the SDK throws, its code table and the
// process-wide warning callback.
//
// Every SDK failure is thrown as a KPL::CKPLError (by value) and caught as
// const KPL::IKPLError&. Code 1 is the panic code: code that turns errors into
// a false or empty result must let it pass (see KPL::isPanic).
#pragma once

#include <cstdint>
#include <string>

#include "kplstring.h"

namespace KPL {

// Error codes used across the SDK. The full table of texts is in the error module.
enum EKPLErrorCode : int {
    KPL_ERR_PANIC = 1,
    KPL_ERR_UNDEFINED = 2,
    KPL_ERR_FILE_NOT_FOUND = 4,
    KPL_ERR_OUT_OF_MEMORY = 6,
    KPL_ERR_READ = 7,
    KPL_ERR_WRITE = 10,
    KPL_ERR_IO = 11,
    KPL_ERR_JOB_ABORTED = 15,
    KPL_ERR_BAD_ARGUMENTS = 16,
    KPL_ERR_VECTOR_ACCESS = 17,
    KPL_ERR_INVALID_UNICODE = 19,
    KPL_ERR_GENERAL = 99,
    KPL_ERR_UNSUPPORTED = 100,
    KPL_ERR_OUT_OF_BOUNDS = 103,
    KPL_ERR_CONFIGURATION = 110,
    KPL_ERR_PDF_OBJECT_NOT_FOUND = 127,
    KPL_ERR_INVALID_PDF_OBJECT = 128,
    KPL_ERR_PDF_OBJECT_TYPE = 129,
    KPL_ERR_VULKAN_LOADER = 133,
    KPL_ERR_NO_VULKAN_DEVICE = 134,
    KPL_ERR_BAD_BRUSH = 503,
    KPL_ERR_DOM_CREATE = 504,
    KPL_ERR_NO_COLORANT_NAME = 514,
    KPL_ERR_DEFLATE = 1014,
    KPL_ERR_BAD_COLOR_SPACE = 2500,
    KPL_ERR_COLOR_CONVERSION = 2501,
};

class IKPLError {
public:
    virtual ~IKPLError() = default;
    virtual int getErrorCode() const noexcept = 0;
    // Narrow text: "KPL error " with the place and the code.
    virtual const char* what() const noexcept = 0;
    // The code's template with %1..%6 filled by parameters 0..5.
    virtual KPLString getDescription() const = 0;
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
    const char* getPlace() const noexcept override { return m_place; }
    int getLine() const noexcept override { return m_line; }
    KPLString getParameter(int index) const override;

    // Parameter setters; an index outside 0..5 is ignored.
    CKPLError& setParameter(int index, std::u16string_view text);
    CKPLError& setParameterUTF8(int index, std::string_view utf8);
    CKPLError& setParameterInt(int index, int32_t value);
    CKPLError& setParameterInt64(int index, int64_t value);

private:
    int m_code;
    const char* m_place;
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
