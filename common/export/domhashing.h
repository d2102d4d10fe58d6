// Structural hashing of DOM content: a 64-bit key, equal for equal content,
// by which renderers cache what they made for a node. Tags and attribute
// values are fed one item at a time into a running lookup3 state (start it at
// 0); resources contribute their own IDOMHashable hash, content-holding
// brushes their TulnOrvo::IInternalHashable items. Object addresses never
// count, except a form's unique identifier when forms are hashed by identity.
//
// Each function answers false when some part of the subtree cannot be hashed
// (a node kind without a recipe, a resource or brush that cannot hash, a form
// that draws itself, brush content nested too deep); the state is then
// partial and must not be used as a key. Deep trees and long sibling chains
// are walked without recursion.
//
// Errors: place "dom\\domhashing"; 16 for a null node. Errors of the
// attribute getters pass through.
#pragma once

#include <cstdint>

#include "domform.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompath.h"

namespace KPL {

// hashFormContent: forms are hashed by transform, bounds and (deep) content;
// otherwise by their unique identifier alone. deep: children and the forms of
// form instances are hashed too. Adds the node's flag bits 1 to 15 first.
bool hashDOMNode(const shared_ptr<IDOMNode>& node, bool hashFormContent, bool deep, uint64_t* state);

// The recipes of one kind (without the flag items).
bool hashDOMFixedPage(const shared_ptr<IDOMFixedPage>& page, bool hashFormContent, bool deep, uint64_t* state);
bool hashDOMGroup(const shared_ptr<IDOMGroup>& group, bool hashFormContent, bool deep, uint64_t* state);
// Also the recipe of canvases.
bool hashDOMTransparencyGroup(const shared_ptr<IDOMTransparencyGroup>& group, bool hashFormContent, bool deep,
                              uint64_t* state);
bool hashDOMForm(const shared_ptr<IDOMForm>& form, bool hashFormContent, bool deep, uint64_t* state);
bool hashDOMFormInstance(const shared_ptr<IDOMFormInstance>& instance, bool hashFormContent, bool deep,
                         uint64_t* state);
bool hashDOMPathNode(const shared_ptr<IDOMPathNode>& path, uint64_t* state);
// False also for a run without font or whose font cannot hash.
bool hashDOMGlyphs(const shared_ptr<IDOMGlyphs>& glyphs, uint64_t* state);

}  // namespace KPL
