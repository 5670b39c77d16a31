/*
 * Maps names back to type and module values by a case-insensitive linear search of the name
 * tables. A null name, or a name in no row, gives row 0.
 */
#include "shared/common.h"

#include <strings.h>

namespace vorn {

namespace {

template <std::size_t Rows>
int row_of(const char (&table)[Rows][COMPONENT_NAME_ROW], const char* name) {
    if (name == nullptr) return 0;
    for (std::size_t i = 0; i < Rows; ++i) {
        if (::strcasecmp(table[i], name) == 0) return static_cast<int>(i);
    }
    return 0;
}

}  // namespace

COMPONENT_TYPE component_type_from_name(const char* name) {
    return static_cast<COMPONENT_TYPE>(row_of(COMPONENT_TYPE_NAME, name));
}

COMPONENT_MODULE component_module_from_name(const char* name) {
    return static_cast<COMPONENT_MODULE>(row_of(COMPONENT_MODULE_NAME, name));
}

}  // namespace vorn
