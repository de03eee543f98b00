// Internal: what the kernel says about a TCP socket. Kept apart from the
// network headers of Asio, whose tcp_info is the C library's shorter copy.
#pragma once

#include <cstdint>

namespace ordex::rpc::detail {

// Bytes of the TCP socket Fd that its peer has acknowledged so far; 0 where
// the system does not say.
std::uint64_t AckedBytes(int Fd) noexcept;

}  // namespace ordex::rpc::detail
