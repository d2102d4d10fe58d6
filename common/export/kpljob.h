// Jobs: work that runs on after the call that started it. The starter polls
// or waits for the end, reads the job's error code and may raise the job's
// own error again; the work asks the job whether it was aborted.
#pragma once

#include <cstdint>

#include "kplrcobject.h"

namespace KPL {

class IKPLError;

class IJob : public virtual IRCObject {
public:
    static constexpr int kRunning = 1;
    static constexpr int kEnded = 0;

    // Waits at most that long: kRunning (1) when the job is still running
    // then, kEnded (0) once it has ended (successfully or not).
    virtual int wait(uint32_t milliseconds) = 0;
    // The code of the job's error, 0 while it runs or when it succeeded.
    virtual int getErrorCode() const = 0;
    // Raises the job's own error again when it failed; nothing otherwise.
    virtual void rethrowError() const = 0;
    // Asks the work to stop; the work polls isAborted.
    virtual void abort() = 0;
    virtual bool isAborted() const = 0;
};

// A job whose state the running work sets: finish() or fail() ends it.
class CKPLJob : public IJob {
public:
    CKPLJob();
    ~CKPLJob() override;
    CKPLJob(const CKPLJob&) = delete;
    CKPLJob& operator=(const CKPLJob&) = delete;

    int wait(uint32_t milliseconds) override;
    int getErrorCode() const override;
    void rethrowError() const override;
    void abort() override;
    bool isAborted() const override;

    // Ends the job; only the first end counts.
    void finish();
    void fail(const IKPLError& error);
    // Ends it with a bare error of the code (2 for a code below 1).
    void fail(int code);
    bool hasEnded() const;

private:
    struct CState;
    CState* m_state;
};

}  // namespace KPL
