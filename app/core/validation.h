// Input rules of the forms: sign-in, registration, password reset, the mixed port.
// Each check returns the text to show, empty when the input passes.
#pragma once

#include <expected>

#include <QString>

namespace velmora::app {

enum class SignInMode { Login = 0, Register = 1, Reset = 2 };

// Trimmed, not empty and with an "@"; the service judges the rest.
bool plausibleEmail(const QString& email);

// The first rule the form breaks, in the order the user reads the fields. `codeRequired`
// is the service's wish for an e-mail code at registration; a reset always needs one.
QString signInFormError(SignInMode mode, const QString& email, const QString& password, const QString& passwordAgain,
                        const QString& code, bool codeRequired);

// Before an e-mail code is requested.
QString emailCodeRequestError(const QString& email);

// The port dialog's text: a whole number (spaces around it allowed) from 1024 to 65535.
std::expected<int, QString> parseMixedPort(const QString& text);

// The range rule alone, as the controller applies it.
inline constexpr int kMinMixedPort = 1024;
inline constexpr int kMaxMixedPort = 65535;
QString mixedPortRangeMessage();

}  // namespace velmora::app
