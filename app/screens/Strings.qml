pragma Singleton
import QtQuick

// Every user-facing text of the frame and the sign-in screen.
QtObject {
    readonly property string appTitle: "Velmora加速"
    readonly property string desktopEdition: "Windows 桌面版"

    readonly property var sectionLong: ["一键加速", "高速节点", "福利卡包", "个人中心"]
    readonly property var sectionShort: ["加速", "节点", "福利", "我的"]

    readonly property string statusConnected: "加速保护中"
    readonly property string statusConnecting: "正在连接..."
    readonly property string statusIdle: "暂未开启加速"
    readonly property string autoNode: "自动选择最快节点"
    readonly property string toDarkTheme: "切换暗夜主题"
    readonly property string toLightTheme: "切换浅色主题"
    readonly property string modeTun: "TUN"
    readonly property string modeSystemProxy: "系统代理"
    readonly property string modeLocalOnly: "仅本地"

    readonly property string updateTitlePrefix: "发现新版本 v"
    readonly property string updateLater: "稍后再说"
    readonly property string updateNow: "立即下载更新"

    readonly property string tagline: "双协议高速稳定专线 · 港/日/台/美多地区 + AI 纯净分流"
    readonly property var modeNames: ["登录", "免费注册", "找回密码"]
    readonly property string offerInvited: "已填邀请码！注册后可 0 元免费领 7 GB「Quillo」72h 体验（含受邀加赠 +2 GB），正式套餐享专属折扣！"
    readonly property string offerNewUser: "新人专享：注册可 0 元免费领 5 GB / 72h「Quillo」体验 + 9 折新人券（填邀请码体验额外 +2 GB）！"
    readonly property string offerDefault: "VLESS-Reality + Hysteria2 双协议高速通道 · 港/日/台/美节点与 AI 纯净分流，纯内存零日志！"
    readonly property string emailHint: "请输入邮箱账号"
    readonly property string codeHint: "6 位邮箱验证码"
    readonly property string getCode: "获取验证码"
    readonly property string passwordHint: "请输入密码（至少 8 位）"
    readonly property string newPasswordHint: "设置新密码（至少 8 位）"
    readonly property string passwordAgainHint: "再次确认密码"
    readonly property string inviteHint: "好友邀请码（选填 · 体验额外 +2G / 专属优惠）"
    readonly property var submitNames: ["立即登录", "立即免费注册", "重置登录密码"]
    readonly property string chatGroup: "TG 群：LUMO俱乐部"
    readonly property string lightMode: "浅色模式"
    readonly property string darkMode: "暗夜模式"

    readonly property string invalidEmail: "请输入有效的邮箱账号"
    readonly property string shortPassword: "密码长度至少需要 8 位"
    readonly property string passwordMismatch: "两次输入的密码不一致"
    readonly property string codeMissing: "请输入邮箱验证码"
    readonly property string signedIn: "登录成功，欢迎回来！"
    readonly property string registered: "注册成功！可前往网页商店免费领取「Quillo」72h 体验，个人卡包已发新人券！"
    readonly property string passwordReset: "密码已重置，请使用新密码登录"
    readonly property string codeEmailInvalid: "请先输入正确的邮箱地址"
    readonly property string codeSent: "验证码已发送，请查收邮件（如未收到请检查垃圾箱）"
}
