#include "shell/working_set.h"

#include <malloc.h>
#include <windows.h>

namespace velmora::shell {

void trimWorkingSet() {
  _heapmin();
  // Every page leaves the working set for the standby list and faults back without I/O.
  SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
}

}  // namespace velmora::shell
