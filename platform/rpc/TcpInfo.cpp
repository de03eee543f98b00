#include "platform/rpc/TcpInfo.h"

// The kernel's own tcp_info: the C library's copy lacks the acknowledged bytes.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace ordex::rpc::detail {

std::uint64_t AckedBytes(int Fd) noexcept {
  tcp_info Info{};
  socklen_t Length = sizeof Info;
  if (::getsockopt(Fd, IPPROTO_TCP, TCP_INFO, &Info, &Length) != 0) return 0;
  // An older kernel fills less of the structure.
  if (Length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof Info.tcpi_bytes_acked) return 0;
  return Info.tcpi_bytes_acked;
}

}  // namespace ordex::rpc::detail
