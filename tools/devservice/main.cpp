// zelnor-devservice: a local stand-in for the Zelnor service. It answers the client's three API paths, serves the
// browser sign-in and plans pages, and draws its own cover art, so the client and the end-to-end tests run offline.
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// The one code every number accepts: there is no SMS gateway behind this service.
constexpr std::string_view kDevCode = "12345";

// Texts shared with the client's own wording.
constexpr std::string_view kAuthTitle = "ورود به شتابدهنده Zelnor";
// The handlers use these Persian texts as message and error values in their JSON bodies.
constexpr std::string_view kAuthSubtitle = "برای دسترسی به بهینهسازی مسیرها و تانل بازیها، ابتدا وارد شوید";
constexpr std::string_view kAuthButtonText = "باز کردن صفحه امن ورود در مرورگر";
constexpr std::string_view kCodeSent = "کد تایید ۵ رقمی با موفقیت ارسال شد.";
constexpr std::string_view kPhoneMissing = "لطفاً شماره موبایل خود را وارد کنید.";
constexpr std::string_view kPhoneInvalid = "لطفاً شماره موبایل ۱۱ رقمی معتبر وارد کنید.";
constexpr std::string_view kPhoneAndCodeRequired = "شماره موبایل و کد تایید الزامی است.";
constexpr std::string_view kCodeWrong = "کد وارد شده صحیح نمیباشد یا منقضی شده است.";

// Texts of this service alone.
constexpr std::string_view kSignedIn = "ورود با موفقیت انجام شد.";
// This text also answers API errors that have no more specific text in the error handler, for
// example a 405 with an empty body.
constexpr std::string_view kBadBody = "درخواست نامعتبر است: بدنه باید یک شیء JSON باشد.";
constexpr std::string_view kBadField = "درخواست نامعتبر است: مقدار فیلدها باید متن باشد.";
constexpr std::string_view kNoToken = "برای دریافت اطلاعات حساب ابتدا وارد شوید.";
constexpr std::string_view kUnknownToken = "نشست شما معتبر نیست یا منقضی شده است؛ لطفاً دوباره وارد شوید.";
// Sent for 413, which the library returns when a body exceeds the 64 KiB limit set in main.
constexpr std::string_view kTooLarge = "درخواست نامعتبر است: بدنه بیش از حد بزرگ است.";
constexpr std::string_view kNotFound = "مسیر درخواستی پیدا نشد.";
constexpr std::string_view kServerFault = "خطای داخلی سرور.";

// parseArgs fills this. The defaults are what the service uses when no flag is given. publicOrigin
// stays empty until parseArgs derives it from host and port.
struct Options {
  std::string host = "127.0.0.1";
  int port = 8787;
  std::string status = "trial";
  std::string announcement;
  std::string clientVersion = "1.0.0";
  // Empty means no fixed token is registered, so only tokens issued at run time are accepted.
  std::string devToken;
  std::string publicOrigin;
  std::string serverIp = "127.0.0.1";
  // Sizes of the catalogue and the server list; past the built-in entries, copies of them (for benchmarks).
  std::size_t games = 0;
  // 0 means the built-in list as it is (see listSize).
  std::size_t servers = 0;
  // "svg": drawn art with the game's name; "png": pictures as the service's photographs are (raster, to be
  // decoded and scaled), for measuring the grid as users see it.
  std::string art = "svg";
};

// A default-constructed User (empty id and phone) stands for nobody in the signed-out bootstrap
// answer.
struct User {
  std::string id;
  std::string phone;
};

// The string_view members point at literals in the static list below, so they stay valid for the
// whole run.
struct Game {
  int id;
  std::string_view slug;
  std::string_view name;
  std::string_view category;
  std::string_view icon;
  std::string_view monogram;
  std::string_view colourFrom;
  std::string_view colourTo;
  std::vector<std::string_view> processes;
};

// pingMs is copied as-is into ping_ms. hopPorts is a "low:high" range string.
struct Server {
  std::string_view id;
  std::string_view name;
  std::string_view host;
  std::string_view flag;
  int pingMs;
  std::string_view hopPorts;
};

// A function-local static, built once on first use. Its ids run from 1 to 16, and gamesJson keeps
// these ids for the first copy of each game.
const std::vector<Game>& games() {
  static const std::vector<Game> list = {
      {1, "counter-strike-2", "Counter-Strike 2", "FPS", "🔫", "CS", "#f59e0b", "#1e293b", {"cs2.exe"}},
      {2, "valorant", "VALORANT", "FPS", "🎯", "VA", "#ff4655", "#0f1923",
       {"VALORANT-Win64-Shipping.exe", "VALORANT.exe"}},
      {3, "call-of-duty-warzone", "Call of Duty: Warzone", "Battle Royale", "🪂", "WZ", "#84cc16", "#111827",
       {"cod.exe", "ModernWarfare.exe"}},
      {4, "pubg-battlegrounds", "PUBG: BATTLEGROUNDS", "Battle Royale", "🍳", "PB", "#f2a900", "#1c1917",
       {"TslGame.exe"}},
      {5, "apex-legends", "Apex Legends", "Battle Royale", "🦊", "AL", "#da292a", "#2a0a0a",
       {"r5apex.exe", "r5apex_dx12.exe"}},
      {6, "fortnite", "Fortnite", "Battle Royale", "🏗️", "FN", "#a855f7", "#1d4ed8",
       {"FortniteClient-Win64-Shipping.exe"}},
      {7, "league-of-legends", "League of Legends", "MOBA", "🧙", "LoL", "#c89b3c", "#091428",
       {"League of Legends.exe", "LeagueClient.exe"}},
      {8, "dota-2", "Dota 2", "MOBA", "🛡️", "D2", "#b91c1c", "#0b0b0b", {"dota2.exe"}},
      {9, "overwatch-2", "Overwatch 2", "FPS", "🦸", "OW", "#f99e1a", "#218ffe", {"Overwatch.exe"}},
      {10, "rainbow-six-siege", "Rainbow Six Siege", "FPS", "🧨", "R6", "#64748b", "#0f172a",
       {"RainbowSix.exe", "RainbowSix_BE.exe", "RainbowSix_Vulkan.exe"}},
      {11, "escape-from-tarkov", "Escape from Tarkov", "FPS", "🎒", "EFT", "#9a8866", "#171717",
       {"EscapeFromTarkov.exe"}},
      {12, "battlefield-2042", "Battlefield 2042", "FPS", "🚁", "BF", "#06b6d4", "#082f49", {"BF2042.exe"}},
      {13, "ea-sports-fc-25", "EA SPORTS FC 25", "Sports", "⚽", "FC", "#22c55e", "#052e16", {"FC25.exe"}},
      {14, "rocket-league", "Rocket League", "Sports", "🚗", "RL", "#3b82f6", "#f97316", {"RocketLeague.exe"}},
      {15, "efootball", "eFootball", "Sports", "🥅", "eF", "#1d4ed8", "#020617", {"eFootball.exe"}},
      {16, "discord", "Discord", "Network", "💬", "DC", "#5865f2", "#1e1f22", {"Discord.exe"}},
  };
  return list;
}

