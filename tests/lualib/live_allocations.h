// Counts the blocks of this test program's operator new that are not yet deleted, so that a
// test can tell whether host objects made or dropped by a script were freed.
#pragma once

namespace lua_test {

// Blocks allocated with operator new (every form that ends in the plain one) and not yet deleted.
long live_allocations();

}  // namespace lua_test
