// Hands memory a hidden window does not need back to the system: what the allocator holds
// freed, and the pages of mapped files (code, fonts) that would be read again on the next
// show anyway. Nothing is lost; touching a page again only faults it back in.
#pragma once

namespace velmora::shell {

void trimWorkingSet();

}  // namespace velmora::shell
