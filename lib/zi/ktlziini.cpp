// The agent binding's start: filling the standard binding's function table.
//
// The binding's operations (connect through the controller and an agent,
// the transport, the verbs over the pipe) are not built yet, so the table
// is left empty and the answer says so: a table that claimed to be filled
// would send connect into empty slots.  Connect turns the code into 2195.
#include "zii.h"
#include "zutrc.h"

XCS_API xcsRC ziiInitialise(BindingFunctionTable* table) {
  XTR_FUNCTION(fn32::ziiInitialise);
  (void)table;
  XTR_RETURN(lrcE_UNEXPECTED_ERROR);
}
