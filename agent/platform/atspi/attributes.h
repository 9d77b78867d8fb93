#pragma once
// Attribute reading: what each reply says of an element, kept in its memo
// by one reader per member whether the call was made alone or read ahead,
// and the table of attributes the service answers.

#include <atspi/atspi-constants.h>

#include <functional>
#include <string>

#include "platform/atspi/element.h"
#include "platform/atspi/message.h"

namespace vantor::atspi {

class Elements;

inline Args propertyArgs(const char* iface, const char* name) { return Args().s(iface).s(name); }
inline Args screenCoords() { return Args().u(ATSPI_COORD_TYPE_SCREEN); }

// A call that reads one member.
struct MemberCall {
  const char* iface;
  const char* method;
  Args args;
  const char* type;
};

// The readers: what a reply says, into the memo. A failed call leaves its
// code (role, states, interfaces, extents) or nothing (the others: asked
// again when wanted).
void storeRole(Memo& m, const Reply& r);
void storeStates(Memo& m, const Reply& r);
void storeInterfaces(Memo& m, const Reply& r);
// A destroyed GTK widget answers (-1, -1, -1, -1) instead of an error.
void storeExtents(Memo& m, const Reply& r);
// The placeholder-text attribute (GetAttributes).
MemberCall placeholderCall();
void storePlaceholder(Memo& m, const Reply& r);

// Where AXValue comes from, decided on the role and then the interfaces
// (asked only when the role does not decide): a toggle's checked state,
// the Value interface or the text. A password field's text never is read.
enum class ValueSource { None, Checked, Number, Text };
ValueSource valueSource(uint32_t role, const std::function<unsigned()>& ifaces);
// The call for a Number or a Text value.
MemberCall valueCall(ValueSource source);
void storeValue(Memo& m, ValueSource source, const Reply& r);

// One attribute of an element, from the table of those the service
// answers; -25205 for others.
AXResult readAttribute(Elements& e, const AXElementRef& element, const std::string& attribute);

}  // namespace vantor::atspi