// Every node sits on loopback (or at --server-ip) so that the client's latency probes have something local to measure.
const std::vector<Server>& servers() {
  // The fields are copied into serversJson. server_ip there always comes from the options, not
  // from this table.
  static const std::vector<Server> list = {
      {"de-fra-1", "آلمان - فرانکفورت", "fra1.nodes.zelnor.test", "🇩🇪", 38, "20000:50000"},
      {"nl-ams-1", "هلند - آمستردام", "ams1.nodes.zelnor.test", "🇳🇱", 52, "20000:50000"},
      {"fi-hel-1", "فنلاند - هلسینکی", "hel1.nodes.zelnor.test", "🇫🇮", 64, "20000:50000"},
      {"tr-ist-1", "ترکیه - استانبول", "ist1.nodes.zelnor.test", "🇹🇷", 71, "25000:45000"},
      {"ae-dxb-1", "امارات - دبی", "dxb1.nodes.zelnor.test", "🇦🇪", 95, "20000:50000"},
      {"fr-par-1", "فرانسه - پاریس", "par1.nodes.zelnor.test", "🇫🇷", 118, "30000:40000"},
  };
  return list;
}

// ---------------------------------------------------------------------------------------------------------------
// Console

std::mutex consoleMu;

// Handlers run on several server threads. The mutex keeps their lines whole, and the flush makes
// each line visible at once when output is piped.
void say(const std::string& line) {
  std::lock_guard lock(consoleMu);
  std::cout << line << '\n' << std::flush;
}

// ---------------------------------------------------------------------------------------------------------------
// Accounts and tokens, in memory only

std::string randomToken() {
  // 62 letters and digits. A token therefore never needs escaping in a query string or an href.
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mutex mu;
  // One generator is seeded once and shared by all threads. The mutex below serialises it, because
  // mt19937_64 is not safe for concurrent use.
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  // 40 characters, each drawn uniformly from the 62.
  std::string token(40, ' ');
  for (char& c : token) c = alphabet[pick(gen)];
  return token;
}

// Two maps under one mutex. usersByPhone_ keeps one user per normalised number, so a repeat
// sign-in gets the same id. tokens_ maps each token to a copy of its user. Nothing here removes a
// token, so every token stays valid until the process ends.
class Accounts {
 public:
  // Returns the user for a normalised number, creating it on first sight.
  User userForPhone(const std::string& phone, bool& created) {
    std::lock_guard lock(mu_);
    auto it = usersByPhone_.find(phone);
    created = it == usersByPhone_.end();
    // Ids count up from u-100001. The fixed dev user in main is u-100000, so it never collides
    // with a counted id.
    if (created) it = usersByPhone_.emplace(phone, User{"u-" + std::to_string(nextId_++), phone}).first;
    return it->second;
  }

  // The token is made before mu_ is taken, so randomToken's own lock is never held inside mu_.
  // Assignment means a token that already exists would be rebound to this user.
  std::string issue(const User& user) {
    std::string token = randomToken();
    std::lock_guard lock(mu_);
    tokens_[token] = user;
    return token;
  }

  // Binds a caller-chosen token. main uses it for the --token value.
  void accept(const std::string& token, const User& user) {
    std::lock_guard lock(mu_);
    tokens_[token] = user;
  }

