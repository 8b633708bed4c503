/*
 * Turns stream failures into CoreError values: end-of-file on a read means closed, other codes go
 * through io_code, and two fixed texts cover writes that stall or follow a broken one.
 */
#include "telvano/core/wire/framing.hpp"

namespace telvano::core::wire::detail {

CoreError read_error(const std::error_code& ec) {
    if (ec == asio::error::eof) return CoreError::closed();
    return CoreError::io_code(ec);
}

CoreError write_error(const std::error_code& ec) {
    return CoreError::io_code(ec);
}

CoreError write_zero() {
    return CoreError::io(IoError::other("o fluxo não aceitou nenhum byte da escrita"));
}

CoreError broken_stream() {
    return CoreError::io(IoError::other("o fluxo parou no meio de um quadro numa escrita anterior"));
}

}  // namespace telvano::core::wire::detail
