// The host operators of a distill job: comments the caller asked for reach
// its comment callback ("OrvoBeginCommentDict", "OrvoGetComment",
// "OrvoEndCommentDict"), and the PostScript side asks whether a page is
// wanted and whether the rest of the job may be skipped ("OrvoIsPageWanted",
// "OrvoSkipRestOfJob", against the job record's page range).
#pragma once

#include <map>
#include <vector>

#include "kplrcobject.h"
#include "kplstring.h"
#include "vmcontext.h"

namespace DeziRoze {

// The caller's side: the comment keys it wants (each with its leading
// character, "%%Title" for instance) and the text of each such comment.
// Either may throw an SDK error.
class IDistCommentCallback : public virtual KPL::IRCObject {
public:
    virtual std::vector<KPL::KPLSysString> getCommentKeys() = 0;
    virtual void handleComment(const KPL::KPLSysString& text) = 0;
};

// The values the comment names had in the current dictionary before the
// comment procedures replaced them, and the callback.
class CDistCommentHandler : public virtual KPL::IRCObject {
public:
    explicit CDistCommentHandler(const KPL::shared_ptr<IDistCommentCallback>& callback) : m_callback(callback) {}
    IDistCommentCallback* callback() const { return m_callback.get(); }
    // Interpreter values by name, each with a reference the handler holds.
    std::map<VmValue, VmValue>& saved() { return m_saved; }
    // Drops the saved values (their references go with the context).
    void clear(VmContext* ctx);

private:
    KPL::shared_ptr<IDistCommentCallback> m_callback;
    std::map<VmValue, VmValue> m_saved;
};

bool installCommentOperators(VmContext* ctx, const KPL::shared_ptr<IDistCommentCallback>& callback);
bool installPageSelectionOperators(VmContext* ctx);
bool removeJobOperators(VmContext* ctx);

}  // namespace DeziRoze