  // Returns a copy, so the caller keeps no reference into the map after the lock is released.
  std::optional<User> find(const std::string& token) {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, User> usersByPhone_;
  std::unordered_map<std::string, User> tokens_;
  long nextId_ = 100001;
};

// ---------------------------------------------------------------------------------------------------------------
// Helpers

std::string trim(std::string_view s) {
  // Only space, tab, CR and LF count as blanks. An all-blank input gives an empty string.
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// The page sends numbers exactly as typed, so Persian and Arabic-Indic digits arrive as they are.
std::string asciiDigits(std::string_view s) {
  // Works on UTF-8 byte pairs. Persian digits are DB B0 to DB B9, and Arabic-Indic digits are D9
  // A0 to D9 A9. For example, the bytes DB B0 DB B9 become "09". Every other byte is copied
  // unchanged, including a lone lead byte at the end.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (i + 1 < s.size()) {
      const auto b1 = static_cast<unsigned char>(s[i + 1]);
      if (b0 == 0xDB && b1 >= 0xB0 && b1 <= 0xB9) {  // U+06F0..U+06F9
        out += static_cast<char>('0' + (b1 - 0xB0));
        ++i;
        continue;
      }
      if (b0 == 0xD9 && b1 >= 0xA0 && b1 <= 0xA9) {  // U+0660..U+0669
        out += static_cast<char>('0' + (b1 - 0xA0));
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// ASCII only. The only caller compares the "Bearer " prefix.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// An empty string is not all digits, so callers that need a value reject "".
bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Accepts 09xxxxxxxxx, 9xxxxxxxxx, +989xxxxxxxxx, 989xxxxxxxxx and 00989xxxxxxxxx (spaces and dashes allowed) and
// gives the number in the 09xxxxxxxxx form, or nothing when it is not a plausible Iranian mobile number.
std::optional<std::string> normalisePhone(std::string_view raw) {
  // Trims, converts digits, then drops spaces and dashes. For example, "+98 912-123-4567" becomes
  // "+989121234567", then rest "9121234567", then "09121234567". The "98" prefix is taken only at
  // 12 digits, so a bare "9812345678" keeps its leading 98.
  std::string s;
  for (char c : asciiDigits(trim(raw)))
    if (c != ' ' && c != '-') s += c;
  std::string rest;
  if (s.starts_with("+98")) rest = s.substr(3);
  else if (s.starts_with("0098")) rest = s.substr(4);
  else if (s.starts_with("98") && s.size() == 12) rest = s.substr(2);
  else if (s.starts_with("0")) rest = s.substr(1);
  else rest = s;
  // A leftover '+' or other character fails allDigits, so only ten digits starting with 9 pass.
  if (rest.size() != 10 || rest[0] != '9' || !allDigits(rest)) return std::nullopt;
  return "0" + rest;
}

// Negative days give a past date; the expired plan uses -2. The date is in UTC, hence the 'Z'. The
// 20 characters it formats fit the 32-byte buffer.
std::string isoDateFromNow(int days) {
  const auto when = std::chrono::system_clock::now() + std::chrono::hours(24 * days);
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf.data();
}

// Covers the five characters that matter in element text and in quoted attribute values, so the
// result can go in either.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Compact output (indent -1) with non-ASCII text left as UTF-8. Invalid UTF-8 is replaced by
// U+FFFD instead of making dump throw.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void sendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json; charset=utf-8");
}

// Every JSON error body has the same two members: success false and the message.
void sendError(httplib::Response& res, int status, std::string_view message) {
  sendJson(res, status, Json{{"success", false}, {"error", message}});
}

void sendHtml(httplib::Response& res, const std::string& html) { res.set_content(html, "text/html; charset=utf-8"); }

// Reads a JSON object whose listed members, when present, are strings. Answers the request itself when not.
std::optional<Json> readBody(const httplib::Request& req, httplib::Response& res,
                             std::initializer_list<std::string_view> stringFields) {
  // Parsing without exceptions turns bad JSON into a discarded value, checked next. A null field
  // passes, and stringField later reads it as empty.
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    sendError(res, 400, kBadBody);
    return std::nullopt;
  }
  for (auto field : stringFields) {
    auto it = body.find(field);
    if (it != body.end() && !it->is_string() && !it->is_null()) {
      sendError(res, 400, kBadField);
      return std::nullopt;
    }
  }
  return body;
}

// A missing, null or non-string member gives "". The handlers then treat that as an absent value.
std::string stringField(const Json& body, std::string_view key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ---------------------------------------------------------------------------------------------------------------
// Records

Json userJson(const User& user, bool authenticated) {
  // An unauthenticated user gets an empty role instead of "user".
  return Json{{"id", user.id}, {"phone", user.phone}, {"role", authenticated ? "user" : ""},
              {"is_authenticated", authenticated}};
}

// One subscription per state, chosen so that each row of the client's badge table shows.
Json subscriptionJson(const std::string& status) {
  struct Plan {
    std::string_view name, type;
    long total, used;
    int days;
  };
  Plan p{};
  // "none" matches no branch and leaves the plan zeroed: empty name and type, 0 MB and 0 days.
  // expires_at is then "". "exhausted" gives 0 MB remaining. "expired" gives days_left 0 and an
  // expires_at two days back.
  if (status == "trial") p = {"هدیه تست", "trial", 1024, 312, 3};
  else if (status == "active") p = {"VIP یک ماهه", "vip", 51200, 8740, 23};
  else if (status == "exhausted") p = {"VIP یک ماهه", "vip", 51200, 51200, 12};
  else if (status == "expired") p = {"VIP یک ماهه", "vip", 51200, 20480, -2};
  Json sub;
  sub["plan_name"] = p.name;
  sub["plan_type"] = p.type;
  sub["status"] = status;
  sub["traffic_total_mb"] = p.total;
  sub["traffic_used_mb"] = p.used;
  sub["traffic_remaining_mb"] = p.total - p.used;
  // Negative days are clamped here, while expires_at below still uses the signed value.
  sub["days_left"] = p.days > 0 ? p.days : 0;
  sub["expires_at"] = status == "none" ? std::string() : isoDateFromNow(p.days);
  return sub;
}

// The n-th entry of a list of `size` (0: the built-in list as it is): a copy of a built-in one past its end,
// told apart by a number ("#2") and, for pictures, by a query the picture routes ignore.
std::size_t listSize(std::size_t wanted, std::size_t builtIn) { return wanted == 0 ? builtIn : wanted; }

// With 6 built-ins, entry i = 7 is builtIn[1] in copy 1, so it gets id "nl-ams-1-2" and " #2"
// after its name. Every entry shares the same server_ip and port 443.
Json serversJson(const Options& opt) {
  Json list = Json::array();
  const auto& builtIn = servers();
  for (std::size_t i = 0; i < listSize(opt.servers, builtIn.size()); ++i) {
    const Server& s = builtIn[i % builtIn.size()];
    const std::size_t copy = i / builtIn.size();
    const std::string suffix = copy == 0 ? std::string() : " #" + std::to_string(copy + 1);
    list.push_back(Json{{"id", std::string(s.id) + (copy == 0 ? "" : "-" + std::to_string(copy + 1))},
                        {"name", std::string(s.name) + suffix},
                        {"host", s.host},
                        {"server_ip", opt.serverIp},
                        {"port", 443},
                        {"type", "hysteria2"},
                        {"flag", s.flag},
                        {"ping_ms", s.pingMs},
                        {"hop_ports", s.hopPorts}});
  }
  return list;
}

// With 16 built-ins and --games 40, entry i = 20 is builtIn[4] (Apex Legends) in copy 1. It gets
// the name "Apex Legends #2", id 21 and the query "?copy=2".
Json gamesJson(const Options& opt, const std::string& origin) {
  Json list = Json::array();
  const auto& builtIn = games();
  for (std::size_t i = 0; i < listSize(opt.games, builtIn.size()); ++i) {
    const Game& g = builtIn[i % builtIn.size()];
    const std::size_t copy = i / builtIn.size();
    Json processes = Json::array();
    for (auto p : g.processes) processes.push_back(p);
    const std::string slug(g.slug);
    const std::string variant = copy == 0 ? std::string() : "?copy=" + std::to_string(copy + 1);
    // Copies take id i + 1, which is at least 17, so they never reuse the built-in ids 1 to 16.
    list.push_back(Json{{"id", copy == 0 ? g.id : static_cast<int>(i + 1)},
                        {"name", std::string(g.name) + (copy == 0 ? "" : " #" + std::to_string(copy + 1))},
                        {"process_names", processes},
                        {"category", g.category},
                        {"icon_url", g.icon},
                        {"cover_url", origin + "/covers/" + slug + "." + opt.art + variant},
                        {"logo_url", origin + "/logos/" + slug + "." + opt.art + variant}});
  }
  return list;
}

Json configJson(const Options& opt, const std::string& origin) {
  // ordered_json keeps insertion order, so the order of the assignments below is the order in the
  // output.
  Json texts = Json::object();  // keys in byte order, as the client writes maps
  texts["auth_button_text"] = kAuthButtonText;
  texts["auth_subtitle"] = kAuthSubtitle;
  texts["auth_title"] = kAuthTitle;
  // The banner is enabled exactly when an announcement text was given.
  return Json{{"announcement_text", opt.announcement},
              {"announcement_enabled", !opt.announcement.empty()},
              {"client_version", opt.clientVersion},
              {"client_download_url", origin + "/download"},
              {"default_dns", "1.1.1.1"},
              {"tunnel_mtu", 1400},
              {"ui_texts", texts}};
}

// ---------------------------------------------------------------------------------------------------------------
// Generated art: a gradient with the game's name, no real artwork

std::string coverSvg(const Game& g) {
  // Shrinks long names so that they stay inside the 640-unit width.
  const int titleSize = std::min<int>(44, static_cast<int>(850 / std::max<std::size_t>(g.name.size(), 1)));
  std::ostringstream svg;
  svg << R"(<svg xmlns="http://www.w3.org/2000/svg" width="640" height="360" viewBox="0 0 640 360">)"
      << R"(<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">)"
      << R"(<stop offset="0" stop-color=")" << g.colourFrom << R"("/>)"
      << R"(<stop offset="1" stop-color=")" << g.colourTo << R"("/></linearGradient></defs>)"
      << R"svg(<rect width="640" height="360" fill="url(#g)"/>)svg"
      << R"(<circle cx="540" cy="60" r="150" fill="#ffffff" fill-opacity="0.08"/>)"
      << R"(<circle cx="90" cy="330" r="120" fill="#000000" fill-opacity="0.18"/>)"
      << R"(<text x="320" y="196" text-anchor="middle" font-family="sans-serif" font-size=")" << titleSize
      << R"(" font-weight="900" )"
      << R"(fill="#ffffff" fill-opacity="0.92">)" << xmlEscape(g.name) << "</text>"
      << R"(<text x="320" y="236" text-anchor="middle" font-family="sans-serif" font-size="18" )"
      << R"(fill="#ffffff" fill-opacity="0.6">)" << xmlEscape(g.category) << "</text></svg>";
  return svg.str();
}

// The same gradient as the cover, on a rounded square. It shows the monogram instead of the name.
std::string logoSvg(const Game& g) {
  std::ostringstream svg;
  svg << R"(<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128">)"
      << R"(<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">)"
      << R"(<stop offset="0" stop-color=")" << g.colourFrom << R"("/>)"
      << R"(<stop offset="1" stop-color=")" << g.colourTo << R"("/></linearGradient></defs>)"
      << R"svg(<rect width="128" height="128" rx="28" fill="url(#g)"/>)svg"
      << R"(<text x="64" y="80" text-anchor="middle" font-family="sans-serif" font-size="46" font-weight="900" )"
      << R"(fill="#ffffff">)" << xmlEscape(g.monogram) << "</text></svg>";
  return svg.str();
}

// The same art as raster: the gradient and the two circles, without the lettering. The copies of a game take
// seven shifted gradients in turn; each copy's address is its own, so no card is drawn from another's decoded
// picture.
std::array<std::uint8_t, 3> rgb(std::string_view hex) {
  // Expects "#rrggbb": "#f59e0b" gives 245, 158, 11. A string shorter than seven characters leaves
  // the colour black.
  std::array<std::uint8_t, 3> c{};
  for (std::size_t i = 0; i < 3 && hex.size() >= 7; ++i)
    c[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(1 + 2 * i, 2)), nullptr, 16));
  return c;
}

