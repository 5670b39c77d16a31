/*
 * Opens a plain TCP player connection: the base open, then the first read unless that open failed.
 */
#include "server/router/router_handler.h"

namespace vorn {

void router_handler::on_open_impl(connection_type& connection, error_code& ec) {
    base_work_handler::on_open_impl(connection, ec);
    if (ec) return;
    start_read(connection);
}

}  // namespace vorn
