#pragma once
// Error texts of the URL scheme. Contexts are followed by ": " and the cause; kNotADeepLink by the given text.
#include <string_view>

namespace zelnor::protocol {

inline constexpr std::string_view kExecutableNotFound = "خطا در یافتن مسیر اجرایی نرمافزار";
inline constexpr std::string_view kSchemeKeyFailed = "خطا در ایجاد کلید رجیستری پروتکل";
inline constexpr std::string_view kCommandKeyFailed = "خطا در ایجاد کلید فرمان اجرایی";
inline constexpr std::string_view kCommandValueFailed = "خطا در تنظیم مقدار فرمان رجیستری";
inline constexpr std::string_view kNotADeepLink = "آدرس ارائهشده پروتکل zelnor نیست: ";
inline constexpr std::string_view kDeepLinkUnparsable = "خطا در پارس آدرس دیپلینک";
inline constexpr std::string_view kTokenNotFound = "توکن در پارامترهای آدرس یافت نشد";

}  // namespace zelnor::protocol