// Each row gets a leading filter byte of 0 and then RGB triples. A 640 by 360 cover is 360 × (1 +
// 1920) = 691,560 raw bytes. compress2 produces the zlib stream that IDAT carries. A compression
// failure returns "", which callers treat as no picture.
std::string png(int width, int height, const std::function<std::array<std::uint8_t, 3>(int, int)>& pixel) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * static_cast<std::size_t>(width)));
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');  // no filter
    for (int x = 0; x < width; ++x)
      for (std::uint8_t v : pixel(x, y)) raw.push_back(static_cast<char>(v));
  }
  // compressBound is the worst-case size, so one compress2 call always has room. It then writes
  // the actual length back into size.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string deflated(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 6) != Z_OK)
    return {};
  deflated.resize(size);
  auto be32 = [](std::string& to, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) to.push_back(static_cast<char>((v >> s) & 0xff));
  };
  // The fixed eight-byte PNG signature comes first; every chunk follows it.
  std::string out("\x89PNG\r\n\x1a\n", 8);
  auto chunk = [&](const char* type, const std::string& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    // A chunk is length, type, data, CRC. The CRC covers the type and the data but not the length,
    // so start marks the offset just after the length.
    const std::size_t start = out.size();
    out.append(type, 4);
    out += data;
    be32(out, static_cast<std::uint32_t>(
                  crc32(0, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start))));
  };
  std::string header;
  be32(header, static_cast<std::uint32_t>(width));
  be32(header, static_cast<std::uint32_t>(height));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  chunk("IHDR", header);
  chunk("IDAT", deflated);
  chunk("IEND", "");
  return out;
}

