#include "server/links/channel_work_handler.h"

namespace vorn {

void channel_work_handler::on_open_impl(connection_type& connection, error_code& ec) {
    base_work_handler::on_open_impl(connection, ec);
    if (ec) return;
    start_read(connection);
    std::shared_ptr<channel> ch = channel_mgr::instance().find_channel(get_data());
    if (!ch) return;
    ch->set_service_handler(connection);
    // The keep-alive timer and the hello of a dialled link start here once the inner link
    // protocol exists.
}

}  // namespace vorn
