/*
 * Turns an exception into display text by rethrowing it and catching AppError before its base
 * std::exception; null gives an empty string.
 */
#include "app/core/errors.h"

namespace velmora::app {

QString errorText(std::exception_ptr error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const AppError& e) {
    return e.text();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

}  // namespace velmora::app