// t is the diagonal position, 0 at top-left to 1 at bottom-right, plus shade/14 and minus 0.2,
// clamped to 0..1. At the cover's centre, shade 0 gives 0.5 − 0.2 = 0.3, and shade 6 gives about
// 0.73. The circles use the SVG's centres and radii.
std::string drawArtPng(const Game& g, bool cover, unsigned shade) {
  const auto from = rgb(g.colourFrom), to = rgb(g.colourTo);
  const int w = cover ? 640 : 128, h = cover ? 360 : 128;
  const double shift = static_cast<double>(shade) / 14.0;
  return png(w, h, [&](int x, int y) {
    const double t = std::clamp((static_cast<double>(x) / w + static_cast<double>(y) / h) / 2.0 + shift - 0.2, 0.0, 1.0);
    std::array<double, 3> c{};
    for (std::size_t i = 0; i < 3; ++i) c[i] = from[i] + (to[i] - from[i]) * t;
    auto inCircle = [&](double cx, double cy, double r) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r; };
    // The light circle moves 8% toward white. The dark one keeps 82%, which matches the SVG's 0.18
    // black overlay. The cast then truncates each channel.
    if (cover && inCircle(540, 60, 150))
      for (auto& v : c) v = v + (255 - v) * 0.08;
    if (cover && inCircle(90, 330, 120))
      for (auto& v : c) v = v * 0.82;
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(c[0]), static_cast<std::uint8_t>(c[1]),
                                       static_cast<std::uint8_t>(c[2])};
  });
}

// Made once each: a bench that scrolls through thousands of cards measures the client, not this service.
std::string artPng(const Game& g, bool cover, unsigned copy) {
  // The key reduces the copy number modulo 7, so there are at most 16 × 2 × 7 = 224 pictures. The
  // lock stays held while drawing, so concurrent requests for a missing picture wait instead of
  // drawing it twice. The string_view key points at a static literal.
  static std::mutex mu;
  static std::map<std::tuple<std::string_view, bool, unsigned>, std::string> made;
  const auto key = std::make_tuple(g.slug, cover, copy % 7);
  std::lock_guard lock(mu);
  if (auto at = made.find(key); at != made.end()) return at->second;
  std::string picture = drawArtPng(g, cover, copy % 7);
  if (!picture.empty()) made.emplace(key, picture);  // a failure is not kept: the next ask tries again
  return picture;
}

