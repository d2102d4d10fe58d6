// What the Vulkan layer's tests share: one loader, instance and device per
// test binary (made on first use, destroyed after the last test), function
// hooks that count or replace calls through the renderer's function tables,
// and error helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kplerror.h"
#include "vulkanif.h"

namespace VornTest {

struct CTestGpu {
    TulnOrvo::CVulkanLoader loader;
    TulnOrvo::CVulkanInstance instance;
    TulnOrvo::CVulkanDevice device;
};

// The shared GPU; a failure to make it fails the calling test.
CTestGpu& gpu();
inline TulnOrvo::CVulkanDevice& device() { return gpu().device; }

// The error's code and parameter 0 (UTF-8) from running f; code 0 when nothing was raised.
struct CCaught {
    int code = 0;
    std::string parameter;
    std::string description;
};
template <class F>
CCaught catchError(F&& f) {
    CCaught c;
    try {
        f();
    } catch (const KPL::IKPLError& e) {
        c.code = e.getErrorCode();
        c.parameter = KPL::toUTF8SysString(e.getParameter(0)).c_str();
        c.description = KPL::toUTF8SysString(e.getDescription()).c_str();
    }
    return c;
}

// Sets or unsets an environment variable for a scope, restoring it afterwards.
class CScopedEnv {
public:
    CScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~CScopedEnv() {
        if (m_old)
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    CScopedEnv(const CScopedEnv&) = delete;
    CScopedEnv& operator=(const CScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// A shim for one function-pointer field of a record (the device's table, an
// instance record): counts calls and runs `handler` in place of the real
// function when one is set. One shim per field, so hooks of one field do not nest.
template <auto Field>
struct Shim;
template <class C, class R, class... A, R (*C::*F)(A...)>
struct Shim<F> {
    static inline R (*real)(A...) = nullptr;
    static inline int calls = 0;
    static inline std::function<R(A...)> handler;
    static R call(A... a) {
        ++calls;
        if (handler) return handler(a...);
        return real(a...);
    }
};

// Installs the shim of Field in a record for the hook's lifetime.
template <auto Field, class C>
class CHook {
public:
    using S = Shim<Field>;
    explicit CHook(C& record) : m_record(record), m_saved(record.*Field) {
        S::real = m_saved;
        S::calls = 0;
        S::handler = nullptr;
        record.*Field = &S::call;
    }
    ~CHook() {
        m_record.*Field = m_saved;
        S::handler = nullptr;
    }
    CHook(const CHook&) = delete;
    CHook& operator=(const CHook&) = delete;

    int calls() const { return S::calls; }
    // Runs h in place of the real function (which h may call through real()).
    template <class H>
    void handle(H&& h) {
        S::handler = std::forward<H>(h);
    }
    static auto real() { return S::real; }

private:
    C& m_record;
    std::remove_reference_t<decltype(std::declval<C&>().*Field)> m_saved;
};

template <auto Field>
using DeviceHook = CHook<Field, TulnOrvo::CVulkanDeviceFunctions>;
template <auto Field>
using InstanceHook = CHook<Field, TulnOrvo::CVulkanInstance>;

// A command buffer of its own pool on the shared device, begun at construction.
class CTestCommands {
public:
    CTestCommands();
    ~CTestCommands();
    CTestCommands(const CTestCommands&) = delete;
    CTestCommands& operator=(const CTestCommands&) = delete;

    VkCommandBuffer get() const { return m_commandBuffer; }
    // Ends, submits and waits; then frees the staging buffers and begins again.
    void run();
    // Records the upload of tightly packed bytes into an image made as a
    // transfer destination, leaving it in GENERAL.
    void upload(const TulnOrvo::CVulkanImage& image, const std::vector<unsigned char>& bytes);

private:
    VkCommandPool m_pool = VK_NULL_HANDLE;
    VkCommandBuffer m_commandBuffer = VK_NULL_HANDLE;
    std::vector<TulnOrvo::CVulkanBuffer> m_staging;
};

// Copies images (in GENERAL, made as transfer sources) into host-readable
// images and returns their pixels tightly packed.
std::vector<std::vector<unsigned char>> readBack(std::span<const TulnOrvo::CVulkanImage> images);
// The same in two steps: recording the copies (and the barrier that makes them
// visible to the host) into a command buffer, and, once it has run, taking the
// pixels of the host-readable images, which are destroyed.
std::vector<TulnOrvo::CVulkanImage> recordReadBack(VkCommandBuffer commandBuffer,
                                                   std::span<const TulnOrvo::CVulkanImage> images,
                                                   bool barrierFirst);
std::vector<std::vector<unsigned char>> takePixels(std::vector<TulnOrvo::CVulkanImage>& host);

// Deterministic test bytes.
std::vector<unsigned char> patternBytes(size_t count, uint32_t seed);

// Bytes per pixel of the four formats the renderer draws into.
uint32_t bytesPerPixel(VkFormat format);

// Those four formats, and their names for parameterised tests.
inline const std::vector<VkFormat> kRendererFormats = {VK_FORMAT_R8_UNORM, VK_FORMAT_R16_UNORM,
                                                       VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R16G16B16A16_UNORM};
std::string formatName(const testing::TestParamInfo<VkFormat>& info);

}  // namespace VornTest
