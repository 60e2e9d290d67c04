/*
 * Holds the fixed texts shown to the page for the sign-in code request, code verification and
 * start-up data request, grouped by the Send, Verify and Bootstrap prefixes. Each is an inline
 * constexpr string view, so every including file shares one definition.
 */
#pragma once
// Texts that the page receives. Those used as a context are followed by ": " and the cause.
#include <string_view>

namespace zelnor::service {

// Each view refers to a string literal, so it stays valid for the whole run and can be passed on
// without copying.
inline constexpr std::string_view kPhoneMissing = "لطفاً شماره موبایل خود را وارد کنید.";
inline constexpr std::string_view kSendNotDelivered = "خطا در ارتباط با سرور پیامک";
inline constexpr std::string_view kSendDone = "کد تایید ۵ رقمی با موفقیت ارسال شد.";
inline constexpr std::string_view kSendRefused = "خطا در ارسال کد پیامکی.";
inline constexpr std::string_view kVerifyFieldsMissing = "شماره موبایل و کد تایید الزامی است.";
inline constexpr std::string_view kVerifyNotDelivered = "خطا در برقراری ارتباط";
inline constexpr std::string_view kVerifyUnreadable = "خطا در پردازش پاسخ سرور";
inline constexpr std::string_view kVerifyRefused = "کد وارد شده صحیح نمیباشد یا منقضی شده است.";
inline constexpr std::string_view kBootstrapNotBuilt = "خطا در ساخت درخواست شبکه";
inline constexpr std::string_view kBootstrapNotDelivered = "عدم برقراری ارتباط با سرور";
inline constexpr std::string_view kBootstrapBodyUnread = "خطا در خواندن پاسخ سرور";
inline constexpr std::string_view kBootstrapUnreadable = "خطا در پردازش اطلاعات دریافتی";

}  // namespace zelnor::service
