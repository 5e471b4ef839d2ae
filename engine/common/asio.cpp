/*
 * Rethrows the exception that ended a coroutine to learn its type, then logs its text; a null
 * pointer means a normal end.
 */
#include "engine/common/asio.h"

#include "common/log.h"

namespace velmora::engine {

void LogEscaped::operator()(std::exception_ptr error) const {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::error("coroutine ended by an exception", {{"task", what_}, {"error", e.what()}});
  } catch (...) {
    log::error("coroutine ended by an exception", {{"task", what_}, {"error", "unknown"}});
  }
}

}  // namespace velmora::engine