// A linear search over the built-in list. Numbered copies share their original's slug, so they
// resolve here too.
const Game* gameBySlug(std::string_view slug) {
  for (const auto& g : games())
    if (g.slug == slug) return &g;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// Web pages

std::string page(std::string_view title, const std::string& body) {
  std::string html = R"(<!doctype html><html lang="fa" dir="rtl"><head><meta charset="utf-8">)"
                     R"(<meta name="viewport" content="width=device-width, initial-scale=1"><title>)";
  html += xmlEscape(title);
  html += R"(</title><style>
body{margin:0;padding:24px;box-sizing:border-box;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#050811;
color:#e2e8f0;font-family:Vazirmatn,Tahoma,sans-serif}
.card{background:#090e1a;border:1px solid #1e293b;border-radius:20px;padding:28px;max-width:560px;width:100%;
text-align:center;box-shadow:0 20px 50px rgba(0,0,0,.6)}
h1{font-size:20px;margin:0 0 8px}p{color:#94a3b8;font-size:13px;line-height:1.8}
.btn{display:inline-block;margin-top:12px;padding:14px 22px;border-radius:14px;color:#fff;font-weight:900;
text-decoration:none;background:linear-gradient(135deg,#0284c7,#0369a1)}
.plans{display:grid;gap:12px;margin-top:16px}
.plan{border:1px solid #1e293b;border-radius:14px;padding:14px;background:#0e1526;text-align:right}
.plan b{color:#fff}.plan span{float:left;color:#06b6d4;font-weight:800}
code{direction:ltr;display:inline-block;color:#64748b;font-size:11px;word-break:break-all}
</style></head><body><div class="card">)";
  html += body;
  html += "</div></body></html>";
  return html;
}

std::string loginPage(const std::string& token) {
  // The token comes from issue(), so it holds only letters and digits and goes into the href
  // unescaped.
  const std::string link = "zelnor://auth?token=" + token;
  return page("ورود به Zelnor",
              "<h1>ورود به حساب Zelnor</h1>"
              "<p>این صفحه ورود آزمایشی است و بدون رمز عبور وارد می‌شوید. با زدن دکمه زیر، برنامه Zelnor باز "
              "شده و به صورت خودکار وارد حساب می‌شود.</p>"
              "<a class=\"btn\" id=\"btn-open-client\" href=\"" + link + "\">ورود و بازگشت به برنامه</a>"
              "<p><code>" + link + "</code></p>");
}

std::string plansPage() {
  return page("خرید اشتراک Zelnor",
              "<h1>پلن‌های اشتراک Zelnor</h1>"
              "<p>این فهرست آزمایشی است و پرداختی در آن انجام نمی‌شود.</p><div class=\"plans\">"
              "<div class=\"plan\"><b>هدیه تست</b><span>رایگان</span><p>۱ گیگابایت ترافیک، ۳ روز</p></div>"
              "<div class=\"plan\"><b>VIP یک ماهه</b><span>۲۹۰٬۰۰۰ تومان</span>"
              "<p>۵۰ گیگابایت ترافیک، ۳۰ روز، همه سرورها</p></div>"
              "<div class=\"plan\"><b>VIP سه ماهه</b><span>۷۹۰٬۰۰۰ تومان</span>"
              "<p>۱۵۰ گیگابایت ترافیک، ۹۰ روز، همه سرورها</p></div>"
              "<div class=\"plan\"><b>بسته حجم اضافه</b><span>۹۰٬۰۰۰ تومان</span>"
              "<p>۱۰ گیگابایت ترافیک برای اشتراک فعال</p></div></div>");
}

std::string downloadPage(const Options& opt) {
  // The version comes from the command line, so it is escaped before it goes into the page.
  return page("دریافت Zelnor", "<h1>دریافت نسخه " + xmlEscape(opt.clientVersion) +
                                   "</h1><p>در سرویس آزمایشی فایلی برای دریافت وجود ندارد.</p>");
}

// ---------------------------------------------------------------------------------------------------------------
// Command line

void usage(std::ostream& out) {
  out << "usage: zelnor-devservice [options]\n"
         "  --host <addr>              address to listen on (default 127.0.0.1)\n"
         "  --port <n>                 port to listen on (default 8787)\n"
         "  --status <s>               subscription state: trial|active|exhausted|expired|none (default trial)\n"
         "  --announcement <text>      show this announcement banner\n"
         "  --client-version <v>       version the service announces (default 1.0.0)\n"
         "  --token <t>                a fixed token the bootstrap accepts without signing in\n"
         "  --public-origin <url>      origin written into cover and logo addresses\n"
         "                             (default http://<host>:<port>)\n"
         "  --server-ip <addr>         server_ip of every tunnel server (default 127.0.0.1)\n"
         "  --games <n>                games in the catalogue: the built-in ones, then numbered copies\n"
         "                             (default: the built-in ones)\n"
         "  --servers <n>              tunnel servers, the same way\n"
         "  --art svg|png              covers and logos as drawn art (default) or raster pictures\n"
         "  --help                     show this text\n";
}

// Accepts both "--opt=value" and "--opt value", processed left to right, so a repeated option
// keeps its last value. --help exits at once, before later arguments are checked. Any error
// returns nothing, and main then prints usage and exits with 2.
std::optional<Options> parseArgs(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    // Only an argument starting with "--" is split at '='. A value taken from the next argument is
    // never split.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      hasValue = true;
    }
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      std::exit(0);
    }
    const bool known = arg == "--host" || arg == "--port" || arg == "--status" || arg == "--announcement" ||
                       arg == "--client-version" || arg == "--token" || arg == "--public-origin" ||
                       arg == "--server-ip" || arg == "--games" || arg == "--servers" || arg == "--art";
    if (!known) {
      std::cerr << "zelnor-devservice: unknown option " << arg << "\n";
      return std::nullopt;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        std::cerr << "zelnor-devservice: " << arg << " needs a value\n";
        return std::nullopt;
      }
      value = argv[++i];
    }
    if (arg == "--host") {
      opt.host = value;
    } else if (arg == "--port") {
      // The length check comes before stoi, so a long digit string cannot overflow it. "99999"
      // passes the length check but fails the 65535 limit.
      if (!allDigits(value) || value.size() > 5 || std::stoi(value) < 1 || std::stoi(value) > 65535) {
        std::cerr << "zelnor-devservice: --port needs a number from 1 to 65535\n";
        return std::nullopt;
      }
      opt.port = std::stoi(value);
    } else if (arg == "--status") {
      if (value != "trial" && value != "active" && value != "exhausted" && value != "expired" && value != "none") {
        std::cerr << "zelnor-devservice: --status is one of trial, active, exhausted, expired, none\n";
        return std::nullopt;
      }
      opt.status = value;
    } else if (arg == "--announcement") {
      opt.announcement = value;
    } else if (arg == "--client-version") {
      opt.clientVersion = value;
    } else if (arg == "--token") {
      // The bootstrap compares tokens exactly, so surrounding blanks would make a token that
      // clients could not send back unchanged.
      if (trim(value) != value || value.empty()) {
        std::cerr << "zelnor-devservice: --token needs a non-empty value without surrounding spaces\n";
        return std::nullopt;
      }
      opt.devToken = value;
    } else if (arg == "--public-origin") {
      while (value.ends_with('/')) value.pop_back();
      if (!value.starts_with("http://") && !value.starts_with("https://")) {
        std::cerr << "zelnor-devservice: --public-origin needs an http or https origin\n";
        return std::nullopt;
      }
      opt.publicOrigin = value;
    } else if (arg == "--server-ip") {
      if (value.empty() || trim(value) != value) {
        std::cerr << "zelnor-devservice: --server-ip needs an address without surrounding spaces\n";
        return std::nullopt;
      }
      opt.serverIp = value;
    } else if (arg == "--art") {
      if (value != "svg" && value != "png") {
        std::cerr << "zelnor-devservice: --art is svg or png\n";
        return std::nullopt;
      }
      opt.art = value;
    } else if (arg == "--games" || arg == "--servers") {
      // At most six digits gives the 999999 ceiling. "0" is refused, and leading zeros such as
      // "000010" still read as 10.
      if (!allDigits(value) || value.size() > 6 || std::stoul(value) < 1) {
        std::cerr << "zelnor-devservice: " << arg << " needs a number from 1 to 999999\n";
        return std::nullopt;
      }
      (arg == "--games" ? opt.games : opt.servers) = std::stoul(value);
    }
  }
  if (opt.publicOrigin.empty()) {
    std::string host = opt.host == "0.0.0.0" || opt.host == "::" ? std::string("127.0.0.1") : opt.host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    opt.publicOrigin = "http://" + host + ":" + std::to_string(opt.port);
  }
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parseArgs(argc, argv);
  if (!parsed) {
    usage(std::cerr);
    return 2;
  }
  // The handlers capture opt, origin and accounts by reference. They stay valid because
  // listen_after_bind only returns at the end of main.
  const Options opt = *parsed;
  const std::string& origin = opt.publicOrigin;
  Accounts accounts;
  // Used for --token and for every /login visit, so browser sign-ins all share one account.
  const User devUser{"u-100000", "09120000000"};
  if (!opt.devToken.empty()) accounts.accept(opt.devToken, devUser);

  // With SIGPIPE ignored, writing to a client that has closed its socket returns an error instead
  // of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  httplib::Server svr;
  // Larger bodies get a 413, and the error handler then fills in kTooLarge for API paths.
  svr.set_payload_max_length(64 * 1024);
  // The library's default also sets SO_REUSEPORT, which lets a second copy share the port and take half the
  // requests; a second copy must fail to start instead.
  svr.set_socket_options([](socket_t sock) {
    // Only SO_REUSEADDR, which still lets a restart bind while old connections sit in TIME_WAIT.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // The page run without the desktop shell (a Vite dev server) calls the API from another origin.
  svr.set_default_headers({{"Access-Control-Allow-Origin", "*"},
                           {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                           {"Access-Control-Allow-Headers", "Content-Type, Authorization"}});

  svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    say(req.method + " " + req.target + " -> " + std::to_string(res.status));
  });

  // The client gets only the generic 500 text. The exception's message goes only to the console.
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    say("error: " + what);
    sendError(res, 500, kServerFault);
  });

  // Fills in bodies for answers that have none: 404s, oversized bodies, unknown methods.
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
    // Answers that already have a body pass through untouched. This covers every sendError reply,
    // such as the 400s and 401s below.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (req.path.starts_with("/api/")) {
      // Maps 404 to kNotFound, 413 to kTooLarge, and every other status to kBadBody. Non-API paths
      // keep their status but show the not-found page, including a 500 from the art route.
      sendError(res, res.status, res.status == 404 ? kNotFound : res.status == 413 ? kTooLarge : kBadBody);
    } else {
      sendHtml(res, page("Zelnor", "<h1>" + std::string(kNotFound) + "</h1>"));
    }
    return httplib::Server::HandlerResponse::Handled;
  }));

  // Answers every preflight with 204. The default headers set above carry the CORS permissions.
  svr.Options(R"(/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

  // No code is stored per number. Every valid number gets the same fixed code, and the code is
  // printed to the console in its place.
  svr.Post("/api/auth/otp/send", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = readBody(req, res, {"phone"});
    if (!body) return;
    const std::string raw = stringField(*body, "phone");
    // A blank or absent phone gives the missing-number text. A phone that is present but fails
    // normalisation gives the invalid-number text.
    if (trim(raw).empty()) return sendError(res, 400, kPhoneMissing);
    const auto phone = normalisePhone(raw);
    if (!phone) return sendError(res, 400, kPhoneInvalid);
    say("otp: code for " + *phone + " is " + std::string(kDevCode));
    sendJson(res, 200, Json{{"success", true}, {"message", kCodeSent}});
  });

  svr.Post("/api/auth/otp/verify", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = readBody(req, res, {"code", "phone"});
    if (!body) return;
    const std::string raw = stringField(*body, "phone");
    // The code gets the same digit conversion as the phone, so a code typed in Persian or
    // Arabic-Indic digits still compares equal.
    const std::string code = asciiDigits(trim(stringField(*body, "code")));
    // Checks run in this order: both fields present (400), a valid number (400), then the code
    // (401).
    if (trim(raw).empty() || code.empty()) return sendError(res, 400, kPhoneAndCodeRequired);
    const auto phone = normalisePhone(raw);
    if (!phone) return sendError(res, 400, kPhoneInvalid);
    if (code != kDevCode) return sendError(res, 401, kCodeWrong);
    bool created = false;
    // is_new_user is set only on the first sign-in of a number. Each verify issues a fresh token,
    // and earlier tokens stay valid.
    const User user = accounts.userForPhone(*phone, created);
    const std::string token = accounts.issue(user);
    say("otp: " + *phone + " signed in as " + user.id + ", token " + token);
    Json answer{{"success", true}, {"token", token}};
    if (created) answer["is_new_user"] = true;
    answer["user"] = userJson(user, true);
    answer["subscription"] = subscriptionJson(opt.status);
    answer["message"] = kSignedIn;
    sendJson(res, 200, answer);
  });

  svr.Get("/api/client/bootstrap", [&](const httplib::Request& req, httplib::Response& res) {
    // A token in the query string wins over the header.
    std::string token = req.get_param_value("token");
    if (token.empty()) {
      const std::string auth = req.get_header_value("Authorization");
      // The prefix is compared case-insensitively, so "bearer abc" also gives "abc". A bare
      // "Bearer " of seven characters is ignored and counts as no token.
      if (auth.size() > 7 && lower(auth.substr(0, 7)) == "bearer ") token = auth.substr(7);
    }
    const auto user = token.empty() ? std::nullopt : accounts.find(token);
    if (!user) {
      // Signed-out answers still carry the configuration: its texts are for the sign-in view.
      sendJson(res, 401,
               Json{{"success", false},
                    {"user", userJson(User{}, false)},
                    {"config", configJson(opt, origin)},
                    {"error", token.empty() ? kNoToken : kUnknownToken}});
      return;
    }
    // ordered_json keeps insertion order. Adding version_hash here keeps it second in the output
    // when its real value replaces "" below.
    Json answer{{"success", true}, {"version_hash", ""}};
    answer["user"] = userJson(*user, true);
    answer["subscription"] = subscriptionJson(opt.status);
    answer["servers"] = serversJson(opt);
    answer["games"] = gamesJson(opt, origin);
    answer["config"] = configJson(opt, origin);
    // The hash covers only servers, games and config, so it changes with the options but not with
    // the user or the subscription. std::hash values are only comparable within the same build.
    std::ostringstream hash;
    hash << std::hex << std::hash<std::string>{}(dump(answer["servers"]) + dump(answer["games"]) +
                                                  dump(answer["config"]));
    answer["version_hash"] = hash.str();
    sendJson(res, 200, answer);
  });

  svr.Get("/login", [&](const httplib::Request&, httplib::Response& res) {
    // Every visit issues a new token for the dev user, with no credentials asked.
    const std::string token = accounts.issue(devUser);
    say("login: issued browser token " + token);
    sendHtml(res, loginPage(token));
  });

  svr.Get("/plans", [](const httplib::Request&, httplib::Response& res) { sendHtml(res, plansPage()); });
  svr.Get("/download", [&](const httplib::Request&, httplib::Response& res) { sendHtml(res, downloadPage(opt)); });

  // The pattern limits slugs to lowercase letters, digits and hyphens. A copy's "?copy=" query is
  // not part of the path, so copies resolve to their original's slug.
  svr.Get(R"(/(covers|logos)/([a-z0-9-]+)\.(svg|png))", [](const httplib::Request& req, httplib::Response& res) {
    const Game* g = gameBySlug(req.matches[2].str());
    if (!g) {
      res.status = 404;
      return;
    }
    const bool cover = req.matches[1] == "covers";
    // SVG art ignores the copy query, so every copy of a game gets the same picture.
    if (req.matches[3] == "svg") {
      res.set_header("Cache-Control", "max-age=3600");
      res.set_content(cover ? coverSvg(*g) : logoSvg(*g), "image/svg+xml");
      return;
    }
    const std::string copy = req.get_param_value("copy");
    // Only all-digit values under seven characters are read, so stoul cannot fail. Anything else
    // counts as 0. artPng then takes the value modulo 7, so copy 9 is drawn like copy 2.
    const std::string picture = artPng(*g, cover, allDigits(copy) && copy.size() < 7 ? std::stoul(copy) : 0);
    // An empty picture means compression failed. The empty 500 then gets its page from the error
    // handler.
    if (picture.empty()) {
      res.status = 500;
      return;
    }
    res.set_header("Cache-Control", "max-age=3600");
    res.set_content(picture, "image/png");
  });

  svr.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    sendHtml(res, page("Zelnor", "<h1>سرویس آزمایشی Zelnor</h1><p><a class=\"btn\" href=\"/login?source=desktop\">"
                                 "ورود</a> <a class=\"btn\" href=\"/plans\">پلن‌ها</a></p>"));
  });

  // Binding before listening lets an address already in use be reported with status 1, before the
  // banner claims the service is listening.
  if (!svr.bind_to_port(opt.host, opt.port)) {
    std::cerr << "zelnor-devservice: cannot listen on " << opt.host << ":" << opt.port << "\n";
    return 1;
  }
  say("zelnor-devservice listening on http://" + opt.host + ":" + std::to_string(opt.port) + " (origin " + origin +
      ", subscription " + opt.status + ")");
  say("dev code: " + std::string(kDevCode) + (opt.devToken.empty() ? "" : ", dev token: " + opt.devToken));
  // Blocks serving requests until the server stops. A failure to serve gives status 1.
  return svr.listen_after_bind() ? 0 : 1;
}
