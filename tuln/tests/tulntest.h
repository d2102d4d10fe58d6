// Helpers of the bridge tests: a class factory with the stream and DOM
// classes and a session over it, memory streams, and environment settings
// that are undone at the end of a test.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kplerror.h"
#include "kplobject.h"
#include "kplsession.h"
#include "kplstream.h"
#include "progressmonitor.h"
#include "testbytes.h"

namespace KPL::test {

class BridgeTest : public ::testing::Test {
protected:
    BridgeTest();
    IKPLClassFactory* f() const { return m_factory.get(); }
    const shared_ptr<ISession>& session() const { return m_session; }
    shared_ptr<IInputStream> memoryStream(const std::string& bytes) const;
    // Every byte a stream delivers from its start.
    static std::string readAll(const shared_ptr<IInputStream>& stream);

private:
    shared_ptr<IKPLClassFactory> m_factory;
    shared_ptr<ISession> m_session;
};

// Sets (or, with null, unsets) a variable until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    bool m_had = false;
    std::string m_old;
};

// The code of the SDK error f raises (0 when none).
template <class F>
int errorCodeOf(F&& f, std::string* description = nullptr) {
    try {
        f();
    } catch (const IKPLError& e) {
        // The filled template, then the first parameter (which a template without %1 leaves out).
        if (description)
            *description = std::string(toUTF8SysString(e.getDescription())) + "\n" +
                           std::string(toUTF8SysString(e.getParameter(0)));
        return e.getErrorCode();
    }
    return 0;
}

// An abort object whose answer the test sets.
class CTestAbort : public TulnOrvo::IAbort {
public:
    bool isAborted() override { return aborted; }
    bool aborted = false;
};

// A monitor over an abort object.
class CTestMonitor : public TulnOrvo::IProgressMonitor {
public:
    explicit CTestMonitor(shared_ptr<TulnOrvo::IAbort> abort) : m_abort(std::move(abort)) {}
    shared_ptr<TulnOrvo::IProgressTick> getProgressTick() const override { return {}; }
    shared_ptr<TulnOrvo::IAbort> getAbort() const override { return m_abort; }

private:
    shared_ptr<TulnOrvo::IAbort> m_abort;
};

}  // namespace KPL::test
