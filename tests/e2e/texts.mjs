// Texts of the page that the tests look for, exactly as the page shows them.
export const T = {
  trialPre: "هدیه تست ۱ گیگابایت (",
  trialPost: " MB باقیمانده)",
  disconnectLabel: "قطع اتصال (DISCONNECT)",
  connectingLabel: "در حال برقراری تانل...",
  resendIn: "ارسال مجدد در ",
  latestPre: "شما در حال استفاده از آخرین نسخه رسمی Zelnor (",
  latestPost: ") هستید.",
  statusExcellent: "عالی",
  statusPrefix: "وضعیت: ",
  nodeOnline: "● آنلاین و آماده",
  allGames: "همه بازیها",
  diagWaiting: "در حال تست زنده تاخیر سرورها...",
  tunnelDropped: "اتصال تانل قطع شد.",
  trafficLabel: "ترافیک بازی از تانل:",
  endedCause: "علت: ",
};
