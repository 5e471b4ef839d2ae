// Builds without the user-space TCP/IP library (the Windows build until it carries one):
// the stacks that need it are refused clearly; "system" serves TCP with the packet loop's UDP.
#include "engine/listener/tun/stack_internal.h"

namespace velmora::engine::tun {

Result<std::shared_ptr<Path>> newLwipPath(asio::any_io_executor, std::shared_ptr<Device>, Handler&, std::uint32_t, bool,
                                          bool) {
  return fail("the user-space stack is not supported by this build");
}

}  // namespace velmora::engine::tun
