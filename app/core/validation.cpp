/*
 * Checks what the user typed into the sign-in form and the port field before it is used. The form
 * checks return the first problem as a message to show, or an empty string when the input passes;
 * the port parser returns either the number or a message.
 */
#include "app/core/validation.h"

#include <algorithm>

namespace velmora::app {

using namespace Qt::Literals::StringLiterals;

// Deliberately loose: any text with an @ passes, even "@" alone.
bool plausibleEmail(const QString& email) {
  const QString e = email.trimmed();
  return !e.isEmpty() && e.contains(u'@');
}

QString signInFormError(SignInMode mode, const QString& email, const QString& password, const QString& passwordAgain,
                        const QString& code, bool codeRequired) {
  if (!plausibleEmail(email)) return u"请输入有效的邮箱账号"_s;
  // Counts UTF-16 units of the untrimmed text, so spaces count.
  if (password.size() < 8) return u"密码长度至少需要 8 位"_s;
  const bool noCode = code.trimmed().isEmpty();
  switch (mode) {
    case SignInMode::Register:
      if (passwordAgain != password) return u"两次输入的密码不一致"_s;
      if (codeRequired && noCode) return u"请输入邮箱验证码"_s;
      break;
    case SignInMode::Reset:
      // A reset needs the code whatever codeRequired says.
      if (noCode) return u"请输入邮箱验证码"_s;
      break;
    case SignInMode::Login: break;
  }
  return {};
}

QString emailCodeRequestError(const QString& email) {
  return plausibleEmail(email) ? QString() : u"请先输入正确的邮箱地址"_s;
}

QString mixedPortRangeMessage() { return u"代理端口需在 1024–65535 之间"_s; }

std::expected<int, QString> parseMixedPort(const QString& text) {
  bool ok = false;
  // Digits only: a sign or a base prefix is not a port someone typed.
  const QString t = text.trimmed();
  // Compares with ASCII digits, as QChar::isDigit would also accept those of other scripts.
  const bool digits = !t.isEmpty() && std::all_of(t.cbegin(), t.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; });
  const qlonglong value = digits ? t.toLongLong(&ok) : 0;
  if (!digits || !ok) {
    // Many digits still make a number, only one out of range.
    if (digits) return std::unexpected(mixedPortRangeMessage());
    return std::unexpected(u"请输入有效的数字端口号"_s);
  }
  // Checked before the cast, so the value surely fits an int.
  if (value < kMinMixedPort || value > kMaxMixedPort) return std::unexpected(mixedPortRangeMessage());
  return static_cast<int>(value);
}

}  // namespace velmora::app
